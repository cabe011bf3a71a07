#pragma once

#include "expected.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

namespace veltrano
{

// The folder the show's pictures and sounds are read from, held by its path.
// A folder that is deleted and put back under the same path (a common way to
// update a show) is the one used from then on.
class MediaFolder
{
public:
    explicit MediaFolder(const QString &path);

    // The working directory's path, taken now.
    static MediaFolder current();

    QString path() const { return m_path; }
    QString filePath(const QString &name) const;

private:
    QString m_path;
};

// A file's identity, size and times, as the system gives them. A change of
// its content changes them (the change time cannot be set back), but only
// as finely as the file system keeps its times: a file written twice within
// one tick of them may keep its stamp.
struct FileStamp {
    quint64 device = 0, inode = 0;
    qint64 size = 0;
    qint64 modified = 0, modifiedNs = 0, changed = 0, changedNs = 0;
    // A regular file under this one name (no link to it, nor from it): what
    // changes it changes it through its folder, whose notices tell.
    bool plain = false;
    bool operator==(const FileStamp &) const = default;
};

// The stamp of the file at `path` (a link's is its target's, not plain);
// nothing where there is none.
std::optional<FileStamp> stampOf(const QString &path);

// A media file opened for reading, its descriptor owned until released.
// Opening never waits on anything but the disk: what is not a regular file
// (a FIFO, a folder, a device) is refused before it is opened.
class MediaFile
{
public:
    MediaFile() = default;
    MediaFile(const MediaFile &) = delete;
    MediaFile &operator=(const MediaFile &) = delete;
    MediaFile(MediaFile &&other) noexcept : m_fd(other.release()) {}
    MediaFile &operator=(MediaFile &&other) noexcept;
    ~MediaFile();

    // The file opened, or why not, in words an operator understands ("file
    // not found in /srv/show", "is a folder").
    static Expected<MediaFile> open(const MediaFolder &folder, const QString &name);

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    // Hands the descriptor over; the caller closes it.
    int release();
    // The stamp of the file opened, as it is now.
    std::optional<FileStamp> stamp() const;

    // The file's bytes from its start to its end, or why not, where it cannot
    // be read or holds more than `limit` bytes (a file
    // that grows while it is read is measured as it ends). Read in pieces
    // small enough to stay in the processor's cache, each handed to
    // `eachPiece` as it comes, while it is still there. Read into `buffer`,
    // whose memory is used again when it is large enough.
    Expected<QByteArray> readAll(qint64 limit,
                                 const std::function<void(QByteArrayView)> &eachPiece = {},
                                 QByteArray buffer = {}) const;

private:
    int m_fd = -1;
};

} // namespace veltrano
