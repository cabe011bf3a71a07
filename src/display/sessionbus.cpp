#include "sessionbus.h"

#include <QFile>
#include <QStringList>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

// A unix: address's socket: a path, or a name in the abstract namespace
// (which begins with a NUL byte); nothing for other transports.
std::optional<QByteArray> socketOf(const QString &address)
{
    for (const QString &one : address.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        if (!one.startsWith(QLatin1String("unix:")))
            continue;
        for (const QString &pair : one.mid(5).split(QLatin1Char(','))) {
            const QString value = pair.section(QLatin1Char('='), 1);
            if (pair.startsWith(QLatin1String("path=")))
                return QFile::encodeName(value);
            if (pair.startsWith(QLatin1String("abstract=")))
                return QByteArray(1, '\0') + QFile::encodeName(value);
        }
    }
    return std::nullopt;
}

class Socket
{
public:
    Socket() : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Waits for the socket to be ready for `events`, up to `patience`.
bool ready(int fd, short events, std::chrono::milliseconds patience)
{
    pollfd watched{fd, events, 0};
    int polled = 0;
    do
        polled = ::poll(&watched, 1, int(patience.count()));
    while (polled < 0 && errno == EINTR);
    return polled > 0;
}

} // namespace

QString sessionBusAddress()
{
    QString address = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!address.isEmpty())
        return address;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    const QString bus = runtime + QStringLiteral("/bus");
    return !runtime.isEmpty() && QFile::exists(bus) ? QStringLiteral("unix:path=") + bus
                                                    : QString();
}

bool sessionBusIsSilent(std::chrono::milliseconds patience)
{
    const std::optional<QByteArray> path = socketOf(sessionBusAddress());
    sockaddr_un where{};
    if (!path || path->isEmpty() || std::size_t(path->size()) >= sizeof where.sun_path)
        return false;
    where.sun_family = AF_UNIX;
    std::memcpy(where.sun_path, path->constData(), std::size_t(path->size()));
    const Socket bus;
    if (bus.fd() < 0)
        return false;
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + std::size_t(path->size()));
    if (::connect(bus.fd(), reinterpret_cast<const sockaddr *>(&where), length) != 0 &&
        errno != EAGAIN && errno != EINPROGRESS)
        return false; // refused, or nothing there: the library gives up at once too
    // The first words of the D-Bus handshake: a bus answers them at once,
    // whether it takes this user or not.
    const QByteArray hello =
        QByteArray(1, '\0') + "AUTH EXTERNAL " + QByteArray::number(::getuid()).toHex() + "\r\n";
    if (!ready(bus.fd(), POLLOUT, patience) ||
        ::send(bus.fd(), hello.constData(), std::size_t(hello.size()), MSG_NOSIGNAL) !=
            ssize_t(hello.size()))
        return true;
    return !ready(bus.fd(), POLLIN, patience);
}

} // namespace veltrano
