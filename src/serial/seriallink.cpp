#include "seriallink.h"

#include "common/failure.h"
#include "portaccess.h"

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
}

QString SerialLink::device() const
{
    return m_resolver(m_commPort);
}

void SerialLink::fail(const QString &access, const QString &cause) const
{
    // Said as the operator knows it: what the program was doing with which device.
    const QString doing =
        access == QLatin1String("PortOpen") ? QStringLiteral("opening")
        : access == QLatin1String("InBufferCount") || access == QLatin1String("Input")
            ? QStringLiteral("reading")
            : QStringLiteral("setting up");
    throw StepFailure(
        Severity::Fatal,
        QStringLiteral("%1 serial port %2 (%3)").arg(doing).arg(m_commPort).arg(device()), cause);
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
    if (const QString *error = std::get_if<QString>(&parsed))
        fail(QStringLiteral("Settings"), *error);
    m_settings = std::get<LineSettings>(parsed);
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
        m_port.close();
        return;
    }
    if (m_port.isOpen())
        fail(QStringLiteral("PortOpen"), QStringLiteral("the port is already open"));

    m_lostCause.clear();
    m_port.setPortName(device());
    m_port.setReadBufferSize(receiveBufferSize);
    if (!m_port.open(QIODevice::ReadOnly))
        fail(QStringLiteral("PortOpen"),
             openFailureCause(device(), m_port.error(), m_port.errorString()));
    const bool configured =
        m_port.setBaudRate(m_settings.speed) && m_port.setParity(m_settings.parity) &&
        m_port.setDataBits(m_settings.dataBits) && m_port.setStopBits(m_settings.stopBits) &&
        m_port.setFlowControl(QSerialPort::NoFlowControl);
    if (!configured) {
        const QString cause = m_port.errorString();
        m_port.close();
        fail(QStringLiteral("PortOpen"),
             QStringLiteral("cannot apply the settings: %1").arg(cause));
    }
}

void SerialLink::deviceLost(QSerialPort::SerialPortError error)
{
    if (error != QSerialPort::ReadError && error != QSerialPort::ResourceError)
        return;
    // Kept for the next count or read, which closes the port and fails: the
    // port cannot be closed here, inside its own notification.
    if (m_lostCause.isEmpty())
        m_lostCause = m_port.errorString();
}

void SerialLink::throwIfUnusable(const QString &access)
{
    if (!m_lostCause.isEmpty()) {
        m_port.close();
        fail(access, QStringLiteral("port lost: %1").arg(m_lostCause));
    }
    if (!m_port.isOpen())
        fail(access, QStringLiteral("the port is not open"));
}

void SerialLink::takeUpArrivals(const QString &access)
{
    throwIfUnusable(access);
    // The port fills its buffer only when events are processed; a look at the
    // device itself also takes in what arrived since, as a count or a read
    // must see everything that has arrived up to that moment.
    if (m_port.bytesAvailable() < receiveBufferSize) {
        m_port.waitForReadyRead(0);
        m_port.clearError();
    }
    throwIfUnusable(access);
}

int SerialLink::inBufferCount()
{
    takeUpArrivals(QStringLiteral("InBufferCount"));
    return int(qMin<qint64>(m_port.bytesAvailable(), receiveBufferSize));
}

QString SerialLink::input()
{
    takeUpArrivals(QStringLiteral("Input"));
    const QByteArray bytes = m_inputLen == 0 ? m_port.readAll() : m_port.read(m_inputLen);
    // One character per byte, by its value: every byte arrives as it was sent.
    return QString::fromLatin1(bytes);
}

} // namespace veltrano
