// The exported interface: lifecycle, handles, argument checks and the
// packet checks that every host relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "support/library_test.h"
#include "tarnel/tarnel.h"

namespace {

const int32_t kCif[2] = {352, 288};

// The 0xAB filler lets a test tell three outcomes apart: a record left alone keeps the filler, a
// rejected packet turns it to zeros, and an accepted one puts real values over it.
DecodeOutput filledOutput() {
    DecodeOutput out;
    std::memset(&out, 0xAB, sizeof out);
    return out;
}

// Looks at the raw bytes of the whole record, so the picture and pcm pointers must be cleared
// along with the sizes and the tag.
bool allZero(const DecodeOutput& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    return std::all_of(bytes, bytes + sizeof out, [](uint8_t b) { return b == 0; });
}

}  // namespace

// Runs first in its process: the library starts uninitialised.
TEST(ApiLifecycle, CreateBeforeInitialIsRefusedAndWritesNoHandle) {
    // 77 is no handle the library could give out here, so finding it again shows the refused call
    // wrote nothing.
    int32_t handle = 77;
    EXPECT_EQ(Create(&handle, kCif), kTarnelNotInitialised);
    EXPECT_EQ(handle, 77);
    EXPECT_EQ(Initial(), 0);
    // A repeated Initial also succeeds, and the first handle after it is still 0.
    EXPECT_EQ(Initial(), 0);
    EXPECT_EQ(Create(&handle, kCif), 0);
    EXPECT_EQ(handle, 0);
    Cleanup();
}

using Api = LibraryTest;

TEST_F(Api, HandsOutTheLowestFreeSlotUpToThirtyTwo) {
    for (int32_t expected = 0; expected < kMaxDecoders; ++expected) EXPECT_EQ(create(16, 16), expected);
    int32_t handle = -1;
    const int32_t size[2] = {16, 16};
    // With every slot taken, the next Create fails and must leave the -1 in place.
    EXPECT_EQ(Create(&handle, size), kTarnelError);
    EXPECT_EQ(handle, -1);

    // Slot 5 is now the one gap among the occupied slots, so the next Create has to find it
    // instead of counting on.
    Release(5);
    EXPECT_EQ(Create(&handle, size), 0);
    EXPECT_EQ(handle, 5);

    Cleanup();
    EXPECT_EQ(create(16, 16), 0);  // no new Initial needed
}

// Covers handles just outside both ends of the range, one far outside, and one that was valid
// until its Release. That last one is within range, so a range check alone would not refuse it.
TEST_F(Api, BadHandlesAreRefusedAndLeaveTheOutputAlone) {
    const int32_t live = create();
    Release(live);
    const Bytes packet = buildPacket({});
    for (int32_t handle : {int32_t{-1}, int32_t{kMaxDecoders}, live, int32_t{1000}}) {
        DecodeOutput out = filledOutput();
        // Decode returns an error here, unlike for a malformed packet, where it returns 0 and
        // zeroes the record. The copy taken beforehand proves that no byte changed.
        const DecodeOutput before = out;
        EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), kTarnelError)
            << handle;
        EXPECT_EQ(std::memcmp(&out, &before, sizeof out), 0) << handle;
        EXPECT_EQ(ClearBuf(handle), kTarnelError) << handle;
        Release(handle);  // no effect
    }
    // The second Cleanup finds nothing left to free and must be harmless; the library still hands
    // out slot 0 afterwards.
    Cleanup();
    Cleanup();
    EXPECT_EQ(create(), 0);
}

TEST_F(Api, CreateChecksItsArguments) {
    struct Case {
        int32_t width, height, result;
    };
    // A picture takes width * height * 3 / 2 bytes, so 1280x720 and 960x960 both land exactly on
    // the limit, while 961x960 needs 1,383,840. The huge sizes catch 32-bit arithmetic: 65536 *
    // 65536 would wrap to 0 and 2147483647 squared to 1, and both would then look small enough.
    const Case cases[] = {
        {0, 0, 0},          {1280, 720, 0},     {3, 3, 0},
        {960, 960, 0},      // 1,382,400 bytes exactly
        {961, 960, -1},     {1281, 720, -1},    {-1, 16, -1},
        {16, -1, -1},       {65536, 65536, -1}, {2147483647, 2147483647, -1},
    };
    for (const Case& c : cases) {
        const int32_t size[2] = {c.width, c.height};
        int32_t handle = -7;
        EXPECT_EQ(Create(&handle, size), c.result) << c.width << "x" << c.height;
        // Accepted sizes give their slot back, so the final create() can expect slot 0 and would
        // expose a refused call that kept one.
        if (c.result == 0) {
            Release(handle);
        } else {
            EXPECT_EQ(handle, -7);
        }
    }
    int32_t handle = -7;
    EXPECT_EQ(Create(nullptr, kCif), kTarnelError);
    EXPECT_EQ(Create(&handle, nullptr), kTarnelError);
    EXPECT_EQ(handle, -7);
    EXPECT_EQ(create(), 0);  // nothing was left occupied
}

