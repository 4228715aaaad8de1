// Audio tests run once per kernel level, skipped where the CPU lacks it.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "audio/simd_level.h"

class SimdPathTest : public testing::TestWithParam<SimdLevel> {
protected:
    void SetUp() override {
        if (GetParam() > simdLevelAvailable()) GTEST_SKIP() << "this CPU cannot run the kernel";
    }
};

inline std::string simdLevelTestName(const testing::TestParamInfo<SimdLevel>& info) {
    return info.param == SimdLevel::kPlain  ? "Plain"
           : info.param == SimdLevel::kSse2 ? "Sse2"
                                            : "Avx2";
}

// INSTANTIATE_SIMD_PATHS(Suite): the suite at every level.
#define INSTANTIATE_SIMD_PATHS(suite)                                                           \
    INSTANTIATE_TEST_SUITE_P(, suite, testing::Values(SimdLevel::kPlain, SimdLevel::kSse2, SimdLevel::kAvx2), \
                             simdLevelTestName)
