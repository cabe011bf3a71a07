#include "seriallink.h"
#include "common/logparts.h"

#include "common/failure.h"
#include "portaccess.h"
#include "portlist.h"

#include <QFileInfo>

namespace veltrano
{

SerialLink::DeviceResolver SerialLink::fixedDevice(QString device)
{
    return [device = std::move(device)](int) { return device; };
}

QString portDeviceName(int port)
{
    return QStringLiteral("/dev/ttyS%1").arg(port - 1);
}

SerialLink::SerialLink(DeviceResolver resolver, QObject *parent)
    : QObject(parent), m_resolver(std::move(resolver))
{
    connect(&m_port, &QSerialPort::errorOccurred, this, &SerialLink::deviceLost);
    m_retry.setInterval(retryBeat);
    connect(&m_retry, &QTimer::timeout, this, &SerialLink::lookForDevice);
    connect(&m_port, &QSerialPort::readyRead, this, [this] {
        noteArrival();
        emit stirred();
    });
}

QString SerialLink::device() const
{
    return m_resolver(m_commPort);
}

// Serial port 1 where that is what is used; a device named in its place (by
// --port) by its own name.
QString SerialLink::portName() const
{
    if (device() != portDeviceName(m_commPort))
        return QStringLiteral("serial device %1").arg(device());
    return QStringLiteral("serial port %1 (%2)").arg(m_commPort).arg(device());
}

// Said as the operator knows it: what the program was doing with which device.
QString SerialLink::step(const QString &access) const
{
    const QString doing =
        access == QLatin1String("PortOpen") ? QStringLiteral("opening")
        : access == QLatin1String("InBufferCount") || access == QLatin1String("Input")
            ? QStringLiteral("reading")
            : QStringLiteral("setting up");
    return doing + QLatin1Char(' ') + portName();
}

void SerialLink::fail(const QString &access, const QString &cause) const
{
    throw StepFailure(Severity::Fatal, step(access), cause);
}

void SerialLink::setCommPort(int port)
{
    if (m_port.isOpen())
        fail(QStringLiteral("CommPort"), QStringLiteral("cannot change the port while it is open"));
    if (port < 1 || port > 16)
        fail(QStringLiteral("CommPort"), QStringLiteral("no such port number"));
    m_commPort = port;
}

void SerialLink::setSettings(const QString &settings)
{
    if (m_port.isOpen())
        fail(QStringLiteral("Settings"),
             QStringLiteral("cannot change settings while the port is open"));
    auto parsed = parseLineSettings(settings);
    if (!parsed)
        fail(QStringLiteral("Settings"), parsed.error());
    m_settings = *parsed;
}

void SerialLink::setInputLen(int length)
{
    if (length < 0)
        fail(QStringLiteral("InputLen"), QStringLiteral("a read length cannot be negative"));
    m_inputLen = length;
}

void SerialLink::setPortOpen(bool open)
{
    if (!open) {
        m_retry.stop();
        m_awaiting = false;
        m_port.close();
        return;
    }
    if (m_port.isOpen() || m_awaiting)
        fail(QStringLiteral("PortOpen"), QStringLiteral("the port is already open"));

    const auto opened = openDevice();
    if (opened) {
        qCDebug(lcSerial).noquote() << device() << "open at" << m_port.baudRate() << "baud";
        m_everOpen = true;
        return;
    }
    qCDebug(lcSerial).noquote() << device() << "cannot be opened:" << opened.error();
    QString cause = opened.error();
    // Where the operator can choose another, they see which there are.
    const PortScan here(m_systemRoot);
    if (const QString note = here.consoleNote(device()); !note.isEmpty())
        cause += QStringLiteral("; ") + note;
    cause += QStringLiteral("; ") + here.devicesHere();
    if (!m_reconnect)
        fail(QStringLiteral("PortOpen"), cause);
    await(QStringLiteral("PortOpen"), cause);
}

Expected<void> SerialLink::openDevice()
{
    m_lostCause.clear();
    m_waitingSince = nothingWaiting;
    m_port.setPortName(device());
    m_port.setReadBufferSize(receiveBufferSize);
    if (!m_port.open(QIODevice::ReadOnly))
        return unexpected(openFailureCause(device(), m_port.error(), m_port.errorString()));
    const bool configured =
        m_port.setBaudRate(m_settings.speed) && m_port.setParity(m_settings.parity) &&
        m_port.setDataBits(m_settings.dataBits) && m_port.setStopBits(m_settings.stopBits) &&
        m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        const QString cause =
            QStringLiteral("cannot apply the settings: %1").arg(m_port.errorString());
        m_port.close();
        return unexpected(cause);
    }
    return {};
}

