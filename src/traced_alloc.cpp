/*
 * Wraps heap calls in tracing: the helpers cut the caller's path to a base name in a stack buffer,
 * and tracedMalloc and traceDelete hand it to a sink with an empty body.
 */
#include "traced_alloc.h"

#include "platform/heap.h"

#include <cstdarg>
#include <cstring>

namespace {

constexpr const char* kMallocFormat = "%8s\taddr=0x%08x\tsize=%08d\tfile=%20s\tline=%08d";
constexpr const char* kDeleteFormat = "%8s\taddr=0x%08x\tfile=%20s\tline=%08d";

}  // namespace

void sourceBaseName(const char* path, char* buffer) {
    const char* separator = std::strrchr(path, '\\');
    // Slashes count only without a backslash: a\b/c.cpp gives b/c.cpp.
    if (separator == nullptr) separator = std::strrchr(path, '/');
    const char* name = separator != nullptr ? separator + 1 : path;
    size_t length = std::strlen(name);
    // Keeps one byte for the terminator: a 300-character name becomes 255 characters and a zero.
    if (length > kSourceBaseNameBytes - 1) length = kSourceBaseNameBytes - 1;
    std::memcpy(buffer, name, length);
    buffer[length] = '\0';
}

void traceSink(TraceKind, const char*, ...) {}

void* tracedMalloc(int32_t size, const char* file, int32_t line) {
    // A negative size would convert to a huge size_t, so it gives null without asking the heap.
    void* block = size >= 0 ? heapAllocate(static_cast<size_t>(size)) : nullptr;
    char baseName[kSourceBaseNameBytes];
    sourceBaseName(file, baseName);
    traceSink(kTraceMalloc, kMallocFormat, "malloc", block, size, baseName, line);
    return block;
}

void tracedFreeBlock(void** variable, const char* file, int32_t) {
    char baseName[kSourceBaseNameBytes];
    sourceBaseName(file, baseName);
    heapRelease(*variable);
    *variable = nullptr;
}

void traceNew(const void*, int32_t, const char* file, int32_t) {
    char baseName[kSourceBaseNameBytes];
    sourceBaseName(file, baseName);
}

void traceDelete(const void* object, const char* file, int32_t line) {
    char baseName[kSourceBaseNameBytes];
    sourceBaseName(file, baseName);
    traceSink(kTraceDelete, kDeleteFormat, "delete", object, baseName, line);
}
