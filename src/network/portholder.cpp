#include "portholder.h"

#include <QDir>
#include <QFile>

#include <unistd.h>

namespace veltrano
{

namespace
{

// The socket inodes bound to this port in /proc/net's table of the kind:
// listening TCP sockets, or UDP sockets (which are all "listening").
QStringList socketInodes(const ListenAddress &address)
{
    const bool tcp = address.protocol == ListenAddress::Protocol::Tcp;
    QStringList inodes;
    for (const char *family : {"", "6"}) {
        QFile table(QStringLiteral("/proc/net/%1%2").arg(tcp ? "tcp" : "udp", family));
        if (!table.open(QIODevice::ReadOnly))
            continue;
        table.readLine(); // the heading
        while (!table.atEnd()) {
            const QList<QByteArray> fields = table.readLine().simplified().split(' ');
            // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
            if (fields.size() < 10)
                continue;
            const QByteArray &local = fields[1];
            bool ok = false;
            const uint port = local.mid(local.lastIndexOf(':') + 1).toUInt(&ok, 16);
            const bool bound = tcp ? fields[3] == "0A" : true; // 0A: LISTEN
            if (ok && port == address.port && bound)
                inodes << QString::fromLatin1(fields[9]);
        }
    }
    return inodes;
}

} // namespace

QString portHolder(const ListenAddress &address)
{
    const QStringList inodes = socketInodes(address);
    if (inodes.isEmpty())
        return {};
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!pid.front().isDigit())
            continue;
        const QDir fds(proc.filePath(pid + QStringLiteral("/fd")));
        for (const QString &fd : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
            // "socket:[12345]", as the link reads.
            char target[64] = {};
            const QByteArray path = QFile::encodeName(fds.filePath(fd));
            const ssize_t length = ::readlink(path.constData(), target, sizeof target - 1);
            if (length <= 0)
                continue;
            // Whatever else a process holds (a folder, a pipe) is passed
            // over before its name is cut: "/tmp" is shorter than a socket's.
            const QString link = QString::fromLatin1(target, length);
            if (!link.startsWith(QLatin1String("socket:[")) ||
                !inodes.contains(link.mid(8).chopped(1)))
                continue;
            QFile comm(proc.filePath(pid + QStringLiteral("/comm")));
            const QString command = comm.open(QIODevice::ReadOnly)
                                        ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                                        : QStringLiteral("a program");
            return QStringLiteral("%1 (pid %2)").arg(command, pid);
        }
    }
    return {};
}

QString listenFailure(const ListenAddress &address, const QString &cause)
{
    const QString another =
        QStringLiteral("choose another port (--listen %1:%2, or listen= in the settings file)")
            .arg(address.protocol == ListenAddress::Protocol::Tcp ? QStringLiteral("tcp")
                                                                  : QStringLiteral("udp"))
            .arg(address.port == 65535 ? 65534 : address.port + 1);
    const QString holder = portHolder(address);
    if (!holder.isEmpty())
        return QStringLiteral("cannot listen on %1: the port is taken by %2; end that program, "
                              "or %3")
            .arg(address.text(), holder, another);
    return QStringLiteral("cannot listen on %1: %2; if another program has the port (\"ss "
                          "-lntup\" as root names it), end it, or %3")
        .arg(address.text(), cause, another);
}

} // namespace veltrano
