#pragma once

#include <QLoggingCategory>

namespace veltrano
{

// The sound's decisions for a technician who looks into it: the server's
// connection, each sound asked, taken, ended or refused, the output chosen.
// Off unless switched on ("veltrano.sound.debug=true", or --debug sound).
Q_DECLARE_LOGGING_CATEGORY(lcSound)

} // namespace veltrano
