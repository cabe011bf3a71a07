#pragma once

#include <QLoggingCategory>

namespace veltrano
{

// The clips' decisions for a technician who looks into one: which decoder
// GStreamer chose and why, each pipeline's states, GStreamer's warnings and
// its errors with their debug text, the shelf's clips made ready and let
// go. Off unless switched on ("veltrano.clips.debug=true", or --debug
// clips).
Q_DECLARE_LOGGING_CATEGORY(lcClips)

} // namespace veltrano
