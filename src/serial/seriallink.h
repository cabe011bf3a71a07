#pragma once

// The serial line: the link driven through a serial control's properties,
// its settings text, what to say when a device cannot be opened, and the
// serial devices there are. It uses common/ and Qt's serial port; nothing of
// the cycle that reads it or of the window.

#include "common/expected.h"
#include "linesettings.h"

#include <QObject>
#include <QSerialPort>
#include <QString>
#include <QTimer>

#include <chrono>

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
//
// With reconnecting on, a device that cannot be opened or is lost is waited
// for instead: nothing throws for it, the count is 0 meanwhile, and the device
// is opened again, with the same settings, once it is back under its name.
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

    // How often a device that is waited for is looked for.
    static constexpr std::chrono::milliseconds retryBeat{500};

    explicit SerialLink(DeviceResolver resolver = portDeviceName, QObject *parent = nullptr);

    void setReconnect(bool reconnect) { m_reconnect = reconnect; }
    // Whether a report of a lost device says --reconnect would wait for it
    // (not where it was turned off on purpose).
    void setAdviseReconnect(bool advise) { m_adviseReconnect = advise; }
    // Where the system's /sys and /proc are looked at for a report; tests
    // give a folder shaped like them.
    void setSystemRoot(const QString &root) { m_systemRoot = root; }
    bool awaiting() const { return m_awaiting; }

    void setCommPort(int port);
    void setSettings(const QString &settings);
    void setInputLen(int length);
    void setPortOpen(bool open);

    bool portOpen() const { return m_port.isOpen(); }
    // The device behind the port number (or the one named instead).
    QString device() const;

    int inBufferCount();
    QString input();

    // When the characters waiting to be read began to arrive; the far future
    // while none wait.
    std::chrono::steady_clock::time_point waitingSince() const { return m_waitingSince; }

signals:
    // Characters arrived, or the device was lost: a count says which.
    void stirred();
    // Reconnecting: the device cannot be opened or was lost, and is waited
    // for; said once, not at every look.
    void deviceAwaited(const QString &step, const QString &cause);
    // Reconnecting: the device is open (again, where it was open before).
    void deviceBack(const QString &what, bool again);

private:
    void deviceLost(QSerialPort::SerialPortError error);
    Expected<void> openDevice();
    void await(const QString &access, const QString &cause);
    void lookForDevice();
    bool usable(const QString &access);
    bool takeUpArrivals(const QString &access);
    void noteArrival();
    QString step(const QString &access) const;
    [[noreturn]] void fail(const QString &access, const QString &cause) const;
    QString portName() const;

    DeviceResolver m_resolver;
    QSerialPort m_port;
    int m_commPort = 1;
    LineSettings m_settings;
    int m_inputLen = 0;
    QString m_lostCause;
    bool m_reconnect = false;
    bool m_adviseReconnect = true;
    bool m_awaiting = false;
    bool m_everOpen = false;
    QString m_systemRoot = QStringLiteral("/");
    QTimer m_retry;
    static constexpr auto nothingWaiting = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point m_waitingSince = nothingWaiting;
};

} // namespace veltrano
