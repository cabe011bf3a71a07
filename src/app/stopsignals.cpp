#include "stopsignals.h"

#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <csignal>
#include <pthread.h>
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

void maskHandled(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (const int number : handled)
        sigaddset(&set, number);
    ::pthread_sigmask(how, &set, nullptr);
}

} // namespace

void holdStopSignals()
{
    maskHandled(SIG_BLOCK);
}

void releaseStopSignals()
{
    maskHandled(SIG_UNBLOCK);
}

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
    // Only now, on the window's thread: every other thread was started with
    // them held, so that the handler runs here.
    releaseStopSignals();
}

StopSignals::~StopSignals()
{
    if (m_sockets[0] < 0)
        return;
    holdStopSignals();
    for (std::size_t i = 0; i < handled.size(); ++i)
        ::sigaction(handled[i], &former[i], nullptr);
    writeEnd = -1;
    m_readable.reset();
    ::close(m_sockets[0]);
    ::close(m_sockets[1]);
}

// Whatever came together is taken as one: an end over a reload, one reload
// for many.
void StopSignals::take()
{
    unsigned char number = 0;
    bool reload = false;
    int end = 0;
    while (::recv(m_sockets[1], &number, 1, MSG_DONTWAIT) == 1) {
        if (number == SIGHUP)
            reload = true;
        else if (end == 0)
            end = number;
    }
    if (end != 0)
        emit endAsked(end == SIGTERM ? QStringLiteral("SIGTERM") : QStringLiteral("SIGINT"));
    else if (reload)
        emit reloadAsked();
}

} // namespace veltrano
