#include "decodeahead.h"
#include "common/logparts.h"

#include "knownfiles.h"
#include "picturecost.h"
#include "pictureloader.h"
#include "picturememo.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sys/stat.h>

namespace veltrano
{

namespace
{

// What is decoded ahead is only what costs little memory to decode: a
// baseline JPEG at its fast scale. A picture decoded whole (progressive, CMYK,
// other formats) or a very large one is left to its command, so that decoding
// ahead beside a command's decode never adds a large decode's memory to it.
constexpr qint64 aheadDecodeBytes = qint64{32} * 1024 * 1024;

bool cheapToDecode(const PictureFile &file, QSize shown)
{
    const std::optional<PictureFacts> &facts = file.jpeg();
    if (!facts || facts->kind != PictureFacts::Kind::BaselineJpeg || !facts->complete)
        return false;
    return scaledDecodeBytes(facts->size, shown) <= aheadDecodeBytes;
}

} // namespace

DecodeAhead::DecodeAhead(MediaFolder folder, QStringList fileNames, PictureMemo &memo,
                         KnownFiles &known)
    : m_folder(std::move(folder)), m_names(std::move(fileNames)), m_memo(memo), m_known(known)
{
    // A file written in place changes without its folder changing; a file
    // that comes or goes changes the folder. The folder is planned again once
    // it has been still for a moment: a file being copied in changes many
    // times, and a command that comes right after a change decodes its
    // picture with the processors to itself.
    m_settle.setSingleShot(true);
    m_settle.setInterval(settleTime);
    connect(&m_settle, &QTimer::timeout, this, [this] { start(m_size); });
    connect(&m_known, &KnownFiles::changed, this, [this] { m_settle.start(); });
    m_thread.reset(QThread::create([this] { run(); }));
    m_thread->setObjectName(QStringLiteral("DecodeAhead"));
    // SCHED_IDLE on Linux: it runs only when nothing else wants the processor.
    m_thread->start(QThread::IdlePriority);
}

DecodeAhead::~DecodeAhead()
{
    stop();
    m_thread->wait();
}

void DecodeAhead::stop()
{
    const QMutexLocker lock(&m_mutex);
    m_stopping = true;
    m_wake.wakeAll();
}

void DecodeAhead::start(QSize shownSize)
{
    if (!shownSize.isValid() || shownSize.isEmpty())
        return;
    const QMutexLocker lock(&m_mutex);
    if (m_stopping)
        return;
    m_size = shownSize;
    m_planned = true;
    m_wake.wakeAll();
}

bool DecodeAhead::idle() const
{
    const QMutexLocker lock(&m_mutex);
    return !m_planned && !m_busy;
}

int DecodeAhead::decodes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_decodes;
}

int DecodeAhead::reads() const
{
    const QMutexLocker lock(&m_mutex);
    return m_reads;
}

void DecodeAhead::run()
{
    for (;;) {
        QSize size;
        {
            QMutexLocker lock(&m_mutex);
            while (!m_planned && !m_stopping)
                m_wake.wait(&m_mutex);
            if (m_stopping)
                return;
            m_planned = false;
            m_busy = true;
            size = m_size;
        }
        const qint64 each = qint64(size.width()) * size.height() * 4;
        bool overtaken = false;
        for (const QString &name : m_names) {
            {
                const QMutexLocker lock(&m_mutex);
                overtaken = m_planned || m_stopping;
            }
            if (overtaken)
                break; // a newer plan, or the end
            // A plan comes with every change in the folder: the files that
            // did not change, and whose pictures are still held, are not
            // read again.
            const std::optional<FileStamp> stamp = stampOf(m_folder.filePath(name));
            if (const auto seen = m_seen.find(name); seen != m_seen.end() && stamp &&
                                                     seen->second.first == *stamp &&
                                                     m_memo.contains(seen->second.second))
                continue;
            // Read as a command reads it: what is no regular file (a FIFO
            // would block) is passed over, and so is a missing file.
            const PictureFile file(m_folder, name, &m_known);
            if (!file.readable())
                continue; // its command reports it
            {
                const QMutexLocker lock(&m_mutex);
                ++m_reads;
            }
            const PictureKey key = file.key(size);
            if (stamp)
                m_seen[name] = {*stamp, key};
            if (m_memo.contains(key))
                continue;
            if (!m_memo.wouldFit(each)) {
                qCDebug(lcPictures).noquote()
                    << name << "and those after it do not fit the picture memory: decoded "
                    << "when asked for";
                break; // the rest are decoded when they are asked for
            }
            if (!cheapToDecode(file, size)) {
                qCDebug(lcPictures).noquote() << name << "is costly to decode: not ahead";
                continue; // decoded when asked for, as before, and never beside another
            }
            if (file.decodeAhead(size, m_memo) == PictureFile::Ahead::Decoded) {
                qCDebug(lcPictures).noquote() << name << "decoded ahead";
                const QMutexLocker lock(&m_mutex);
                ++m_decodes;
            }
        }
        // And memory for the first picture never seen before, while nothing
        // waits for it; not before a newer plan has had its pictures, or the
        // canvas would take the place of one of them.
        if (!overtaken)
            m_memo.prepareCanvas(size);
        {
            const QMutexLocker lock(&m_mutex);
            m_busy = false;
        }
        emit done();
    }
}

} // namespace veltrano
