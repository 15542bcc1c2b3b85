// Calls of the panel's dump signing tool "dumpseal" (admin/sbin under the
// product root).  The tool runs as a logged command whose output is never
// logged: it prints keys or an unwrapped descriptor.  It runs with the
// program's own rights and environment (storage passwords are never handed
// to a child), with "--session-path=S" as its last argument while the
// process-wide session exists.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orlax {

// "Error" / "%1%": the signing keys could not be had.
const char* ExDefaultError(bool name);

// The export's signing key pair as "<tool> --get-certificate" prints it:
// first the private key PEM, then the public key PEM, split at the first
// empty line after every "\r" is removed (the rest, later empty lines and a
// trailing line feed included, is the public key).  Raises ExDefaultError
// "Unable to get backup sign keys" when the tool exits non-zero (its output
// unread) and "Unable to extract backup sign keys" when there is no empty
// line.  The texts are meant to live in memory for one export step only.
std::pair<std::string, std::string> GetBackupSignKeys();

// Runs "<tool> MODE PATH [--session-path=S]" and returns its exit status (-1
// when it was killed or could not be waited for).  When outputFile is not
// empty, a new file created exclusively beside it (mode 0600, given to
// root:root through its descriptor) replaces outputFile, so a link or a file
// planted at that name is never written through.  It holds the tool's
// standard output when the status is 0, and nothing otherwise: what a tool
// printed while rejecting a file is never handed on.  Failures to write it
// are not reported; the status stands on its own.
int RunBackupSign(const char* mode, const std::string& path, const std::string& outputFile);

// Whether the tool finds the packed dump's signature present and good; path
// is a local copy of the dump's last volume.
bool VerifyDump(const std::string& path);

// Whether the tool finds the packed dump's signature good over every byte of
// every volume an import reads.  volumes: the dump's volumes as the import
// joins them, in order (storage paths); localCopies: a local copy of each,
// in the same order.  The tool reads the volumes before the last one beside
// it by the naming rule (the first volume's name, then that name followed
// by 1, 2, ...): volumes named otherwise (a number with leading zeros, a
// gap), or copies that do not lie beside one another under the volumes'
// names, are bytes it would not vouch for, and the answer is false.
bool VerifyDumpVolumes(const std::vector<std::string>& volumes, const std::vector<std::string>& localCopies);

// Whether the tool accepts the signed descriptor at path; the unsigned
// descriptor it prints is written into outputFile (empty when rejected).
// Raises nothing of its own.
bool VerifySignedFile(const std::string& path, const std::string& outputFile);

} // namespace orlax
