#include "knownfiles.h"

#include "common/reportlog.h"

#include <QFile>
#include <QSocketNotifier>

#include <array>
#include <cerrno>
#include <cstring>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace veltrano
{

namespace
{

// What the folder's watch is told: every way a file in it can change, come
// or go, and the folder itself going.
constexpr quint32 watchedEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

// Not in every version of linux/magic.h.
constexpr long xfsMagic = 0x58465342;
constexpr long f2fsMagic = 0xF2F52010;

} // namespace

bool noticesTellEveryChange(long fileSystemType)
{
    switch (fileSystemType) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case xfsMagic:
    case BTRFS_SUPER_MAGIC:
    case f2fsMagic:
    case TMPFS_MAGIC:
        return true;
    default:
        return false;
    }
}

KnownFiles::System KnownFiles::System::real()
{
    return {[](const QString &folder) -> std::optional<long> {
                struct statfs facts {
                };
                if (::statfs(QFile::encodeName(folder).constData(), &facts) != 0)
                    return std::nullopt;
                return long(facts.f_type);
            },
            [](int notices, const QByteArray &folder, quint32 events) {
                return ::inotify_add_watch(notices, folder.constData(), events);
            }};
}

KnownFiles::KnownFiles(MediaFolder folder, System system, QObject *parent)
    : QObject(parent), m_folder(std::move(folder)), m_system(std::move(system)),
      m_notices(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (m_notices < 0) {
        logLine(QStringLiteral("the media folder %1 cannot be watched (%2): every picture is "
                               "read again at every command")
                    .arg(m_folder.path(), QString::fromLocal8Bit(std::strerror(errno))));
        m_told = true;
        return;
    }
    m_readable = std::make_unique<QSocketNotifier>(m_notices, QSocketNotifier::Read);
    connect(m_readable.get(), &QSocketNotifier::activated, this, [this] {
        const QMutexLocker lock(&m_mutex);
        takeNotices();
    });
    const QMutexLocker lock(&m_mutex);
    watch();
}

KnownFiles::~KnownFiles()
{
    m_readable.reset();
    if (m_notices >= 0)
        ::close(m_notices);
}

// With the lock held. A folder that is not there is watched once it is
// again. Every folder is watched, for changed(); only one on a file system
// that tells every change is trusted to say a file is as it was.
void KnownFiles::watch()
{
    if (m_watch >= 0 || m_notices < 0)
        return;
    const std::optional<long> type = m_system.fileSystemType(m_folder.path());
    m_trusted = type && noticesTellEveryChange(*type);
    m_watch = m_system.addWatch(m_notices, QFile::encodeName(m_folder.path()), watchedEvents);
    if (m_watch < 0) {
        // Not there (yet): quietly. Any other cause, once.
        if (errno != ENOENT && errno != ENOTDIR && !m_told) {
            m_told = true;
            logLine(QStringLiteral("the media folder %1 cannot be watched (%2): every picture is "
                                   "read again at every command%3")
                        .arg(m_folder.path(), QString::fromLocal8Bit(std::strerror(errno)),
                             errno == ENOSPC ? QStringLiteral("; the system's watches are all "
                                                              "taken: raise "
                                                              "fs.inotify.max_user_watches")
                                             : QString()));
        }
        return;
    }
    // What was known before the watch began is not known to be unchanged.
    ++m_epoch;
    m_noticesFor.clear();
}

// With the lock held: every notice queued so far.
void KnownFiles::takeNotices()
{
    if (m_notices < 0)
        return;
    alignas(inotify_event) std::array<char, 16384> buffer{};
    bool any = false;
    for (;;) {
        const ssize_t got = ::read(m_notices, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto *notice = reinterpret_cast<const inotify_event *>(buffer.data() + at);
            at += ssize_t(sizeof(inotify_event) + notice->len);
            if (notice->mask & IN_Q_OVERFLOW) {
                // Notices were lost: nothing is known any more.
                ++m_epoch;
                m_noticesFor.clear();
            } else if (notice->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                // The folder went, or was moved away: whatever stands under
                // its path is watched anew. An old watch's last word is none.
                if (m_watch < 0 || notice->wd != m_watch)
                    continue;
                if (!(notice->mask & IN_IGNORED))
                    ::inotify_rm_watch(m_notices, m_watch);
                m_watch = -1;
                ++m_epoch;
                m_noticesFor.clear();
            } else if (notice->len > 0) {
                ++m_noticesFor[QFile::decodeName(notice->name)];
            }
            any = true;
        }
    }
    watch();
    // Said on the object's own thread, whoever read the notices.
    if (any)
        QMetaObject::invokeMethod(
            this, [this] { emit changed(); }, Qt::QueuedConnection);
}

KnownFiles::Mark KnownFiles::markOf(const QString &name) const
{
    return {m_epoch, m_noticesFor.value(name)};
}

KnownFiles::Mark KnownFiles::beforeReading(const QString &name)
{
    const QMutexLocker lock(&m_mutex);
    takeNotices();
    return markOf(name);
}

void KnownFiles::read(const QString &name, const Mark &before, const FileStamp &stamp,
                      ContentId content)
{
    const QMutexLocker lock(&m_mutex);
    takeNotices();
    const Mark now = markOf(name);
    // Changed while it was read, or of a kind whose changes go unseen.
    if (m_watch < 0 || !m_trusted || now.epoch != before.epoch || now.notices != before.notices ||
        !stamp.plain) {
        m_known.remove(name);
        return;
    }
    m_known.insert(name, Known{before, stamp, content});
}

std::optional<ContentId> KnownFiles::unchanged(const QString &name)
{
    const QMutexLocker lock(&m_mutex);
    takeNotices();
    const auto known = m_known.constFind(name);
    if (known == m_known.cend() || m_watch < 0 || !m_trusted)
        return std::nullopt;
    const Mark now = markOf(name);
    if (now.epoch != known->mark.epoch || now.notices != known->mark.notices)
        return std::nullopt;
    // A second look: the same file, as it was.
    const std::optional<FileStamp> stamp = stampOf(m_folder.filePath(name));
    if (!stamp || *stamp != known->stamp)
        return std::nullopt;
    return known->content;
}

bool KnownFiles::trusted()
{
    const QMutexLocker lock(&m_mutex);
    takeNotices();
    return m_watch >= 0 && m_trusted;
}

} // namespace veltrano
