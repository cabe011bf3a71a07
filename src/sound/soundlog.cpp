/*
 * Defines the sound logging category, which by default passes warnings and worse.
 */
#include "soundlog.h"

namespace veltrano
{

Q_LOGGING_CATEGORY(lcSound, "veltrano.sound", QtWarningMsg)

} // namespace veltrano
