// Windows: the process heap, shared with the host and every other module.
#include <windows.h>

#include "platform/heap.h"

void* heapAllocate(size_t size) { return HeapAlloc(GetProcessHeap(), 0, size); }

// HeapFree accepts null.
void heapRelease(void* block) { HeapFree(GetProcessHeap(), 0, block); }
