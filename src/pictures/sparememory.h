#pragma once

#include <QByteArray>
#include <QImage>

#include <algorithm>
#include <array>
#include <cstddef>
#include <mutex>
#include <utility>

namespace veltrano
{

// Memory a picture's work let go of, kept for the next work of the kind:
// memory new to the process costs a page fault a page when first written
// (a photograph's 4 MB file, 2 ms), every time, as big blocks go back to the
// system when freed. Two pieces of each kind are kept, the last ones let
// go, so that a command and decoding ahead each find one; whichever thread
// let go of a piece last keeps it, and whichever needs one takes it.
template <typename Memory> class SpareMemory
{
public:
    // A piece kept that `fits` says will do; otherwise nothing.
    template <typename Fits> Memory take(Fits fits)
    {
        const std::lock_guard lock(m_mutex);
        for (Memory &kept : m_kept)
            if (!kept.isNull() && fits(kept))
                return std::exchange(kept, Memory());
        return {};
    }
    void keep(Memory memory)
    {
        const std::lock_guard lock(m_mutex);
        // In a free place, or else in place of each in turn.
        auto *place = std::find_if(m_kept.begin(), m_kept.end(),
                                   [](const Memory &kept) { return kept.isNull(); });
        if (place == m_kept.end()) {
            place = m_kept.begin() + m_older;
            m_older = (m_older + 1) % m_kept.size();
        }
        *place = std::move(memory);
    }

private:
    std::mutex m_mutex;
    std::array<Memory, 2> m_kept;
    std::size_t m_older = 0;
};

// The rows a decode's helper makes.
SpareMemory<QImage> &spareRows();

// What a picture file is read into; nothing larger than this is kept.
SpareMemory<QByteArray> &spareFileBytes();
constexpr qsizetype keptFileBytes = qsizetype{16} * 1024 * 1024;

// Keeps `bytes` if nothing else holds them and they are not of a rare size.
void keepFileBytes(QByteArray &&bytes);

// Pictures take memory by the megabyte and let it go as the show changes.
// Held in the heaps' free lists, what a picture let go stays the program's
// (at its default, glibc keeps such blocks after the first is freed, and a
// thread's heap keeps what was freed in it): 40 MiB more than the pictures
// held, in a show updated while it ran. Blocks of half a megabyte and more
// are given their own mappings and go back to the system when freed; the
// memory a decode writes into is kept ready (the memo's canvas, the spares
// above), so no command waits for its pages. For the whole process: called
// once at its start.
void memoryGoesBackWhenFreed();

} // namespace veltrano
