#pragma once

#include <QSerialPort>
#include <QString>

namespace veltrano
{

// Why a serial device could not be opened and what the operator can do about
// it, in their words: a missing device points to another one, a device this
// user may not use names the group to join (or its owner), a device that
// another program holds says so. `error` and `errorString` are the port's.
QString openFailureCause(const QString &device, QSerialPort::SerialPortError error,
                         const QString &errorString);

} // namespace veltrano
