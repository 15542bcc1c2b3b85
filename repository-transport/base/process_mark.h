// The process mark (OwnProcessMark, ProcessMark, MarkedProcessGone) lives
// with the judgement of process liveness in commons, so that the transport
// below this layer names its temporary files with it too.
#pragma once

#include "commons/process_liveness.h"
