/*
 * Sets up files for tests and names the running process. Whatever stands at a path is cleared
 * before the wanted kind is made there, and plain files go through the same writer that tests can
 * call directly.
 */
#include "filefixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

namespace veltrano::test
{

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // Flushing is part of the check, since written bytes may still sit in the buffer when the disk
    // refuses them.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

bool makeFileOfKind(const QString &path, const QString &kind, const QByteArray &content)
{
    const QFileInfo there(path);
    // A link to a folder also counts as a folder here; it is removed as a link below, so its
    // target keeps its contents.
    if (there.isDir() && !there.isSymLink()) {
        if (!QDir(path).removeRecursively())
            return false;
    } else if ((there.exists() || there.isSymLink()) && !QFile::remove(path)) {
        return false;
    }
    if (kind == QLatin1String("missing"))
        return true;
    if (kind == QLatin1String("file"))
        return writeFile(path, content);
    if (kind == QLatin1String("folder"))
        return QDir().mkdir(path);
    if (kind == QLatin1String("fifo"))
        return ::mkfifo(QFile::encodeName(path).constData(), 0644) == 0;
    // An unknown kind fails only after the old entry is gone.
    return false;
}

QString thisProgramAsNamed()
{
    // Read from the kernel, not made from the file name: under qemu-user the
    // process is the emulator's, and so is the name others see.
    QFile comm(QStringLiteral("/proc/self/comm"));
    const QString name = comm.open(QIODevice::ReadOnly)
                             ? QString::fromLocal8Bit(comm.readAll()).trimmed()
                             : QString();
    return QStringLiteral("%1 (pid %2)").arg(name).arg(QCoreApplication::applicationPid());
}

} // namespace veltrano::test
