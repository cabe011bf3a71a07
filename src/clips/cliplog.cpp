/*
 * Defines the log category that the clip player writes to.
 */
#include "cliplog.h"

namespace veltrano
{

// Warnings and above pass by default; qCDebug lines stay silent.
Q_LOGGING_CATEGORY(lcClips, "veltrano.clips", QtWarningMsg)

} // namespace veltrano
