// Allocation helpers that carry the caller's source file and line into a
// trace record. The trace sink discards every record, so they behave
// exactly like plain allocation and release.
#pragma once

#include <cstddef>
#include <cstdint>

enum TraceKind : int32_t {
    kTraceAll = 0,
    kTraceNew = 1,
    kTraceDelete = 2,
    kTraceMalloc = 3,
    kTraceFree = 4,
};

constexpr size_t kSourceBaseNameBytes = 256;

// A new block of size bytes, or null when the heap has no room (or size < 0).
void* tracedMalloc(int32_t size, const char* file, int32_t line);
// Releases *variable (null accepted) and sets it to null.
void tracedFreeBlock(void** variable, const char* file, int32_t line);
// Call right after creating an object, and right before destroying one.
void traceNew(const void* object, int32_t size, const char* file, int32_t line);
void traceDelete(const void* object, const char* file, int32_t line);
// Receives a record; discards it.
void traceSink(TraceKind kind, const char* format, ...);
// Writes the part of path after its last backslash (after its last slash
// when it has no backslash) into buffer, cut to kSourceBaseNameBytes - 1.
void sourceBaseName(const char* path, char* buffer);

template <typename T>
void tracedFree(T** variable, const char* file, int32_t line) {
    void* block = *variable;
    tracedFreeBlock(&block, file, line);
    *variable = nullptr;
}

#define TRACED_MALLOC(size) tracedMalloc((size), __FILE__, __LINE__)
#define TRACED_FREE(variable) tracedFree(&(variable), __FILE__, __LINE__)