TEST_F(Api, DecodeWithoutOutputRecordIsRefused) {
    const int32_t handle = create();
    const Bytes packet = buildPacket({});
    EXPECT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), nullptr), kTarnelError);
}

TEST_F(Api, AcceptedPacketFillsTheRecord) {
    struct Case {
        int32_t width, height, pictureSize;
    };
    // The sizes follow width * height * 3 / 2 rounded down: 3x3 gives 27 / 2 = 13. An empty 0x0
    // picture has size 0 but must still come with a non-null picture pointer.
    for (const Case& c : {Case{352, 288, 152064}, Case{3, 3, 13}, Case{0, 0, 0}, Case{1280, 720, 1382400}}) {
        const int32_t handle = create(c.width, c.height);
        PacketPlan plan;
        plan.tag = 0xDEADBEEF;
        const Bytes packet = buildPacket(plan);
        DecodeOutput out = filledOutput();
        ASSERT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        EXPECT_NE(out.picture, nullptr);
        EXPECT_NE(out.pcm, nullptr);
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
        EXPECT_EQ(out.pictureSize, c.pictureSize);
        EXPECT_EQ(out.reserved0, 0);
        EXPECT_EQ(out.videoRead, 0);  // no video in the packet
        EXPECT_EQ(out.pcmBytes, 0);
        EXPECT_EQ(out.tag, 0xDEADBEEFu);
        EXPECT_TRUE(std::all_of(out.reserved, out.reserved + sizeof out.reserved, [](uint8_t b) { return b == 0; }));
        Release(handle);
    }
}

TEST_F(Api, PictureIsBlackBeforeTheFirstDecodedPicture) {
    const int32_t handle = create(352, 288);
    const Bytes packet = buildPacket({});
    DecodeOutput out;
    ASSERT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
    // The first 101,376 bytes are luma at 16, and the remaining 50,688 are chroma at the neutral
    // 128.
    const int32_t luma = 352 * 288;
    EXPECT_TRUE(std::all_of(out.picture, out.picture + luma, [](uint8_t b) { return b == 16; }));
    EXPECT_TRUE(std::all_of(out.picture + luma, out.picture + out.pictureSize, [](uint8_t b) { return b == 128; }));
}

// The header lays out nothing beyond itself here, so only the declared
// length decides.
TEST_F(Api, DeclaredLengthLimits) {
    struct Case {
        int32_t declared, passed;
        bool accepted;
    };
    // A declared length of -1 is accepted; otherwise it may exceed neither the bytes passed nor
    // kMaxPacketLength. The last case passes as many bytes as it declares, so the maximum alone
    // rejects it.
    const Case cases[] = {
        {132, 132, true},
        {-1, 132, true},
        {132, 131, false},
        {kMaxPacketLength, kMaxPacketLength, true},
        {kMaxPacketLength + 1, kMaxPacketLength + 1, false},
    };
    const int32_t handle = create();
    for (const Case& c : cases) {
        PacketPlan plan;
        plan.tag = 9;
        Bytes packet = buildPacket(plan);
        // The buffer is as large as the biggest length passed, so Decode stays within it in every
        // case.
        packet.resize(kMaxPacketLength + 1);
        putLe32(packet, 4, static_cast<uint32_t>(c.declared));
        DecodeOutput out = filledOutput();
        ASSERT_EQ(Decode(handle, packet.data(), c.passed, &out), 0);
        // Decode returns 0 either way, so acceptance has to be read from the record. The non-zero
        // tag guarantees that an accepted one is not all zeros.
        EXPECT_EQ(!allZero(out), c.accepted) << c.declared << " declared, " << c.passed << " passed";
    }
}

