// The process heap that every block of the library comes from.
#pragma once

#include <cstddef>

// A block of size bytes, or null when the heap has no room.
void* heapAllocate(size_t size);
// Releases a block from heapAllocate; null is accepted.
void heapRelease(void* block);
