// The instance's video loop against a scripted stand-in for xvidcore: this
// executable defines xvid_global and xvid_decore itself, so the linker takes
// them instead of the library's. It shows what the real decoder cannot be
// made to do on demand: fail to create, stall, or announce odd sizes.
#include <gtest/gtest.h>
#include <xvid.h>

#include <functional>

#include "media_decoder.h"
#include "support/packets.h"
#include "support/vol_writer.h"

namespace {

struct DecodeCall {
    void* handle;
    uint32_t firstBytes;  // big-endian, 0 for a shorter payload
    int length;
    int csp;
    void* plane;
    int stride;
    void* planes[3];
    int strides[3];
};

// A negative createResult makes creation fail. The decode script must be set before the first
// decode call, since calling an empty std::function throws; SetUp installs a default.
struct FakeXvid {
    int createResult = 0;
    std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> decode;
    std::vector<DecodeCall> calls;
    int destroyed = 0;
    // Each creation hands out the next of these; a destroyed or freed one
    // must never be used again.
    int handles[8] = {};
    // Also selects the next handle, modulo 8. Only the addresses matter, so a test should create
    // no more than eight decoders: a ninth would reuse an address that isGone may already list as
    // freed.
    int created = 0;
    std::vector<void*> gone;
};

FakeXvid fake;

bool isGone(void* handle) {
    for (void* old : fake.gone) {
        if (old == handle) return true;
    }
    return false;
}

}  // namespace

extern "C" int xvid_global(void*, int, void*, void*) { return 0; }

extern "C" int xvid_decore(void* handle, int operation, void* param1, void* param2) {
    switch (operation) {
        case XVID_DEC_CREATE:
            if (fake.createResult < 0) return fake.createResult;
            static_cast<xvid_dec_create_t*>(param1)->handle = &fake.handles[fake.created++ % 8];
            return 0;
        case XVID_DEC_DESTROY:
            EXPECT_FALSE(isGone(handle)) << "destroyed twice";
            fake.gone.push_back(handle);
            ++fake.destroyed;
            return 0;
        case XVID_DEC_DECODE: {
            EXPECT_FALSE(isGone(handle)) << "decode on a freed decoder";
            auto* frame = static_cast<xvid_dec_frame_t*>(param1);
            const auto* bytes = static_cast<const uint8_t*>(frame->bitstream);
            const uint32_t first = frame->length >= 4 ? uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3] : 0;
            const xvid_image_t& out = frame->output;
            fake.calls.push_back({handle, first, frame->length, out.csp, out.plane[0], out.stride[0],
                                  {out.plane[0], out.plane[1], out.plane[2]},
                                  {out.stride[0], out.stride[1], out.stride[2]}});
            const int result = fake.decode(frame, static_cast<xvid_dec_stats_t*>(param2));
            if (result == XVID_ERR_MEMORY) fake.gone.push_back(handle);  // xvidcore frees it itself
            return result;
        }
    }
    return XVID_ERR_FAIL;
}

namespace {

// The same answer for every call. The first value is xvid_decore's return value, so it is either a
// number of consumed bytes or, if negative, an error code. Both are captured by value, so the
// script can outlive this call.
std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> always(int consumed, int type) {
    return [=](xvid_dec_frame_t*, xvid_dec_stats_t* stats) {
        stats->type = type;
        return consumed;
    };
}

std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> announceSize(int width, int height) {
    return [=](xvid_dec_frame_t*, xvid_dec_stats_t* stats) {
        stats->type = XVID_TYPE_VOL;
        stats->data.vol.width = width;
        stats->data.vol.height = height;
        // Reports 8 bytes consumed, so a longer payload leads to a further call after the size is
        // known.
        return 8;
    };
}

class VideoLoop : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeXvid{};
        // Nothing consumed and no picture: the loop stops after one call unless a test installs
        // something else.
        fake.decode = always(0, 0);
    }

    std::unique_ptr<CMediaDecoder> create() {
        auto decoder = std::make_unique<CMediaDecoder>();
        EXPECT_EQ(decoder->Init(), 0);
        // The instance size of 352 x 288 is the limit that the picture and VOL tests measure
        // against.
        decoder->SetPictureSize(352, 288);
        return decoder;
    }

    DecodeOutput decode(CMediaDecoder& decoder, size_t videoBytes, std::vector<Bytes> leadingMulaw = {}) {
        // A run of 0x42 contains no 00 00 01 start code, so the payload cannot be taken for a VOL
        // header and its length alone matters.
        return decodePayload(decoder, Bytes(videoBytes, 0x42), std::move(leadingMulaw));
    }

    DecodeOutput decodePayload(CMediaDecoder& decoder, Bytes video, std::vector<Bytes> leadingMulaw = {}) {
        PacketPlan plan;
        plan.video = std::move(video);
        // Has to be read before the chunks are moved into the plan on the next line. Without
        // chunks the size is 0.
        plan.chunkSize = leadingMulaw.empty() ? 0 : static_cast<uint16_t>(leadingMulaw[0].size());
        plan.leading = std::move(leadingMulaw);
        const Bytes packet = buildPacket(plan);
        DecodeOutput out;
        EXPECT_EQ(decoder.DecodePacket(packet.data(), static_cast<int32_t>(packet.size()), &out), 0);
        return out;
    }
};

}  // namespace

