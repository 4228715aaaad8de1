// A test fixture for the public interface: the library initialised, every
// instance released after each test.
#pragma once

#include <gtest/gtest.h>

#include "support/packets.h"
#include "tarnel/tarnel.h"

using Samples = std::vector<int16_t>;

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(Initial(), 0); }
    void TearDown() override { Cleanup(); }

    static int32_t create(int32_t width = 352, int32_t height = 288) {
        const int32_t size[2] = {width, height};
        int32_t handle = -1;
        EXPECT_EQ(Create(&handle, size), 0);
        return handle;
    }

    // Decodes one packet and returns its PCM.
    static Samples decodePcm(int32_t handle, const Bytes& packet) {
        DecodeOutput out;
        EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        return Samples(out.pcm, out.pcm + out.pcmBytes / 2);
    }
};
