#pragma once

#include "common/mediafile.h"
#include "picturememo.h"

#include <QHash>
#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace veltrano
{

// What a file's bytes were when they were read: their number and hash.
struct ContentId {
    qint64 bytes = 0;
    quint64 low = 0;
    quint64 high = 0;
    PictureKey key(QSize shown) const { return {bytes, low, high, shown}; }
    bool operator==(const ContentId &) const = default;
};

// Whether a file system tells every change of its files through inotify,
// and keeps times fine enough that a stamp tells the rest: the local Linux
// file systems (ext2/3/4, XFS, Btrfs, F2FS, tmpfs). Not FAT or exFAT (times
// of up to 2 s, inode numbers made up at mount time), NTFS through FUSE or
// ntfs3, network file systems (NFS, SMB/CIFS: changes made on the server or
// another client are not told), FUSE, an overlay (changes to its lower
// layers are not told) or anything else.
bool noticesTellEveryChange(long fileSystemType);

// What is known of the media folder's files without reading them again:
// the hash of a file's bytes as they were last read, and whether anything
// can have changed it since. A file is taken to be as it was read only
// where the folder is watched (inotify) and no notice for its name, nor for
// the folder itself, has come since it was read, its stamp is what it was,
// and the folder's file system tells every change. Everywhere else it is
// read again, as every command always read it.
//
// The notices are read from the kernel's queue when a file is asked about,
// not when the event loop gets to them: a change the window's thread has not
// served yet (it was busy with a command) counts all the same. Safe on any
// thread; changed() is said on the thread it was made on.
class KnownFiles : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(KnownFiles)
public:
    // What is asked of the system; tests give stand-ins.
    struct System {
        // statfs's f_type for a folder; nothing where it cannot say.
        std::function<std::optional<long>(const QString &folder)> fileSystemType;
        // inotify_add_watch: a watch's number, or -1 with errno set.
        std::function<int(int notices, const QByteArray &folder, quint32 events)> addWatch;
        static System real();
    };

    explicit KnownFiles(MediaFolder folder, System system = System::real(),
                        QObject *parent = nullptr);
    ~KnownFiles() override;

    // Taken before a file is opened to be read, and given back with what
    // was read: a notice that comes in between makes what was read unknown.
    struct Mark {
        quint64 epoch = 0;
        quint64 notices = 0;
    };
    Mark beforeReading(const QString &name);
    // What was read: the file's stamp when it was opened, and its bytes' id.
    void read(const QString &name, const Mark &before, const FileStamp &stamp, ContentId content);
    // The bytes of the file as last read, where nothing can have changed
    // them since; nothing where the file must be read.
    std::optional<ContentId> unchanged(const QString &name);

    // Whether a file can be known to be as it was read: the folder is
    // watched and its file system tells every change.
    bool trusted();

signals:
    // A notice came for the folder or a file in it, on any file system.
    void changed();

private:
    struct Known {
        Mark mark;
        FileStamp stamp;
        ContentId content;
    };

    void takeNotices();
    void watch();
    Mark markOf(const QString &name) const;

    const MediaFolder m_folder;
    const System m_system;
    mutable QMutex m_mutex;
    int m_notices = -1; // the inotify descriptor
    int m_watch = -1;
    bool m_trusted = false;               // its file system tells every change
    bool m_told = false;                  // what keeps the folder unwatched has been said
    quint64 m_epoch = 1;                  // goes up whenever the watch is lost or made
    QHash<QString, quint64> m_noticesFor; // by name, since the epoch began
    QHash<QString, Known> m_known;
    std::unique_ptr<QSocketNotifier> m_readable;
};

} // namespace veltrano