TEST_F(VideoLoop, FailedCreationMeansNoDecodeCallsButAudioStillDecodes) {
    fake.createResult = XVID_ERR_MEMORY;
    auto decoder = create();
    const DecodeOutput out = decode(*decoder, 500, {Bytes(160, 0x80)});
    EXPECT_TRUE(fake.calls.empty());
    // Each of the 160 mu-law bytes becomes one 16-bit sample.
    EXPECT_EQ(out.pcmBytes, 320);
    EXPECT_EQ(out.pictureSize, 152064);
    decoder.reset();
    // No decoder was ever created, so releasing the instance must not try to destroy one.
    EXPECT_EQ(fake.destroyed, 0);
}

// The output's videoRead: where in the payload the decoder stopped.
TEST_F(VideoLoop, CallsUntilAPictureOrTheLastThreeBytes) {
    struct Case {
        const char* what;
        size_t videoBytes;
        std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> decode;
        std::vector<int> lengthsPassed;
        int32_t read;
    };
    const Case cases[] = {
        {"empty payload still makes one call", 0, always(0, 0), {0}, 0},
        {"a picture ends the loop", 100, always(10, XVID_TYPE_PVOP), {100}, 10},
        {"no progress ends the loop", 100, always(0, 0), {100}, 0},
        {"an error ends the loop", 100, always(XVID_ERR_FAIL, 0), {100}, 0},
        {"consumes until 3 or fewer remain", 35, always(10, 0), {35, 25, 15, 5}, 35},
        {"overconsumption is clamped", 20, always(50, 0), {20}, 20},
    };
    for (const Case& c : cases) {
        fake.calls.clear();
        fake.decode = c.decode;
        auto decoder = create();
        const DecodeOutput out = decode(*decoder, c.videoBytes);
        std::vector<int> lengths;
        for (const DecodeCall& call : fake.calls) lengths.push_back(call.length);
        EXPECT_EQ(lengths, c.lengthsPassed) << c.what;
        EXPECT_EQ(out.videoRead, c.read) << c.what;
    }
}

// Output goes to the picture buffer only while the announced size fits,
// each plane where DecodeOutput says it is for the instance's size (so a
// smaller coded picture sits in the top left corner, its colour too).
TEST_F(VideoLoop, PictureIsWrittenOnlyWhileTheCodedSizeFits) {
    auto decoder = create();
    const DecodeOutput first = decode(*decoder, 10);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].csp, XVID_CSP_NULL);  // no size announced yet
    EXPECT_EQ(fake.calls[0].plane, nullptr);

    struct Step {
        int width, height;
        bool output;
    };
    const Step steps[] = {{352, 288, true}, {176, 144, true}, {704, 576, false},
                          {353, 288, false}, {352, 289, false}, {0, 0, false}, {352, 288, true}};
    for (const Step& step : steps) {
        fake.calls.clear();
        int call = 0;
        fake.decode = [&](xvid_dec_frame_t* frame, xvid_dec_stats_t* stats) {
            return call++ == 0 ? announceSize(step.width, step.height)(frame, stats) : always(4, 1)(frame, stats);
        };
        decode(*decoder, 40);
        ASSERT_EQ(fake.calls.size(), 2u);
        const DecodeCall& pictureCall = fake.calls[1];
        if (step.output) {
            EXPECT_EQ(pictureCall.csp, XVID_CSP_PLANAR) << step.width << "x" << step.height;
            const uint8_t* picture = first.picture;
            EXPECT_EQ(pictureCall.planes[0], picture);
            EXPECT_EQ(pictureCall.planes[1], picture + 352 * 288);
            EXPECT_EQ(pictureCall.planes[2], picture + 352 * 288 + 176 * 144);
            EXPECT_EQ(pictureCall.strides[0], 352);
            EXPECT_EQ(pictureCall.strides[1], 176);
            EXPECT_EQ(pictureCall.strides[2], 176);
        } else {
            EXPECT_EQ(pictureCall.csp, XVID_CSP_NULL) << step.width << "x" << step.height;
            EXPECT_EQ(pictureCall.plane, nullptr);
        }
    }
}

TEST_F(VideoLoop, ReleaseDestroysTheVideoDecoder) {
    create().reset();
    EXPECT_EQ(fake.destroyed, 1);
}