// From now on the device is looked for, quietly, until it can be opened.
void SerialLink::await(const QString &access, const QString &cause)
{
    m_port.close();
    m_lostCause.clear();
    m_awaiting = true;
    m_retry.start();
    emit deviceAwaited(step(access), cause + QStringLiteral("; Veltrano waits for it and goes on "
                                                            "by itself once it is back"));
}

void SerialLink::lookForDevice()
{
    // A look at the name costs next to nothing; an open is tried only once
    // something stands under it again.
    if (!QFileInfo::exists(device()))
        return;
    if (const auto opened = openDevice(); !opened) {
        qCDebug(lcSerial).noquote()
            << device() << "is there, but cannot be opened yet:" << opened.error();
        return;
    }
    qCDebug(lcSerial).noquote() << device() << "is back and open";
    m_retry.stop();
    m_awaiting = false;
    emit deviceBack(portName(), std::exchange(m_everOpen, true));
}

void SerialLink::deviceLost(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    // Kept for the next count or read, which closes the port and fails: the
    // port cannot be closed here, inside its own notification.
    if (m_lostCause.isEmpty())
        m_lostCause = m_port.errorString();
    qCDebug(lcSerial).noquote() << device() << "lost:" << m_port.errorString();
    emit stirred();
}

// False while a device is waited for; throws where it cannot be used.
bool SerialLink::usable(const QString &access)
{
    if (m_awaiting)
        return false;
    if (!m_lostCause.isEmpty()) {
        // An adapter pulled out is told in as many words as there are timings
        // of it ("No such file or directory", "Resource temporarily
        // unavailable"): one wording, where the device is gone.
        const QString what =
            QFileInfo::exists(device()) ? m_lostCause : QStringLiteral("the device went away");
        const QString cause =
            QStringLiteral("port lost: %1: plug it in again, or check its cable").arg(what);
        m_port.close();
        if (!m_reconnect)
            fail(access, m_adviseReconnect
                             ? cause + QStringLiteral("; with --reconnect (reconnect=true in the "
                                                      "settings file) Veltrano waits for it "
                                                      "instead of ending")
                             : cause);
        await(access, cause);
        return false;
    }
    if (!m_port.isOpen())
        fail(access, QStringLiteral("the port is not open"));
    return true;
}

bool SerialLink::takeUpArrivals(const QString &access)
{
    if (!usable(access))
        return false;
    // The port fills its buffer only when events are processed; a look at the
    // device itself also takes in what arrived since, as a count or a read
    // must see everything that has arrived up to that moment.
    if (m_port.bytesAvailable() < receiveBufferSize) {
        m_port.waitForReadyRead(0);
        m_port.clearError();
    }
    return usable(access);
}

int SerialLink::inBufferCount()
{
    if (!takeUpArrivals(QStringLiteral("InBufferCount")))
        return 0;
    const qint64 count = m_port.bytesAvailable();
    if (count > 0)
        noteArrival();
    return int(qMin<qint64>(count, receiveBufferSize));
}

// The first character waiting since the last read: when the port says it
// took data in, or, should it not have said, when a count first sees it.
void SerialLink::noteArrival()
{
    if (m_waitingSince == nothingWaiting)
        m_waitingSince = std::chrono::steady_clock::now();
}

QString SerialLink::input()
{
    if (!takeUpArrivals(QStringLiteral("Input")))
        return {};
    const QByteArray bytes = m_inputLen == 0 ? m_port.readAll() : m_port.read(m_inputLen);
    if (m_port.bytesAvailable() == 0)
        m_waitingSince = nothingWaiting;
    // One character per byte, by its value: every byte arrives as it was sent.
    return QString::fromLatin1(bytes);
}

} // namespace veltrano
