// The failure with which the conversion of old dumps refuses a dump or
// records a non-critical conversion error.  Always raised and caught as a
// boost::shared_ptr<ConverterException>.
#pragma once

#include "commons/exceptions.h"

#include <boost/shared_ptr.hpp>

namespace orlax {

const char* ConverterError(bool name);

class ConverterException : public RepoExceptionBase<ConverterException, &ConverterError> {
public:
    enum Code {
        TooOldVersion = 4,    // made by a version older than 8.6: import refused
        NonCritical = 5,      // kept in a converter's error list
        RefusedByTool = 8,    // a tool refused the dump; the message is its stderr
    };

    ConverterException(int code, const std::string& function, const std::string& file, int line,
                       const std::string& message)
        : RepoExceptionBase(function, file, line), code(code)
    {
        *this % message;
    }
    int code;
};

typedef boost::shared_ptr<ConverterException> ConverterExceptionPtr;

} // namespace orlax
