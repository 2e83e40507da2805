/*
 * Defines the C heap functions, the C++ allocation operators and the read calls under their public
 * names, so calls that bind to these definitions pass through a counter before the real work is
 * done. Heap requests go on to glibc's internal entry points, reads to the kernel. Switching
 * counting off keeps the totals, so a caller resets, counts, switches off and then reads them on
 * the same thread.
 */
#include "AllocationCounter.h"

#include <cstddef>
#include <cstdlib>
#include <new>

extern "C"
{
    // glibc's own allocator under its internal names. Calling malloc from the malloc below would
    // recurse without end.
    void* __libc_malloc (size_t);
    void* __libc_calloc (size_t, size_t);
    void* __libc_realloc (void*, size_t);
    void __libc_free (void*);
    void* __libc_memalign (size_t, size_t);
}

namespace
{
    thread_local bool counting = false;
    thread_local AllocationCounter::Counts counts;

    void countAllocation() noexcept { if (counting) ++counts.allocations; }
    // Freeing null does nothing, so it is not counted.
    void countFree (void* p) noexcept { if (counting && p != nullptr) ++counts.frees; }
}

namespace AllocationCounter
{
    // A plain switch without depth: when an inner Scope ends, counting stops for the outer one
    // too.
    void setCounting (bool on) noexcept { counting = on; }
    Counts get() noexcept { return counts; }
    void reset() noexcept { counts = {}; }
}

extern "C"
{
    void* malloc (size_t size) { countAllocation(); return __libc_malloc (size); }
    void* calloc (size_t n, size_t size) { countAllocation(); return __libc_calloc (n, size); }
    // Counts as one allocation and no free, even when the block moves, shrinks or is released.
    void* realloc (void* p, size_t size) { countAllocation(); return __libc_realloc (p, size); }
    void free (void* p) { countFree (p); __libc_free (p); }
    void* memalign (size_t alignment, size_t size) { countAllocation(); return __libc_memalign (alignment, size); }
    void* aligned_alloc (size_t alignment, size_t size) { countAllocation(); return __libc_memalign (alignment, size); }
    int posix_memalign (void** result, size_t alignment, size_t size)
    {
        // Counted before the attempt, as in the functions above, so a failed request counts too.
        countAllocation();
        *result = __libc_memalign (alignment, size);
        return *result != nullptr ? 0 : 12;
    }
}

// operator new and delete go through malloc and free above, so each is counted once there.
void* operator new (size_t size)
{
    // malloc may return null for zero bytes, which would look like exhaustion here; asking for one
    // byte avoids that.
    if (void* p = malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t size) { return operator new (size); }
void* operator new (size_t size, const std::nothrow_t&) noexcept { return malloc (size == 0 ? 1 : size); }
void* operator new[] (size_t size, const std::nothrow_t&) noexcept { return malloc (size == 0 ? 1 : size); }
void operator delete (void* p) noexcept { free (p); }
void operator delete[] (void* p) noexcept { free (p); }
void operator delete (void* p, size_t) noexcept { free (p); }
void operator delete[] (void* p, size_t) noexcept { free (p); }
void* operator new (size_t size, std::align_val_t alignment)
{
    if (void* p = aligned_alloc ((size_t) alignment, size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
void* operator new[] (size_t size, std::align_val_t alignment) { return operator new (size, alignment); }
// glibc's free also takes memalign blocks, so the alignment is not needed.
void operator delete (void* p, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { free (p); }
void operator delete (void* p, size_t, std::align_val_t) noexcept { free (p); }
void operator delete[] (void* p, size_t, std::align_val_t) noexcept { free (p); }

#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

// Reads go straight to the kernel, so that counting needs no lookup of the real functions.
extern "C"
{
    ssize_t read (int fd, void* buffer, size_t size)
    {
        if (counting) ++counts.reads;
        return syscall (SYS_read, fd, buffer, size);
    }
    // Code built with glibc's fortified headers may call this in place of read; without it those
    // reads would go uncounted.
    ssize_t __read_chk (int fd, void* buffer, size_t size, size_t)
    {
        if (counting) ++counts.reads;
        return syscall (SYS_read, fd, buffer, size);
    }
    ssize_t pread (int fd, void* buffer, size_t size, off_t offset)
    {
        if (counting) ++counts.reads;
        return syscall (SYS_pread64, fd, buffer, size, offset);
    }
    ssize_t pread64 (int fd, void* buffer, size_t size, off64_t offset)
    {
        if (counting) ++counts.reads;
        return syscall (SYS_pread64, fd, buffer, size, offset);
    }
    ssize_t readv (int fd, const struct iovec* vectors, int count)
    {
        if (counting) ++counts.reads;
        return syscall (SYS_readv, fd, vectors, count);
    }
    ssize_t preadv (int fd, const struct iovec* vectors, int count, off_t offset)
    {
        if (counting) ++counts.reads;
        // The kernel takes the offset in two halves; on 64-bit systems the first holds it all,
        // hence the 0.
        return syscall (SYS_preadv, fd, vectors, count, offset, 0);
    }
}
