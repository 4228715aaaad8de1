// Which vector instructions the audio kernels may use. Every kernel has a
// plain version; the others compute exactly the same values, only faster.
#pragma once

#include <cstdint>

enum class SimdLevel : int32_t {
    kPlain = 0,  // portable C++, the reference for the others
    kSse2 = 1,   // every x86-64 CPU and the 32-bit x86 build
    kAvx2 = 2,   // chosen at run time where the CPU has it
};

#if defined(__x86_64__) || defined(__i386__)
#define TARNEL_X86 1
#else
#define TARNEL_X86 0
#endif

// The best level this CPU can run, found once per process.
inline SimdLevel simdLevelAvailable() {
#if TARNEL_X86
    static const SimdLevel level = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return SimdLevel::kAvx2;
        return __builtin_cpu_supports("sse2") ? SimdLevel::kSse2 : SimdLevel::kPlain;
    }();
    return level;
#else
    return SimdLevel::kPlain;
#endif
}
