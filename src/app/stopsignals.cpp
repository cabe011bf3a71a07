#include "stopsignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

constexpr std::array handled{SIGTERM, SIGINT, SIGHUP};

// Where the handler writes; the one instance sets it.
int writeEnd = -1;
std::array<struct sigaction, handled.size()> former{};

extern "C" void noteSignal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    if (writeEnd >= 0) [[maybe_unused]]
        const ssize_t written = ::send(writeEnd, &byte, 1, MSG_DONTWAIT);
    errno = saved;
}

} // namespace

StopSignals::StopSignals()
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, m_sockets) != 0)
        return;
    writeEnd = m_sockets[0];
    m_readable = std::make_unique<QSocketNotifier>(m_sockets[1], QSocketNotifier::Read);
    connect(m_readable.get(), &QSocketNotifier::activated, this, &StopSignals::take);
    struct sigaction action {
    };
    action.sa_handler = noteSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < handled.size(); ++i)
        ::sigaction(handled[i], &action, &former[i]);
}

StopSignals::~StopSignals()
{
    if (m_sockets[0] < 0)
        return;
    for (std::size_t i = 0; i < handled.size(); ++i)
        ::sigaction(handled[i], &former[i], nullptr);
    writeEnd = -1;
    m_readable.reset();
    ::close(m_sockets[0]);
    ::close(m_sockets[1]);
}

void StopSignals::take()
{
    unsigned char number = 0;
    while (::recv(m_sockets[1], &number, 1, MSG_DONTWAIT) == 1) {
        if (number == SIGHUP)
            emit reloadAsked();
        else
            emit endAsked(number == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT"));
    }
}

} // namespace veltrano
