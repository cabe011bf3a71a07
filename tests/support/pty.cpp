#include "pty.h"

#include <cerrno>
#include <fcntl.h>
#include <pty.h> // NOLINT(readability-duplicate-include): the system's, for openpty()
#include <termios.h>
#include <unistd.h>

namespace veltrano::test
{

Pty::Pty()
{
    char name[256] = {};
    termios raw{};
    cfmakeraw(&raw);
    if (openpty(&m_master, &m_slave, name, &raw, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = QString::fromLocal8Bit(name);
}

Pty::~Pty()
{
    hangUp();
}

void Pty::send(const QByteArray &bytes) const
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(m_master, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += n;
    }
}

void Pty::hangUp()
{
    // The test's own hold on the slave goes first, so that closing the master
    // leaves the program's end of the line hung up.
    if (m_slave >= 0)
        ::close(m_slave);
    if (m_master >= 0)
        ::close(m_master);
    m_master = m_slave = -1;
}

} // namespace veltrano::test
