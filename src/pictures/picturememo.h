#pragma once

#include <QImage>
#include <QMutex>
#include <QSize>
#include <QWaitCondition>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <vector>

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

    // The picture decoded before for this key, or a null image; it is then
    // the last to go.
    QImage find(const PictureKey &key);
    // Whether it is held, leaving the order in which pictures go as it is.
    bool contains(const PictureKey &key) const;
    void remember(const PictureKey &key, const QImage &picture);
    void clear();

    // Whether a picture of this many bytes more would be kept without
    // another going.
    bool wouldFit(qint64 bytes) const;
    // What the pictures held and the canvas take.
    qint64 heldBytes() const;
    qint64 budget() const;
    // A smaller budget lets the oldest pictures go at once.
    void setBudget(qint64 bytes);
    int count() const;

    // How long a load waits at most for another thread's decode of the
    // same bytes.
    static constexpr std::chrono::milliseconds defaultPatience{60};
    void setPatience(std::chrono::milliseconds patience) { m_patience = patience; }
    // A decode ahead that has not moved on for this long is starved (a
    // 4000x3000 photograph's decode moves on every 1-2 ms).
    static constexpr std::chrono::milliseconds defaultProgressLook{20};
    void setProgressLook(std::chrono::milliseconds look) { m_progressLook = look; }

    // A decode of a file's bytes under way, as the one who decodes holds it.
    class Claim
    {
    public:
        Claim(const PictureKey &key, bool ahead) : key(key), ahead(ahead) {}
        // Says how far the decode is (0 to 1); false once it is to stop,
        // as a command decodes the same bytes itself.
        bool progress(double done);
        bool abandoned() const { return m_abandoned; }
        // Held by a decode ahead of its command, not by a command.
        bool isAhead() const { return ahead; }

    private:
        friend class PictureMemo;
        const PictureKey key;
        const bool ahead;
        std::atomic<double> m_done = 0;
        std::atomic<bool> m_abandoned = false;
    };

    // One decode of a file's bytes at a time, whichever thread asks. A claim
    // when the caller is to decode them, to be released after; none when
    // another thread was decoding them and is done (find() then has the
    // picture, unless the decode failed).
    //
    // A command (`ahead` false) waits for another command's decode up to the
    // patience. A decode ahead, on a worker of the lowest priority that a
    // busy machine may starve, is waited for only while it is past half way
    // and keeps going; otherwise it is abandoned and the command decodes on
    // a processor of its own, at once.
    std::shared_ptr<Claim> claim(const PictureKey &key, bool ahead = false);
    void release(const std::shared_ptr<Claim> &claim);

    // The canvas: memory for the next picture a command decodes, its pages
    // already touched. Memory new to the process costs a page fault a page
    // when it is first written: 550 of them, 6 ms on this project's
    // machine, for a picture area's 2.3 MB, paid while the command waits.
    // A picture let go for the budget becomes the canvas where nothing else
    // holds it; otherwise one is made once the command that took the last
    // one is on the screen (prepareCanvas). It counts in the budget.
    //
    // The canvas for a picture of this size (Format_RGB32), or a null image
    // where there is none of that size; the memo then keeps no other.
    QImage takeCanvas(QSize size);
    // Whether a canvas of this size is wanted: none is held, and it fits
    // in the budget beside the pictures.
    bool wantsCanvas(QSize size);
    // A canvas made for the size wanted; false (and let go) where it is no
    // longer wanted.
    bool keepCanvas(QImage canvas);
    // Makes the canvas of this size, its pages touched, where one is
    // wanted; takes the time of 2.3 MB's page faults on the calling thread.
    void prepareCanvas(QSize size);
    // Where no room is left for a canvas beside the pictures kept (the last
    // few shown, with decoding ahead off), the oldest picture's memory
    // becomes the canvas, if nothing else holds it: true then. The memo
    // keeps one picture fewer, and the next never-seen picture faults in
    // no memory.
    bool canvasFromOldest(QSize size);
    // Whether a decode of these bytes is claimed now.
    bool decoding(const PictureKey &key) const;

private:
    // The oldest pictures go until the rest fit; called with the lock held.
    void keepWithinBudget();
    // Whether a picture let go can serve as the canvas: of the canvas's
    // size and format, and held by nothing else; called with the lock held.
    bool canBeCanvas(const QImage &picture) const;

    mutable QMutex m_mutex;
    QWaitCondition m_released;
    std::vector<std::shared_ptr<Claim>> m_decoding;
    std::list<std::pair<PictureKey, QImage>> m_entries; // newest first
    qint64 m_budget;
    qint64 m_held = 0; // the pictures and the canvas
    QImage m_canvas;
    QSize m_canvasSize; // the size of the canvas last asked for
    std::chrono::milliseconds m_patience = defaultPatience;
    std::chrono::milliseconds m_progressLook = defaultProgressLook;
};

} // namespace veltrano
