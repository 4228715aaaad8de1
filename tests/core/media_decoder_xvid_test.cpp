// The instance's video loop against a scripted stand-in for xvidcore: this
// executable defines xvid_global and xvid_decore itself, so the linker takes
// them instead of the library's. It shows what the real decoder cannot be
// made to do on demand: fail to create, stall, or announce odd sizes.
#include <gtest/gtest.h>
#include <xvid.h>

#include <functional>

#include "media_decoder.h"
#include "support/packets.h"

namespace {

struct DecodeCall {
    int length;
    int csp;
    void* plane;
    int stride;
};

struct FakeXvid {
    int createResult = 0;
    std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> decode;
    std::vector<DecodeCall> calls;
    int destroyed = 0;
};

FakeXvid fake;
int fakeHandle;

}  // namespace

extern "C" int xvid_global(void*, int, void*, void*) { return 0; }

extern "C" int xvid_decore(void* handle, int operation, void* param1, void* param2) {
    switch (operation) {
        case XVID_DEC_CREATE:
            if (fake.createResult < 0) return fake.createResult;
            static_cast<xvid_dec_create_t*>(param1)->handle = &fakeHandle;
            return 0;
        case XVID_DEC_DESTROY:
            EXPECT_EQ(handle, &fakeHandle);
            ++fake.destroyed;
            return 0;
        case XVID_DEC_DECODE: {
            auto* frame = static_cast<xvid_dec_frame_t*>(param1);
            fake.calls.push_back({frame->length, frame->output.csp, frame->output.plane[0], frame->output.stride[0]});
            return fake.decode(frame, static_cast<xvid_dec_stats_t*>(param2));
        }
    }
    return XVID_ERR_FAIL;
}

namespace {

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
        return 8;
    };
}

class VideoLoop : public ::testing::Test {
protected:
    void SetUp() override {
        fake = FakeXvid{};
        fake.decode = always(0, 0);
    }

    std::unique_ptr<CMediaDecoder> create() {
        auto decoder = std::make_unique<CMediaDecoder>();
        EXPECT_EQ(decoder->Init(), 0);
        decoder->SetPictureSize(352, 288);
        return decoder;
    }

    DecodeOutput decode(CMediaDecoder& decoder, size_t videoBytes, std::vector<Bytes> leadingMulaw = {}) {
        PacketPlan plan;
        plan.video.assign(videoBytes, 0x42);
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
    EXPECT_EQ(out.pcmBytes, 320);
    EXPECT_EQ(out.pictureSize, 152064);
    decoder.reset();
    EXPECT_EQ(fake.destroyed, 0);
}

TEST_F(VideoLoop, CallsUntilAPictureOrTheLastThreeBytes) {
    struct Case {
        const char* what;
        size_t videoBytes;
        std::function<int(xvid_dec_frame_t*, xvid_dec_stats_t*)> decode;
        std::vector<int> lengthsPassed;
    };
    const Case cases[] = {
        {"empty payload still makes one call", 0, always(0, 0), {0}},
        {"a picture ends the loop", 100, always(10, XVID_TYPE_PVOP), {100}},
        {"no progress ends the loop", 100, always(0, 0), {100}},
        {"an error ends the loop", 100, always(XVID_ERR_FAIL, 0), {100}},
        {"consumes until 3 or fewer remain", 35, always(10, 0), {35, 25, 15, 5}},
        {"overconsumption is clamped", 20, always(50, 0), {20}},
    };
    for (const Case& c : cases) {
        fake.calls.clear();
        fake.decode = c.decode;
        auto decoder = create();
        decode(*decoder, c.videoBytes);
        std::vector<int> lengths;
        for (const DecodeCall& call : fake.calls) lengths.push_back(call.length);
        EXPECT_EQ(lengths, c.lengthsPassed) << c.what;
    }
}

// Output goes to the picture buffer only while the announced size fits.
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
            EXPECT_EQ(pictureCall.csp, XVID_CSP_I420) << step.width << "x" << step.height;
            EXPECT_EQ(pictureCall.plane, first.picture);
            EXPECT_EQ(pictureCall.stride, 352);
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
