// Allocation counting and failure for the executable that links this: it
// defines malloc, calloc, realloc, free and the aligned allocators itself,
// so every allocation of the process comes here, xvidcore's included. Each
// live block is recorded with the code that asked for it: xvidcore, or the
// rest of the process (Tarnel, the C++ runtime and the test).
#pragma once

#include <cstdint>

namespace allocHarness {

enum class Owner { Tarnel, Xvidcore };

// Bytes in blocks allocated by the owner's code and not yet freed.
int64_t liveBytes(Owner owner);
// The same across both owners, and the highest it has been since resetPeak.
int64_t totalLiveBytes();
int64_t totalPeakBytes();
void resetPeak();

// Allocation calls (any owner) since the last arm().
int64_t calls();
// Counts calls from zero and makes the nth one from now fail (1-based);
// 0 makes none fail.
void arm(int64_t failAt);
// The same, but every call after the nth fails as well, as when memory
// stays short.
void armFrom(int64_t failFrom);
// Stops failing; calls() keeps counting.
void disarm();
// Whether the armed call has been reached, and whose it was.
bool failed();
Owner failedOwner();

}  // namespace allocHarness
