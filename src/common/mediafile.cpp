#include "mediafile.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

QString causeOf(int error, const MediaFolder &folder)
{
    switch (error) {
    case ENOENT:
        return QStringLiteral("file not found in %1: check its name (upper and lower case "
                              "count) or copy it there")
            .arg(folder.path());
    case EACCES:
    case EPERM:
        return QStringLiteral("permission denied: make it readable for the user who runs Veltrano");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

// A quarter of a megabyte: within the second-level cache of any processor
// this runs on.
constexpr qsizetype readPiece = qsizetype{256} * 1024;

FileStamp stampFrom(const struct stat &facts, bool plain)
{
    return FileStamp{facts.st_dev,          facts.st_ino,
                     facts.st_size,         facts.st_mtim.tv_sec,
                     facts.st_mtim.tv_nsec, facts.st_ctim.tv_sec,
                     facts.st_ctim.tv_nsec, plain && S_ISREG(facts.st_mode) && facts.st_nlink == 1};
}

QString notRegular(mode_t mode)
{
    return S_ISDIR(mode) ? QStringLiteral("is a folder, not a file")
                         : QStringLiteral("is not a regular file (a FIFO or a device, say): "
                                          "put the file itself there");
}

} // namespace

std::optional<FileStamp> stampOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat facts {
    };
    if (::lstat(name.constData(), &facts) != 0)
        return std::nullopt;
    if (!S_ISLNK(facts.st_mode))
        return stampFrom(facts, true);
    if (::stat(name.constData(), &facts) != 0)
        return std::nullopt;
    return stampFrom(facts, false);
}

std::optional<FileStamp> MediaFile::stamp() const
{
    struct stat facts {
    };
    if (m_fd < 0 || ::fstat(m_fd, &facts) != 0)
        return std::nullopt;
    return stampFrom(facts, true);
}

MediaFolder::MediaFolder(const QString &path) : m_path(QDir::cleanPath(QDir(path).absolutePath()))
{
}

MediaFolder MediaFolder::current()
{
    return MediaFolder(QDir::currentPath());
}

QString MediaFolder::filePath(const QString &name) const
{
    return m_path + QLatin1Char('/') + name;
}

MediaFile &MediaFile::operator=(MediaFile &&other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = other.release();
    }
    return *this;
}

MediaFile::~MediaFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int MediaFile::release()
{
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

Expected<QByteArray> MediaFile::readAll(qint64 limit,
                                        const std::function<void(QByteArrayView)> &eachPiece,
                                        QByteArray buffer) const
{
    struct stat facts {
    };
    if (m_fd < 0 || ::fstat(m_fd, &facts) != 0)
        return unexpected(QString::fromLocal8Bit(std::strerror(m_fd < 0 ? EBADF : errno)));
    const auto tooLarge = [&] {
        return unexpected(QStringLiteral("the file is larger than %1 MiB: save it smaller")
                              .arg(limit / (qint64{1024} * 1024)));
    };
    if (facts.st_size > limit)
        return tooLarge();
    // One byte more than the size said, to see a file that grew meanwhile.
    const qsizetype expected = qsizetype(facts.st_size) + 1;
    // A buffer too small is not grown: that would copy what it held.
    QByteArray bytes =
        buffer.capacity() >= expected ? std::move(buffer) : QByteArray(expected, Qt::Uninitialized);
    bytes.resize(expected);
    qsizetype got = 0;
    for (;;) {
        if (got == bytes.size()) {
            if (got > limit)
                return tooLarge();
            bytes.resize(qMin(qint64(got) * 2, limit + 1));
        }
        const qsizetype piece = qMin(bytes.size() - got, readPiece);
        const ssize_t n = ::pread(m_fd, bytes.data() + got, size_t(piece), got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unexpected(QString::fromLocal8Bit(std::strerror(errno)));
        if (n == 0)
            break;
        if (eachPiece)
            eachPiece(QByteArrayView(bytes.constData() + got, n));
        got += n;
    }
    bytes.truncate(got);
    return bytes;
}

Expected<MediaFile> MediaFile::open(const MediaFolder &folder, const QString &name)
{
    const QByteArray path = QFile::encodeName(folder.filePath(name));
    // Looked at before opening: opening a FIFO waits for a writer, and
    // opening a device can have effects of its own.
    struct stat before {
    };
    if (::stat(path.constData(), &before) != 0)
        return unexpected(causeOf(errno, folder));
    if (!S_ISREG(before.st_mode))
        return unexpected(notRegular(before.st_mode));
    // Non-blocking and checked again once open, in case something else was
    // put under the name in between.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return unexpected(causeOf(errno, folder));
    struct stat opened {
    };
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        ::close(fd);
        return unexpected(notRegular(opened.st_mode));
    }
    MediaFile file;
    file.m_fd = fd;
    return file;
}

} // namespace veltrano
