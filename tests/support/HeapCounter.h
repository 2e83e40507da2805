#pragma once
// How much heap the process holds, to show that memory handed over is freed (or not copied).

#include <malloc.h>

#include <cstdint>

// ThreadSanitizer brings an allocator of its own, which the C library's figures do not see.
#if defined(__has_feature)
 #if __has_feature(thread_sanitizer)
  #include <sanitizer/allocator_interface.h>
  #define VANTOREL_SANITIZER_ALLOCATOR 1
 #endif
#endif

namespace TestEngine
{
    /** Bytes the allocator hands out in all arenas, mapped chunks included. */
    inline std::int64_t heapBytesInUse()
    {
       #if VANTOREL_SANITIZER_ALLOCATOR
        return static_cast<std::int64_t> (__sanitizer_get_current_allocated_bytes());
       #else
        const auto info = mallinfo2();
        return static_cast<std::int64_t> (info.uordblks + info.hblkhd);
       #endif
    }
}
