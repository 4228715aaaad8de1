/*
 * Passes block requests straight to the C runtime's malloc and free.
 */
#include "platform/heap.h"

#include <cstdlib>

void* heapAllocate(size_t size) { return std::malloc(size); }

void heapRelease(void* block) { std::free(block); }
