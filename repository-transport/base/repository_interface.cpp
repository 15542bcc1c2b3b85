/*
 * Defines the texts behind the repository's error kinds: each function returns its qualified name
 * for true, otherwise a message format whose %1% takes the detail.
 */
#include "repository-transport/base/repository_interface.h"

namespace orlax {

const char* IRepository::StreamError(bool name)
{
    return name ? "IRepository::StreamError" : "Stream error: %1%";
}

const char* IRepository::StreamPipeError(bool name)
{
    return name ? "IRepository::StreamPipeError" : "Unable to copy streams: %1%";
}

const char* IRepository::ArchiverError(bool name)
{
    return name ? "IRepository::ArchiverError" : "Archiver error: %1%";
}

} // namespace orlax