// xvidcore frees its own decoder when it runs out of memory: the instance
// must neither use nor destroy that handle, and starts a new decoder at the
// next packet's video, an audio-only packet included.
TEST_F(VideoLoop, OutOfMemoryDropsTheDecoderAndTheNextPacketGetsANewOne) {
    auto decoder = create();
    fake.decode = always(XVID_ERR_MEMORY, 0);
    decode(*decoder, 100);
    ASSERT_EQ(fake.calls.size(), 1u);  // nothing more on the freed handle
    void* freed = fake.calls[0].handle;

    fake.calls.clear();
    fake.decode = always(0, 0);
    // A packet without video still makes one decode call with length 0, and that is enough to
    // bring up the replacement decoder.
    const DecodeOutput audioOnly = decode(*decoder, 0, {Bytes(160, 0x80)});
    EXPECT_EQ(audioOnly.pcmBytes, 320);
    EXPECT_EQ(fake.created, 2);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_NE(fake.calls[0].handle, freed);

    decoder.reset();
    // The freed handle would have made this 2, and the fake would also have reported its
    // destruction.
    EXPECT_EQ(fake.destroyed, 1);  // only the new one
}

// The new decoder knows no stream: no picture goes out until it reports a
// VOL again, even if the old one had.
TEST_F(VideoLoop, ANewDecoderOutputsNothingBeforeItsOwnVol) {
    auto decoder = create();
    // Gives the first decoder a fitting size, so the output would be switched on if that knowledge
    // survived the replacement.
    fake.decode = announceSize(352, 288);
    decode(*decoder, 40);
    fake.decode = always(XVID_ERR_MEMORY, 0);
    decode(*decoder, 40);
    fake.calls.clear();
    // An I-VOP without a VOL before it: the new decoder has announced no size yet, so the call
    // must carry no output plane.
    fake.decode = always(40, XVID_TYPE_IVOP);
    decode(*decoder, 40);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(fake.calls[0].csp, XVID_CSP_NULL);
}

TEST_F(VideoLoop, FailedCreationIsTriedAgainAtTheNextPacket) {
    fake.createResult = XVID_ERR_MEMORY;
    auto decoder = create();
    decode(*decoder, 50);
    EXPECT_TRUE(fake.calls.empty());
    // The same instance must recover by itself, without another Init or SetPictureSize.
    fake.createResult = 0;
    decode(*decoder, 50);
    EXPECT_EQ(fake.calls.size(), 1u);
}

// A VOL larger than the instance never reaches xvidcore, nor what follows
// it; the stream resumes at the next VOL that fits, from that VOL on.
TEST_F(VideoLoop, VideoAfterAVolThatDoesNotFitIsWithheldUntilOneFits) {
    auto decoder = create();
    auto vol = [](int32_t width, int32_t height) {
        VolFields fields;
        fields.width = width;
        fields.height = height;
        return volHeader(fields);
    };
    const Bytes vop = {0x00, 0x00, 0x01, 0xB6, 0x10, 0x20, 0x30, 0x40};
    // The header sits between two VOPs, so a step shows separately what happens to the video
    // before a VOL and what happens from it on.
    auto join = [&](const Bytes& header) {
        Bytes payload = vop;
        payload.insert(payload.end(), header.begin(), header.end());
        payload.insert(payload.end(), vop.begin(), vop.end());
        return payload;
    };
    // Four bytes per call make the fake step through the payload word by word. The 8-byte VOP
    // shows up as 0x000001B6 and 0x10203040, and the next call starts at the VOL's 0x00000120.
    fake.decode = always(4, 0);
    struct Step {
        const char* what;
        Bytes payload;
        std::vector<uint32_t> firstBytesPassed;
    };
    // While video is withheld, even an audio-only packet makes no decode call, unlike the usual
    // single empty one. When a fitting VOL arrives, the VOP in front of it still belongs to the
    // refused stream and is dropped.
    const Step steps[] = {
        {"a fitting VOL", join(vol(352, 288)), {0x000001B6, 0x10203040, 0x00000120}},
        {"8191 x 8191", join(vol(8191, 8191)), {}},
        {"a VOP after it", vop, {}},
        {"an audio-only packet", {}, {}},
        {"4095 x 4095", join(vol(4095, 4095)), {}},
        {"fitting again: from its VOL", join(vol(176, 144)), {0x00000120}},
        {"a VOP of the new stream", vop, {0x000001B6, 0x10203040}},
    };
    for (const Step& step : steps) {
        fake.calls.clear();
        decodePayload(*decoder, step.payload);
        std::vector<uint32_t> firstBytes;
        for (const DecodeCall& call : fake.calls) firstBytes.push_back(call.firstBytes);
        // Only the leading calls are compared, because how many follow depends on the length of
        // the header. Cutting the list to an empty expectation would hide unwanted calls, so the
        // check for emptiness below is needed as well.
        if (firstBytes.size() > step.firstBytesPassed.size()) firstBytes.resize(step.firstBytesPassed.size());
        EXPECT_EQ(firstBytes, step.firstBytesPassed) << step.what;
        EXPECT_EQ(fake.calls.empty(), step.firstBytesPassed.empty()) << step.what;
    }
}
