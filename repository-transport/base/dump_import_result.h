// What ImportFromRepo reports about one imported dump.
#pragma once

#include <string>

namespace orlax {

struct DumpImportResult {
    // Codes of an import; any other value is the code of the first
    // conversion error.
    enum {
        Imported = 0,
        AlreadyPresent = 1,
        ReencryptionFailed = 3,
        NotSigned = 6
    };

    DumpImportResult() : code(Imported) {}
    DumpImportResult(const std::string& path, int code) : path(path), code(code) {}

    // The descriptor of the dump in the destination repository.
    std::string path;
    int code;
};

} // namespace orlax
