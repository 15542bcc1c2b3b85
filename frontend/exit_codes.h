// Exit statuses of the failures that carry a number.
#pragma once

namespace orlax {

int ExitCodeOfConverterError(int code);
int ExitCodeOfTransportError(int kind);
int ExitCodeOfRepositoryError(int code);

} // namespace orlax
