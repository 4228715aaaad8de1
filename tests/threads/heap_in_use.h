// Bytes the process has allocated and not yet freed, for leak checks that
// compare two moments of one test. Under a sanitizer its allocator counts
// exactly; otherwise glibc's arena statistics, which also hold the freed
// blocks a thread keeps cached, so compare with some slack.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Declared here: gcc does not install the sanitizers' interface headers.
extern "C" size_t __sanitizer_get_current_allocated_bytes();

inline size_t heapBytesInUse() { return __sanitizer_get_current_allocated_bytes(); }
#else
#include <malloc.h>

inline size_t heapBytesInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}
#endif
