#pragma once

#include <QImage>
#include <QMutex>
#include <QSize>
#include <QWaitCondition>

#include <chrono>
#include <list>
#include <memory>

namespace veltrano
{

// What identifies a decoded picture: the file's bytes (their number and a
// 128-bit hash of them) and the size it was decoded for.
struct PictureKey {
    qint64 bytes = 0;
    quint64 low = 0;
    quint64 high = 0;
    QSize shown;
    bool operator==(const PictureKey &) const = default;
};

// The hash of a file's bytes, taken in pieces as they are read.
class ContentHash
{
public:
    ContentHash();
    ~ContentHash();
    ContentHash(const ContentHash &) = delete;
    ContentHash &operator=(const ContentHash &) = delete;

    void add(QByteArrayView piece);
    PictureKey key(QSize shown) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
    qint64 m_bytes = 0;
};

// The last pictures decoded, by the bytes of their files: a file whose bytes
// are the same as before is read (as every command reads its file) but not
// decoded again. A file that changed in any byte has another key, whatever
// its name, size or time, and is decoded afresh.
//
// Bounded by the memory the pictures take: 12 MiB keeps the last five at the
// design's picture area (2.3 MB each) and the newest one costs nothing, as it
// is the picture on the screen. Safe on any thread: the pictures decoded
// ahead are put there by a worker.
class PictureMemo
{
public:
    static constexpr qint64 defaultBudget = qint64{12} * 1024 * 1024;

    explicit PictureMemo(qint64 budgetBytes = defaultBudget) : m_budget(budgetBytes) {}

    // The key of a file's bytes for a shown size.
    static PictureKey keyOf(const QByteArray &bytes, QSize shown);

    // The picture decoded before for this key, or a null image.
    QImage find(const PictureKey &key);
    void remember(const PictureKey &key, const QImage &picture);
    void clear();

    // Whether a picture of this many bytes more would be kept without
    // another going.
    bool wouldFit(qint64 bytes) const;
    qint64 heldBytes() const;
    qint64 budget() const;
    // A smaller budget lets the oldest pictures go at once.
    void setBudget(qint64 bytes);
    int count() const;

    // How long a load waits for another thread's decode of the same bytes.
    // A worker of the lowest priority that a busy machine starves is not
    // waited for longer: the load then decodes for itself.
    static constexpr std::chrono::milliseconds defaultPatience{60};
    void setPatience(std::chrono::milliseconds patience) { m_patience = patience; }

    // One decode of a file's bytes at a time, whichever thread asks: true
    // when the caller is to decode it, and must call release() after; false
    // when another thread was decoding it, once that one is done (find() then
    // has its picture, unless it failed). True also when the other one has
    // not finished within the patience.
    bool claim(const PictureKey &key);
    void release(const PictureKey &key);

private:
    mutable QMutex m_mutex;
    QWaitCondition m_released;
    QList<PictureKey> m_decoding;
    std::list<std::pair<PictureKey, QImage>> m_entries; // newest first
    qint64 m_budget;
    qint64 m_held = 0;
    std::chrono::milliseconds m_patience = defaultPatience;
};

} // namespace veltrano
