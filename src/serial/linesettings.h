#pragma once

#include <QSerialPort>
#include <QString>

#include "common/expected.h"

namespace veltrano
{

// A settings text such as "9600,N,8,1": speed, parity letter, data bits, stop bits.
struct LineSettings {
    qint32 speed = 9600;
    QSerialPort::Parity parity = QSerialPort::NoParity;
    QSerialPort::DataBits dataBits = QSerialPort::Data8;
    QSerialPort::StopBits stopBits = QSerialPort::OneStop;

    friend bool operator==(const LineSettings &, const LineSettings &) = default;
};

// The settings, or why the text is not a settings text.
Expected<LineSettings> parseLineSettings(const QString &text);

} // namespace veltrano
