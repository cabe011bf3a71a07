#include "picturememo.h"

#include <QDeadlineTimer>

#include <algorithm>

#include <xxhash.h>

namespace veltrano
{

// XXH3 runs at memory speed (a few tenths of a millisecond for a
// photograph's 4 MB); 128 bits leave no chance of two files' bytes meeting
// by accident.
struct ContentHash::State {
    XXH3_state_t *xxh = XXH3_createState();
    State() = default;
    ~State() { XXH3_freeState(xxh); }
    State(const State &) = delete;
    State &operator=(const State &) = delete;
    State(State &&) = delete;
    State &operator=(State &&) = delete;
};

ContentHash::ContentHash() : m_state(std::make_unique<State>())
{
    if (!m_state->xxh)
        throw std::bad_alloc();
    XXH3_128bits_reset(m_state->xxh);
}

ContentHash::~ContentHash() = default;

void ContentHash::add(QByteArrayView piece)
{
    XXH3_128bits_update(m_state->xxh, piece.data(), size_t(piece.size()));
    m_bytes += piece.size();
}

PictureKey ContentHash::key(QSize shown) const
{
    const XXH128_hash_t hash = XXH3_128bits_digest(m_state->xxh);
    return PictureKey{m_bytes, hash.low64, hash.high64, shown};
}

PictureKey PictureMemo::keyOf(const QByteArray &bytes, QSize shown)
{
    ContentHash hash;
    hash.add(bytes);
    return hash.key(shown);
}

namespace
{
// The entry of a key in the memo's list, or its end.
template <typename Entries> auto entryOf(Entries &entries, const PictureKey &key)
{
    return std::find_if(entries.begin(), entries.end(),
                        [&](const auto &entry) { return entry.first == key; });
}
} // namespace

QImage PictureMemo::find(const PictureKey &key)
{
    const QMutexLocker lock(&m_mutex);
    const auto it = entryOf(m_entries, key);
    if (it == m_entries.end())
        return {};
    m_entries.splice(m_entries.begin(), m_entries, it);
    return m_entries.front().second;
}

bool PictureMemo::contains(const PictureKey &key) const
{
    const QMutexLocker lock(&m_mutex);
    return entryOf(m_entries, key) != m_entries.end();
}

void PictureMemo::remember(const PictureKey &key, const QImage &picture)
{
    const QMutexLocker lock(&m_mutex);
    const qint64 size = picture.sizeInBytes();
    if (picture.isNull() || size > m_budget)
        return;
    // The same bytes decoded twice (a load that did not wait any longer) are
    // kept once.
    if (const auto it = entryOf(m_entries, key); it != m_entries.end()) {
        m_held -= it->second.sizeInBytes();
        m_entries.erase(it);
    }
    m_entries.emplace_front(key, picture);
    m_held += size;
    keepWithinBudget();
}

void PictureMemo::keepWithinBudget()
{
    while (m_held > m_budget && !m_entries.empty()) {
        QImage oldest = std::move(m_entries.back().second);
        m_entries.pop_back();
        // Its memory is the next picture's, where nothing else holds it: it
        // stays counted, and the next oldest goes in its place.
        if (m_canvas.isNull() && canBeCanvas(oldest))
            m_canvas = std::move(oldest);
        else
            m_held -= oldest.sizeInBytes();
    }
    if (m_held > m_budget && !m_canvas.isNull()) {
        m_held -= m_canvas.sizeInBytes();
        m_canvas = QImage();
    }
}

QImage PictureMemo::takeCanvas(QSize size)
{
    const QMutexLocker lock(&m_mutex);
    m_canvasSize = size;
    if (m_canvas.isNull() || m_canvas.size() != size)
        return {};
    m_held -= m_canvas.sizeInBytes();
    return std::exchange(m_canvas, QImage());
}

bool PictureMemo::wantsCanvas(QSize size)
{
    const QMutexLocker lock(&m_mutex);
    if (size != m_canvasSize) {
        m_canvasSize = size;
        if (!m_canvas.isNull()) {
            m_held -= m_canvas.sizeInBytes();
            m_canvas = QImage(); // of a size no longer shown
        }
    }
    return m_canvas.isNull() && m_held + qint64(size.width()) * size.height() * 4 <= m_budget;
}

bool PictureMemo::keepCanvas(QImage canvas)
{
    const QMutexLocker lock(&m_mutex);
    if (!m_canvas.isNull() || canvas.size() != m_canvasSize ||
        m_held + canvas.sizeInBytes() > m_budget)
        return false;
    m_held += canvas.sizeInBytes();
    m_canvas = std::move(canvas);
    return true;
}

void PictureMemo::prepareCanvas(QSize size)
{
    if (!wantsCanvas(size))
        return;
    QImage canvas(size, QImage::Format_RGB32);
    if (canvas.isNull())
        return;
    canvas.fill(Qt::black);
    keepCanvas(std::move(canvas));
}

bool PictureMemo::canvasFromOldest(QSize size)
{
    const QMutexLocker lock(&m_mutex);
    if (!m_canvas.isNull() || size != m_canvasSize || m_entries.empty() ||
        m_held + qint64(size.width()) * size.height() * 4 <= m_budget)
        return false;
    QImage &oldest = m_entries.back().second;
    if (!canBeCanvas(oldest))
        return false;
    // It stays counted, as the canvas.
    m_canvas = std::move(oldest);
    m_entries.pop_back();
    return true;
}

bool PictureMemo::canBeCanvas(const QImage &picture) const
{
    return picture.size() == m_canvasSize && picture.format() == QImage::Format_RGB32 &&
           picture.isDetached();
}

void PictureMemo::clear()
{
    const QMutexLocker lock(&m_mutex);
    m_entries.clear();
    m_canvas = QImage();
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
    keepWithinBudget();
}

int PictureMemo::count() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_entries.size());
}

