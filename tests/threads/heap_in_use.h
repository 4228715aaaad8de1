// Bytes the process has allocated and not yet freed, for leak checks that
// compare two moments of one test. A sanitizer's allocator counts live
// blocks, but a joined thread's own counts reach its total a little late
// (ThreadSanitizer was seen 96 bytes over after 40 joined threads).
// glibc's arena statistics count, besides live blocks, the headers of arenas
// made for new threads and the blocks a thread keeps cached:
// keepHeapCountsComparable() keeps every thread in one arena. Comparisons
// allow some slack either way: far less than what a leak costs.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNEL_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNEL_SANITIZER_HEAP 1
#endif
#endif

#ifdef TARNEL_SANITIZER_HEAP
// Declared here: gcc does not install the sanitizers' interface headers.
extern "C" size_t __sanitizer_get_current_allocated_bytes();

inline size_t heapBytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
inline void keepHeapCountsComparable() {}
#else
#include <malloc.h>

inline size_t heapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
inline void keepHeapCountsComparable() { mallopt(M_ARENA_MAX, 1); }
#endif

// A leaked instance is megabytes, a leaked Layer II chunk copy per decode
// tens of kilobytes over a race.
constexpr size_t kHeapSlackBytes = 2048;
