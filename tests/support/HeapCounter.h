#pragma once
// How much heap the process holds, to show that memory handed over is freed (or not copied).

#include <malloc.h>

#include <cstdint>

namespace TestEngine
{
    /** Bytes the allocator hands out in all arenas, mapped chunks included. */
    inline std::int64_t heapBytesInUse()
    {
        const auto info = mallinfo2();
        return static_cast<std::int64_t> (info.uordblks + info.hblkhd);
    }
}
