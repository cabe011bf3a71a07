#include "picturememo.h"

#include <QHash>
#include <QIODevice>

namespace veltrano
{

std::optional<PictureKey> PictureMemo::keyOf(QIODevice &file, QSize shown)
{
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
        key.second = qHashBits(chunk.constData(), size_t(got), key.second ^ key.first);
    }
    return key;
}

QImage PictureMemo::find(const PictureKey &key)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == key) {
            m_entries.splice(m_entries.begin(), m_entries, it);
            return m_entries.front().second;
        }
    }
    return {};
}

void PictureMemo::remember(const PictureKey &key, const QImage &picture)
{
    const qint64 size = picture.sizeInBytes();
    if (picture.isNull() || size > m_budget)
        return;
    m_entries.emplace_front(key, picture);
    m_held += size;
    while (m_held > m_budget) {
        m_held -= m_entries.back().second.sizeInBytes();
        m_entries.pop_back();
    }
}

} // namespace veltrano
