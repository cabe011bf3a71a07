/*
 * Keeps decoded pictures in a list ordered by last use and lets one thread at a time decode a
 * given key. A load takes a key from the file's bytes, looks it up, claims it if absent, decodes,
 * remembers the picture and then releases the claim. One mutex guards the list, its byte total and
 * the claims.
 */
#include "picturememo.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QIODevice>

namespace veltrano
{

std::optional<PictureKey> PictureMemo::keyOf(QIODevice &file, QSize shown)
{
    // Reads from the start whatever the position was, and leaves the file at its end, so the
    // caller must seek back before decoding.
    if (!file.seek(0))
        return std::nullopt;
    PictureKey key;
    key.shown = shown;
    // Two chains of Qt's own hash (hardware-assisted where the processor has
    // it: a fraction of a millisecond for a megabyte), seeded apart.
    key.first = 0x5eed'0001;
    key.second = 0x5eed'0002;
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), chunk.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        key.bytes += got;
        key.first = qHashBits(chunk.constData(), size_t(got), key.first);
        // Mixes in the first chain's new value, so this must follow the line above. Both chains
        // also depend on where the pieces are cut.
        key.second = qHashBits(chunk.constData(), size_t(got), key.second ^ key.first);
    }
    return key;
}

QImage PictureMemo::find(const PictureKey &key)
{
    const QMutexLocker lock(&m_mutex);
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == key) {
            // Moves the entry to the front without copying it, so a picture in use is dropped
            // last.
            m_entries.splice(m_entries.begin(), m_entries, it);
            return m_entries.front().second;
        }
    }
    return {};
}

void PictureMemo::remember(const PictureKey &key, const QImage &picture)
{
    const QMutexLocker lock(&m_mutex);
    const qint64 size = picture.sizeInBytes();
    // A picture over the whole budget would push out every other and then itself.
    if (picture.isNull() || size > m_budget)
        return;
    // The same bytes decoded twice (a load that did not wait any longer) are
    // kept once.
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == key) {
            m_held -= it->second.sizeInBytes();
            m_entries.erase(it);
            break;
        }
    }
    m_entries.emplace_front(key, picture);
    m_held += size;
    // Needs no check for an empty list, since the new picture alone fits. With a budget of 12 and
    // 5, 4 and 3 held, adding 4 makes 16; dropping 3 and 4 from the back leaves 9.
    while (m_held > m_budget) {
        m_held -= m_entries.back().second.sizeInBytes();
        m_entries.pop_back();
    }
}

void PictureMemo::clear()
{
    const QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_held = 0;
}

bool PictureMemo::wouldFit(qint64 bytes) const
{
    const QMutexLocker lock(&m_mutex);
    return m_held + bytes <= m_budget;
}

qint64 PictureMemo::heldBytes() const
{
    const QMutexLocker lock(&m_mutex);
    return m_held;
}

qint64 PictureMemo::budget() const
{
    const QMutexLocker lock(&m_mutex);
    return m_budget;
}

void PictureMemo::setBudget(qint64 bytes)
{
    const QMutexLocker lock(&m_mutex);
    m_budget = bytes;
    // The check for an empty list matters for a negative budget, which even zero held bytes
    // exceed.
    while (m_held > m_budget && !m_entries.empty()) {
        m_held -= m_entries.back().second.sizeInBytes();
        m_entries.pop_back();
    }
}

int PictureMemo::count() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_entries.size());
}

bool PictureMemo::claim(const PictureKey &key)
{
    const QMutexLocker lock(&m_mutex);
    if (!m_decoding.contains(key)) {
        m_decoding << key;
        return true;
    }
    // Fixed once, so wake-ups for other keys do not prolong the wait.
    const QDeadlineTimer deadline(m_patience);
    while (m_decoding.contains(key))
        if (!m_released.wait(&m_mutex, deadline))
            return true;
    // The key is not claimed here: the caller must look it up and, if it is absent, claim again.
    return false;
}

void PictureMemo::release(const PictureKey &key)
{
    const QMutexLocker lock(&m_mutex);
    m_decoding.removeOne(key);
    // Waiters for different keys share this condition, so all wake and check their own.
    m_released.wakeAll();
}

} // namespace veltrano