// Each malformed layout is rejected like a too-long declared length: an
// all-zero record, and the audio decoder state untouched.
TEST_F(Api, MalformedLayoutsAreRejectedWithoutTouchingState) {
    const Bytes block = readFixture("audio/g721_sine440.g726");
    PacketPlan good;
    good.audioCodec = kAudioCodecG721;
    good.chunkSize = 160;
    good.tag = 5;
    good.leading = {Bytes(block.begin(), block.begin() + 160)};
    const Bytes goodPacket = buildPacket(good);

    struct Case {
        const char* what;
        void (*mangle)(Bytes&);
        // Added to the packet's real size; the first case thereby passes exactly 31 bytes.
        int32_t passedDelta;
    };
    // The intact packet carries one 160-byte leading chunk and no video. Each mangle changes one
    // header field in place, so the packet then promises more than it holds or gives a negative
    // count or length.
    const Case cases[] = {
        {"shorter than its header", [](Bytes&) {}, -static_cast<int32_t>(goodPacket.size()) + 31},
        {"negative leading count", [](Bytes& p) { p[25] = 0x80; }, 0},
        {"negative video length", [](Bytes& p) { putLe32(p, 20, 0xFFFFFFF0u); }, 0},
        {"video beyond the packet", [](Bytes& p) { putLe32(p, 20, 1); }, 0},
        {"chunk beyond the packet", [](Bytes& p) { p[24] = 1; }, 0},
        {"chunks beyond the packet", [](Bytes& p) { p[25] = 2; }, 0},
        {"huge chunk size", [](Bytes& p) { p[26] = 0xFF; p[27] = 0xFF; }, 0},
    };
    for (const Case& c : cases) {
        const int32_t handle = create();
        Bytes bad = goodPacket;
        c.mangle(bad);
        DecodeOutput out = filledOutput();
        ASSERT_EQ(Decode(handle, bad.data(), static_cast<int32_t>(bad.size()) + c.passedDelta, &out), 0) << c.what;
        EXPECT_TRUE(allZero(out)) << c.what;

        // The G.721 predictor must still be at its initial state.
        DecodeOutput afterBad, fresh;
        ASSERT_EQ(Decode(handle, goodPacket.data(), static_cast<int32_t>(goodPacket.size()), &afterBad), 0);
        // Copies the samples out before the library is called again, so the comparison does not
        // depend on how long the pcm pointer stays good.
        const Bytes afterBadPcm(reinterpret_cast<const uint8_t*>(afterBad.pcm),
                                reinterpret_cast<const uint8_t*>(afterBad.pcm) + afterBad.pcmBytes);
        const int32_t other = create();
        ASSERT_EQ(Decode(other, goodPacket.data(), static_cast<int32_t>(goodPacket.size()), &fresh), 0);
        // 160 bytes hold 320 four-bit codes, and each code becomes one 16-bit sample: 640 bytes.
        ASSERT_EQ(afterBad.pcmBytes, 640) << c.what;
        EXPECT_EQ(std::memcmp(afterBadPcm.data(), fresh.pcm, 640), 0) << c.what;
        Release(handle);
        Release(other);
    }
}

// A null packet counts as a bad packet, not a bad call: the result is 0 with a zeroed record even
// though 64 bytes are claimed. A null output record, by contrast, gives kTarnelError.
TEST_F(Api, NullPacketIsRejectedLikeAShortOne) {
    const int32_t handle = create();
    DecodeOutput out = filledOutput();
    ASSERT_EQ(Decode(handle, nullptr, 64, &out), 0);
    EXPECT_TRUE(allZero(out));
}

TEST_F(Api, OversizedVideoLengthIsRejected) {
    const int32_t handle = create();
    PacketPlan plan;
    // One byte over the bitstream limit, with the bytes really supplied, so the rejection does not
    // come from video running past the end of the packet.
    plan.video.assign(kBitstreamBytes + 1, 0);
    plan.overrideDeclaredLength = true;
    plan.declaredLength = -1;  // passes the declared-length check
    const Bytes packet = buildPacket(plan);
    DecodeOutput out = filledOutput();
    ASSERT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
    EXPECT_TRUE(allZero(out));
}

// After ClearBuf the handle stays valid, and the next packet still reports the full 352x288
// picture size.
TEST_F(Api, ClearBufKeepsPictureAndDecoding) {
    const int32_t handle = create();
    EXPECT_EQ(ClearBuf(handle), 0);
    const Bytes packet = buildPacket({});
    DecodeOutput out;
    ASSERT_EQ(Decode(handle, packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
    EXPECT_EQ(out.pictureSize, 152064);
}
