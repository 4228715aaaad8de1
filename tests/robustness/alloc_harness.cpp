/*
 * Defines malloc, free and their relatives for the whole process, passing them on to glibc's own
 * entry points while counting calls, tracking live bytes per owner and making chosen calls fail.
 * An allocation goes through allocate(), or realloc's own version of the same steps: the caller's
 * address gives the owner, failThisCall() counts the call and decides, and record() enters a
 * successful block in a table that free() later clears through forget(). One spin lock guards the
 * table, the counters and the failure settings. A sweep calls arm(n), runs the operation, calls
 * disarm(), then reads failed() and failedOwner().
 */
#include "robustness/alloc_harness.h"
#include "robustness/alloc_harness_c.h"

#include <errno.h>
#include <link.h>

#include <atomic>
#include <cstddef>
#include <cstring>

extern "C" {
// Going straight to glibc keeps the harness from re-entering its own malloc while it holds the
// lock.
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace allocHarness {
namespace {

// Live blocks by address: open addressing with linear probing, static so
// that recording a block allocates nothing.
struct Block {
    // A null address marks an empty slot, which ends a probe run.
    void* address;
    // The size asked for, not the block's usable size.
    size_t size;
    Owner owner;
};
constexpr size_t kTableSize = size_t{1} << 20;
Block table[kTableSize];

std::atomic_flag busy = ATOMIC_FLAG_INIT;
// Not recursive: a thread that takes it twice spins forever, so code under it must not reach
// malloc, free or the public functions below.
struct Lock {
    Lock() { while (busy.test_and_set(std::memory_order_acquire)) {} }
    ~Lock() { busy.clear(std::memory_order_release); }
};

// Indexed by the Owner's numeric value, which must therefore stay 0 or 1.
int64_t liveByOwner[2] = {};
int64_t totalLive = 0;
int64_t totalPeak = 0;
int64_t callCount = 0;
int64_t failAtCall = 0;
bool failLaterCalls = false;
bool failureReached = false;
Owner failureOwner = Owner::Tarnel;

uintptr_t xvidcoreBegin = 0;
uintptr_t xvidcoreEnd = 0;

// xvidcore's loaded segments: found before main, and again at each arm()
// while not found yet, for a process that loads it later with dlopen.
int findXvidcore(dl_phdr_info* info, size_t, void*) {
    if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "libxvidcore") == nullptr) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        if (segment.p_type != PT_LOAD) continue;
        const uintptr_t begin = info->dlpi_addr + segment.p_vaddr;
        const uintptr_t end = begin + segment.p_memsz;
        if (xvidcoreBegin == 0 || begin < xvidcoreBegin) xvidcoreBegin = begin;
        if (end > xvidcoreEnd) xvidcoreEnd = end;
    }
    // Nonzero ends dl_iterate_phdr at the first match.
    return 1;
}
const int xvidcoreFound = dl_iterate_phdr(findXvidcore, nullptr);

// Only the immediate caller counts, so memory another library allocates for xvidcore is Tarnel's.
// While the range is still 0 to 0, no address matches and the answer is Tarnel.
Owner ownerOf(const void* caller) {
    const auto address = reinterpret_cast<uintptr_t>(caller);
    return address >= xvidcoreBegin && address < xvidcoreEnd ? Owner::Xvidcore : Owner::Tarnel;
}

size_t slotOf(const void* address) {
    // Drops the low four bits, which are zero in 16-byte aligned blocks. The 64-bit product
    // shifted right by 44 leaves 20 bits, matching the 1 << 20 slots, so the two must change
    // together.
    return (reinterpret_cast<uintptr_t>(address) >> 4) * 0x9E3779B97F4A7C15ull >> 44 & (kTableSize - 1);
}

// The caller holds the lock. The probe stops only at an empty slot, so the table must never fill
// up.
void record(void* address, size_t size, Owner owner) {
    size_t slot = slotOf(address);
    while (table[slot].address != nullptr) slot = (slot + 1) & (kTableSize - 1);
    table[slot] = {address, size, owner};
    liveByOwner[static_cast<int>(owner)] += static_cast<int64_t>(size);
    totalLive += static_cast<int64_t>(size);
    if (totalLive > totalPeak) totalPeak = totalLive;
}

// Removes a block, shifting later entries of its probe run back.
void forget(void* address) {
    size_t slot = slotOf(address);
    while (table[slot].address != address) {
        if (table[slot].address == nullptr) return;  // from before the harness
        slot = (slot + 1) & (kTableSize - 1);
    }
    // The bytes go back to the owner that allocated the block, whoever frees it.
    liveByOwner[static_cast<int>(table[slot].owner)] -= static_cast<int64_t>(table[slot].size);
    totalLive -= static_cast<int64_t>(table[slot].size);
    size_t hole = slot;
    for (size_t next = (hole + 1) & (kTableSize - 1); table[next].address != nullptr;
         next = (next + 1) & (kTableSize - 1)) {
        // Lookups stop at an empty slot, so an entry must stay reachable from its home. With the
        // hole at 5 and an entry at 6, home 5 moves it into the hole, while home 6 leaves it in
        // place. The second form of the test handles a run that wraps past the table's end.
        const size_t home = slotOf(table[next].address);
        // Move the entry into the hole unless its home lies between them.
        const bool homeInRange = hole <= next ? (home > hole && home <= next) : (home > hole || home <= next);
        if (!homeInRange) {
            table[hole] = table[next];
            hole = next;
        }
    }
    table[hole] = {};
}

