#pragma once

// The heap use of this process, counted by glibc's allocator: the number of blocks allocated and the
// bytes in use. Included by one source file of a test executable only: it puts counting forms of
// malloc, calloc, realloc and free in front of glibc's, so that Qt's containers (which allocate with
// malloc) are counted with everything else. Counts are machine-independent, unlike times: a test can
// bound the work of an operation by them.
//
// Under AddressSanitizer the sanitizer owns the allocator: available() is false and nothing is
// counted.

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define TRELVANE_HEAP_USE_COUNTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRELVANE_HEAP_USE_COUNTS 0
#endif
#endif
#ifndef TRELVANE_HEAP_USE_COUNTS
#define TRELVANE_HEAP_USE_COUNTS 1
#endif

namespace HeapUse {

inline std::atomic<long long> allocations {0};

inline constexpr bool available()
{
    return TRELVANE_HEAP_USE_COUNTS != 0;
}

} // namespace HeapUse

#if TRELVANE_HEAP_USE_COUNTS
#include <malloc.h>

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *block, size_t size);
void __libc_free(void *block);

void *malloc(size_t size)
{
    HeapUse::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    HeapUse::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}

void *realloc(void *block, size_t size)
{
    HeapUse::allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}

void free(void *block)
{
    __libc_free(block);
}
}
#endif

namespace HeapUse {

// The bytes in use on the heap now (small blocks and mapped ones).
inline long long bytesInUse()
{
#if TRELVANE_HEAP_USE_COUNTS
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.uordblks + info.hblkhd);
#else
    return 0;
#endif
}

} // namespace HeapUse
