#pragma once

#include <QByteArray>
#include <QImage>

#include <mutex>
#include <utility>

namespace veltrano
{

// Memory a picture's work let go of, kept for the next work of the kind:
// memory new to the process costs a page fault a page when first written
// (a photograph's 4 MB file, 2 ms), every time, as big blocks go back to the
// system when freed. One piece of each kind is kept, the last one let go, by
// whichever thread let go of it last, and taken by whichever needs one.
template <typename Memory> class SpareMemory
{
public:
    // The piece kept, if `fits` says it will do; otherwise nothing.
    template <typename Fits> Memory take(Fits fits)
    {
        const std::lock_guard lock(m_mutex);
        return fits(m_kept) ? std::exchange(m_kept, Memory()) : Memory();
    }
    void keep(Memory memory)
    {
        const std::lock_guard lock(m_mutex);
        m_kept = std::move(memory);
    }

private:
    std::mutex m_mutex;
    Memory m_kept;
};

// The rows a decode's helper makes.
SpareMemory<QImage> &spareRows();

// What a picture file is read into; nothing larger than this is kept.
SpareMemory<QByteArray> &spareFileBytes();
constexpr qsizetype keptFileBytes = qsizetype{16} * 1024 * 1024;

// Keeps `bytes` if nothing else holds them and they are not of a rare size.
void keepFileBytes(QByteArray &&bytes);

} // namespace veltrano
