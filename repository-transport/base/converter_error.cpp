/*
 * Returns either the exception's name or its message format, as the flag asks.
 */
#include "repository-transport/base/converter_error.h"

namespace orlax {

const char* ConverterError(bool name) { return name ? "ConverterError" : "Converter error: %1%"; }

} // namespace orlax
