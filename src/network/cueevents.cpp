#include "cueevents.h"

#include "common/reportlog.h"
#include "oscpacket.h"

#include <QNetworkDatagram>

namespace veltrano
{

CueEvents::CueEvents(QList<ListenAddress> targets, std::chrono::milliseconds quiet, QObject *parent)
    : QObject(parent), m_targets(std::move(targets)), m_quiet(quiet)
{
    m_clock.start();
    // Bound now, to a port of its own on every address: a controller that
    // answers, or an ICMP error, has a socket to come back to, which is read
    // and let go.
    if (!m_socket.bind(QHostAddress::Any, 0) && !m_socket.bind(QHostAddress::AnyIPv4, 0))
        logLine(QStringLiteral("events cannot be sent: %1").arg(m_socket.errorString()));
    connect(&m_socket, &QUdpSocket::readyRead, this, [this] {
        for (int i = 0; i < 64 && m_socket.hasPendingDatagrams(); ++i)
            m_socket.receiveDatagram(0);
    });
}

CueEvents::~CueEvents() = default;

void CueEvents::setExhibitName(const QString &name)
{
    m_name = name;
}

void CueEvents::shown(const QString &file)
{
    send("/veltrano/shown", QStringLiteral("SHOWN"), {file});
}

void CueEvents::showState(const QString &state)
{
    send("/veltrano/state", QStringLiteral("STATE"), {state});
}

void CueEvents::soundStarted(const QString &file)
{
    send("/veltrano/sound/started", QStringLiteral("STARTED"), {file});
}

void CueEvents::soundEnded(const QString &file)
{
    send("/veltrano/sound/ended", QStringLiteral("ENDED"), {file});
}

void CueEvents::soundStopped(const QString &file)
{
    send("/veltrano/sound/stopped", QStringLiteral("STOPPED"), {file});
}

void CueEvents::clipEnded(const QString &file)
{
    send("/veltrano/clip/ended", QStringLiteral("CLIP-ENDED"), {file});
}

void CueEvents::failed(const QString &text, const QString &cause)
{
    send("/veltrano/failed", QStringLiteral("FAILED"), {text, cause});
}

void CueEvents::send(const QByteArray &oscAddress, const QString &word,
                     const QStringList &arguments)
{
    // Made once for each language, only where a target speaks it.
    QByteArray osc;
    QByteArray text;
    for (const ListenAddress &target : m_targets) {
        QByteArray &datagram = target.language == ListenAddress::Language::Osc ? osc : text;
        if (datagram.isEmpty())
            datagram = target.language == ListenAddress::Language::Osc
                           ? oscMessage(oscAddress, named(arguments))
                           : textLine(word, arguments);
        if (m_socket.writeDatagram(datagram, target.address, target.port) < 0)
            unreachable(target, m_socket.errorString());
    }
}

QStringList CueEvents::named(QStringList arguments) const
{
    if (!m_name.isEmpty())
        arguments << m_name;
    return arguments;
}

QByteArray CueEvents::textLine(const QString &word, const QStringList &arguments) const
{
    const QString line = word + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
    const QString said = m_name.isEmpty() ? line : QStringLiteral("[%1] %2").arg(m_name, line);
    return controlsEscaped(said).toUtf8() + '\n';
}

void CueEvents::unreachable(const ListenAddress &target, const QString &cause)
{
    const QString name = target.text();
    const auto said = m_said.constFind(name);
    if (said != m_said.cend() && m_clock.elapsed() - *said < m_quiet.count())
        return;
    m_said[name] = m_clock.elapsed();
    logLine(QStringLiteral("events cannot be sent to %1: %2; said once a minute while it lasts")
                .arg(name, cause));
}

} // namespace veltrano