// Whether this allocation call is to fail.
bool failThisCall(Owner owner) {
    // With failAtCall 3, calls 1 and 2 pass and call 3 fails; call 4 passes after arm(3) but fails
    // after armFrom(3). At 0 the calls are only counted.
    ++callCount;
    if (failAtCall == 0 || callCount < failAtCall) return false;
    if (callCount > failAtCall) return failLaterCalls;
    failureReached = true;
    failureOwner = owner;
    return true;
}

void armFailure(int64_t failAt, bool later) {
    // Done before the lock and the reset, so an allocation during the search neither spins on the
    // lock nor adds to the new count.
    if (xvidcoreBegin == 0) dl_iterate_phdr(findXvidcore, nullptr);
    Lock lock;
    callCount = 0;
    failAtCall = failAt;
    failLaterCalls = later;
    failureReached = false;
}

// The caller's address is a parameter because __builtin_return_address(0) must be evaluated in the
// exported function; here it would point into the harness.
template <typename Allocate>
void* allocate(size_t size, const void* caller, Allocate&& allocateBlock) {
    const Owner owner = ownerOf(caller);
    Lock lock;
    if (failThisCall(owner)) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = allocateBlock();
    if (block != nullptr) record(block, size, owner);
    return block;
}

}  // namespace

int64_t liveBytes(Owner owner) {
    Lock lock;
    return liveByOwner[static_cast<int>(owner)];
}
int64_t totalLiveBytes() {
    Lock lock;
    return totalLive;
}
int64_t totalPeakBytes() {
    Lock lock;
    return totalPeak;
}
void resetPeak() {
    Lock lock;
    // Later peaks are measured from the present level: with 100 bytes live, the peak restarts at
    // 100.
    totalPeak = totalLive;
}
int64_t calls() {
    Lock lock;
    return callCount;
}
void arm(int64_t failAt) { armFailure(failAt, false); }
void armFrom(int64_t failFrom) { armFailure(failFrom, true); }
void disarm() {
    Lock lock;
    // The call count and the failure result survive until the next arm.
    failAtCall = 0;
}
bool failed() {
    Lock lock;
    return failureReached;
}
// Meaningful only while failed() is true, since arming does not reset the owner.
Owner failedOwner() {
    Lock lock;
    return failureOwner;
}

}  // namespace allocHarness

int64_t allocHarnessCalls(void) { return allocHarness::calls(); }
void allocHarnessArm(int64_t failAt) { allocHarness::arm(failAt); }
void allocHarnessArmFrom(int64_t failFrom) { allocHarness::armFrom(failFrom); }
void allocHarnessDisarm(void) { allocHarness::disarm(); }
bool allocHarnessFailed(void) { return allocHarness::failed(); }
bool allocHarnessFailedInXvidcore(void) { return allocHarness::failedOwner() == allocHarness::Owner::Xvidcore; }

using allocHarness::allocate;

extern "C" {

void* malloc(size_t size) {
    return allocate(size, __builtin_return_address(0), [&] { return __libc_malloc(size); });
}

void* calloc(size_t count, size_t size) {
    // A product that would wrap is replaced by SIZE_MAX. It is never recorded, because
    // __libc_calloc gets the original factors and refuses them itself.
    const size_t bytes = size != 0 && count > SIZE_MAX / size ? SIZE_MAX : count * size;
    return allocate(bytes, __builtin_return_address(0), [&] { return __libc_calloc(count, size); });
}

void free(void* block) {
    if (block == nullptr) return;
    {
        // The entry goes before the block does. Otherwise another thread could be given the same
        // address and record it, and this call would remove that new entry.
        allocHarness::Lock lock;
        allocHarness::forget(block);
    }
    __libc_free(block);
}

void* realloc(void* block, size_t size) {
    if (block == nullptr) {
        return allocate(size, __builtin_return_address(0), [&] { return __libc_malloc(size); });
    }
    // Handled before the lock is taken, because free() takes it too. It is not counted as an
    // allocation call.
    if (size == 0) {
        free(block);
        return nullptr;
    }
    const allocHarness::Owner owner = allocHarness::ownerOf(__builtin_return_address(0));
    allocHarness::Lock lock;
    if (allocHarness::failThisCall(owner)) {
        errno = ENOMEM;
        return nullptr;  // the old block stays
    }
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr) {
        // Forget comes first because the block may have grown in place: with moved equal to block,
        // the reverse order would leave two entries for one address. It also keeps the old and new
        // sizes from both counting towards the peak.
        allocHarness::forget(block);
        allocHarness::record(moved, size, owner);
    }
    return moved;
}

void* memalign(size_t alignment, size_t size) {
    return allocate(size, __builtin_return_address(0), [&] { return __libc_memalign(alignment, size); });
}

void* aligned_alloc(size_t alignment, size_t size) {
    return allocate(size, __builtin_return_address(0), [&] { return __libc_memalign(alignment, size); });
}

int posix_memalign(void** result, size_t alignment, size_t size) {
    // Rejects alignments that are too small or not a power of two, such as 24 (24 & 23 is 16),
    // before the call is counted.
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
    void* block =
        allocate(size, __builtin_return_address(0), [&] { return __libc_memalign(alignment, size); });
    // The error is the return value, and *result is left untouched.
    if (block == nullptr) return ENOMEM;
    *result = block;
    return 0;
}

void* valloc(size_t size) {
    return allocate(size, __builtin_return_address(0), [&] { return __libc_memalign(4096, size); });
}

}  // extern "C"
