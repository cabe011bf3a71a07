#include "sparememory.h"

#include <malloc.h>

namespace veltrano
{

SpareMemory<QImage> &spareRows()
{
    static SpareMemory<QImage> rows;
    return rows;
}

SpareMemory<QByteArray> &spareFileBytes()
{
    static SpareMemory<QByteArray> bytes;
    return bytes;
}

void keepFileBytes(QByteArray &&bytes)
{
    // A decode's helper still reading them may hold them too:
    // the last to let go keeps them.
    if (bytes.isDetached() && bytes.capacity() <= keptFileBytes)
        spareFileBytes().keep(std::move(bytes));
    else
        bytes = QByteArray();
}

void memoryGoesBackWhenFreed()
{
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
}

} // namespace veltrano