bool PictureMemo::Claim::progress(double done)
{
    m_done = done;
    return !m_abandoned;
}

std::shared_ptr<PictureMemo::Claim> PictureMemo::claim(const PictureKey &key, bool ahead)
{
    const QMutexLocker lock(&m_mutex);
    auto mine = std::make_shared<Claim>(key, ahead);
    const auto decodingIt = [&] {
        return std::find_if(m_decoding.begin(), m_decoding.end(),
                            [&](const auto &claim) { return claim->key == key; });
    };
    auto it = decodingIt();
    if (it == m_decoding.end()) {
        m_decoding.push_back(mine);
        return mine;
    }
    const std::shared_ptr<Claim> other = *it;
    const auto takeOver = [&] {
        // The other decode goes on without a claim, and its picture is not
        // kept: the one decoded now is.
        if (other->ahead && !ahead) {
            other->m_abandoned = true;
            std::erase(m_decoding, other);
        }
        m_decoding.push_back(mine);
        return mine;
    };
    const bool yields = other->ahead && !ahead;
    if (yields && other->m_done < 0.5)
        return takeOver();
    // The wait is bounded: the window's thread (a command) waits here at
    // most the patience in all (60 ms) for another decode of the same
    // bytes, and for a decode ahead only while it moves on at every look
    // (20 ms); then it takes over and decodes itself.
    const QDeadlineTimer patience(m_patience);
    double seen = other->m_done;
    for (;;) {
        const QDeadlineTimer look = yields ? QDeadlineTimer(m_progressLook) : patience;
        m_released.wait(&m_mutex, look < patience ? look : patience);
        if (decodingIt() == m_decoding.end() || *decodingIt() != other)
            return nullptr;
        if (patience.hasExpired() || (yields && look.hasExpired() && other->m_done <= seen))
            return takeOver();
        seen = other->m_done;
    }
}

bool PictureMemo::decoding(const PictureKey &key) const
{
    const QMutexLocker lock(&m_mutex);
    return std::ranges::any_of(m_decoding, [&](const auto &claim) { return claim->key == key; });
}

void PictureMemo::release(const std::shared_ptr<Claim> &claim)
{
    const QMutexLocker lock(&m_mutex);
    std::erase(m_decoding, claim);
    m_released.wakeAll();
}

} // namespace veltrano
