#pragma once

#include <QtGlobal>

namespace veltrano::test {

// This process's processor time so far, user and system, in seconds.
double cpuSeconds();

// This process's resident memory now, in KiB.
qint64 residentKiB();

} // namespace veltrano::test
