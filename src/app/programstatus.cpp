#include "programstatus.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

QJsonValue stamped(const QString &what, const QDateTime &at, const QString &name)
{
    if (what.isEmpty())
        return QJsonValue::Null;
    return QJsonObject{{name, what}, {QStringLiteral("at"), at.toString(Qt::ISODate)}};
}

// Where the sound server listens, as the sound library looks for it: the
// first unix: entry of PULSE_SERVER, or the user's runtime folder.
QString soundServerSocket()
{
    const QString servers = qEnvironmentVariable("PULSE_SERVER");
    if (!servers.isEmpty()) {
        for (const QString &server : servers.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
            if (server.startsWith(QLatin1String("unix:")))
                return server.mid(5);
            if (server.startsWith(QLatin1Char('/')))
                return server;
        }
        return {};
    }
    const QString runtime = qEnvironmentVariable("PULSE_RUNTIME_PATH");
    if (!runtime.isEmpty())
        return runtime + QStringLiteral("/native");
    const QString xdg = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return xdg.isEmpty() ? QString() : xdg + QStringLiteral("/pulse/native");
}

} // namespace

QByteArray statusLine(const ProgramStatus &status)
{
    const QJsonObject object{
        {QStringLiteral("version"), status.version},
        {QStringLiteral("uptime_seconds"), status.uptimeSeconds},
        {QStringLiteral("serial"), QJsonObject{{QStringLiteral("device"), status.serialDevice},
                                               {QStringLiteral("state"), status.serialState}}},
        {QStringLiteral("last_command"),
         stamped(status.lastCommand, status.lastCommandAt, QStringLiteral("text"))},
        {QStringLiteral("last_failure"),
         stamped(status.lastFailure, status.lastFailureAt, QStringLiteral("message"))},
        {QStringLiteral("media_folder"), status.mediaFolder},
        {QStringLiteral("sound_server_reachable"), status.soundServerReachable},
    };
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

bool soundServerReachable()
{
    const QString server = soundServerSocket();
    const QByteArray path = QFileInfo(server).absoluteFilePath().toLocal8Bit();
    sockaddr_un address{};
    if (server.isEmpty() || std::size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0)
        return false;
    // A listening server that is busy (its backlog full) is there all the same.
    const bool answers =
        ::connect(socket, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ||
        errno == EAGAIN;
    ::close(socket);
    return answers;
}

} // namespace veltrano
