#pragma once

#include "linesettings.h"

#include <QObject>
#include <QSerialPort>
#include <QString>

#include <functional>

namespace veltrano
{

// The device that stands behind serial port number `port`: port 1 is
// /dev/ttyS0.
QString portDeviceName(int port);

// The serial link, driven through the six properties of a serial
// communications control: CommPort, Settings, InputLen and PortOpen are
// written, InBufferCount and Input are read. Every access that cannot be
// carried out throws a fatal failure naming the port, the device and the cause.
class SerialLink : public QObject
{
    Q_OBJECT
public:
    using DeviceResolver = std::function<QString(int port)>;
    // One device, whatever the port number: a device named by --port, or a
    // test's pseudo-terminal.
    static DeviceResolver fixedDevice(QString device);

    // Characters that can wait to be read; later ones wait in the line driver.
    static constexpr qint64 receiveBufferSize = 1024;

    explicit SerialLink(DeviceResolver resolver = portDeviceName, QObject *parent = nullptr);

    void setCommPort(int port);
    void setSettings(const QString &settings);
    void setInputLen(int length);
    void setPortOpen(bool open);

    bool portOpen() const { return m_port.isOpen(); }

    int inBufferCount();
    QString input();

private:
    void deviceLost(QSerialPort::SerialPortError error);
    void throwIfUnusable(const QString &access);
    void takeUpArrivals(const QString &access);
    [[noreturn]] void fail(const QString &access, const QString &cause) const;
    QString device() const;

    DeviceResolver m_resolver;
    QSerialPort m_port;
    int m_commPort = 1;
    LineSettings m_settings;
    int m_inputLen = 0;
    QString m_lostCause;
};

} // namespace veltrano
