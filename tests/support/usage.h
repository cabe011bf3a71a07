#pragma once

#include <QtGlobal>

namespace veltrano::test
{

// This process's processor time so far, user and system, in seconds.
double cpuSeconds();

// This process's resident memory now, in KiB.
qint64 residentKiB();

// Whether resident memory says anything about the code under test: the
// address sanitizer keeps freed memory aside, so growth means nothing there.
#ifdef __SANITIZE_ADDRESS__
inline constexpr bool memoryIsMeasurable = false;
#else
inline constexpr bool memoryIsMeasurable = true;
#endif

} // namespace veltrano::test
