#pragma once

#include <QImage>
#include <QSize>

#include <list>
#include <optional>

class QIODevice;

namespace veltrano
{

// What identifies a decoded picture: the file's bytes (their number and two
// independent 64-bit hashes of them) and the size it was decoded for.
struct PictureKey {
    qint64 bytes = 0;
    size_t first = 0;
    size_t second = 0;
    QSize shown;
    bool operator==(const PictureKey &) const = default;
};

// The last pictures decoded, by the bytes of their files: a file whose bytes
// are the same as before is read (as every command reads its file) but not
// decoded again. A file that changed in any byte has another key, whatever
// its name, size or time, and is decoded afresh.
//
// Bounded by the memory the pictures take: 12 MiB keeps the last five at the
// design's picture area (2.3 MB each) and the newest one costs nothing, as it
// is the picture on the screen.
class PictureMemo
{
public:
    static constexpr qint64 defaultBudget = qint64{12} * 1024 * 1024;

    explicit PictureMemo(qint64 budgetBytes = defaultBudget) : m_budget(budgetBytes) {}

    // Reads the device from its start to its end; nothing when it cannot be
    // read. The device is left at its end.
    static std::optional<PictureKey> keyOf(QIODevice &file, QSize shown);

    // The picture decoded before for this key, or a null image.
    QImage find(const PictureKey &key);
    void remember(const PictureKey &key, const QImage &picture);

    qint64 heldBytes() const { return m_held; }

private:
    std::list<std::pair<PictureKey, QImage>> m_entries; // newest first
    qint64 m_budget;
    qint64 m_held = 0;
};

} // namespace veltrano
