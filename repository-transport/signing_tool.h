// Calls of the panel's dump signing tool "dumpseal" (admin/sbin under the
// product root).  The tool runs as a logged command whose output is never
// logged: it may print keys or an unwrapped descriptor.
#pragma once

#include <string>

namespace orlax {

// Runs "<tool> MODE PATH [--session-path=S]" and returns its exit status (-1
// when it was killed or could not be waited for).  When outputFile is not
// empty the tool's standard output is written into it, whatever the status:
// the file is created or truncated, owned by root:root, mode 0600.
int RunBackupSign(const char* mode, const std::string& path, const std::string& outputFile);

// Whether the tool finds the packed dump's signature present and good.
bool VerifyDump(const std::string& path);

// Whether the tool accepts the signed descriptor at path; the unsigned
// descriptor it prints is written into outputFile.  Raises nothing of its own.
bool VerifySignedFile(const std::string& path, const std::string& outputFile);

} // namespace orlax
