// The VOL header reader that guards xvidcore: sizes read from the fixture
// streams and from written headers of every optional shape, agreement with
// xvidcore itself, truncated and unreadable headers, and which payloads the
// admission lets through; start codes at every place and bound.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <iterator>

#include "platform/xvid_api.h"
#include "support/packets.h"
#include "support/vol_writer.h"
#include "video/vol_scanner.h"

namespace {

// A failed search is recorded but does not end the test, since ASSERT needs a void function; the
// caller then goes on with whatever vol holds.
VolHeaderInfo firstVol(const Bytes& payload) {
    VolHeaderInfo vol;
    EXPECT_TRUE(volFindNext(payload.data(), payload.size(), 0, &vol));
    return vol;
}

// The size xvidcore reports for a payload, or 0 x 0 when it reports none.
std::pair<int, int> xvidcoreSize(Bytes payload) {
    const XvidApi* xvid = xvidApi();
    // Width and height stay 0 in the zeroed struct, so xvidcore takes the size from the stream and
    // not from the caller.
    xvid_dec_create_t create{};
    create.version = kXvidApiVersion;
    EXPECT_GE(xvid->decore(nullptr, XVID_DEC_CREATE, &create, nullptr), 0);
    const size_t length = payload.size();
    // xvidcore's bit reader may fetch words beyond the last byte, so zeros follow the payload.
    // length is taken first to keep them out of the loop and the frame length. The payload is a
    // copy, so the caller's bytes stay as they were.
    payload.resize(length + 64, 0);
    std::pair<int, int> size{0, 0};
    size_t position = 0;
    while (position < length) {
        xvid_dec_frame_t frame{};
        frame.version = kXvidApiVersion;
        frame.bitstream = payload.data() + position;
        frame.length = static_cast<int>(length - position);
        // With no output format no picture is written, so the frame needs no buffer.
        frame.output.csp = XVID_CSP_NULL;
        xvid_dec_stats_t stats{};
        stats.version = kXvidApiVersion;
        const int consumed = xvid->decore(create.handle, XVID_DEC_DECODE, &frame, &stats);
        // The loop goes on after a VOL, so with several of them the last size reported is the one
        // returned.
        if (stats.type == XVID_TYPE_VOL) size = {stats.data.vol.width, stats.data.vol.height};
        // Zero would repeat the same position forever, and a negative result is an error.
        if (consumed <= 0) break;
        position += static_cast<size_t>(consumed);
    }
    xvid->decore(create.handle, XVID_DEC_DESTROY, nullptr, nullptr);
    return size;
}

}  // namespace

TEST(VolScanner, ReadsTheSizeOfEveryFixtureStream) {
    struct Case {
        const char* stream;
        int32_t width, height;
    };
    const Case cases[] = {{"mpeg4_352x288", 352, 288},    {"mpeg4_352x288_nob", 352, 288},
                          {"xvid_352x288", 352, 288},     {"xvid_352x288_nob", 352, 288},
                          {"mpeg4_1280x720_nob", 1280, 720}, {"xvid_1280x720", 1280, 720},
                          {"sample_352x288", 352, 288}};
    for (const Case& c : cases) {
        const Bytes stream = readFixture(std::string("video/") + c.stream + ".m4v");
        const VolHeaderInfo vol = firstVol(stream);
        EXPECT_TRUE(vol.readable) << c.stream;
        EXPECT_EQ(vol.width, c.width) << c.stream;
        EXPECT_EQ(vol.height, c.height) << c.stream;
        // offset points at the 00 00 01 prefix, so the fourth byte is the code itself; VOL codes
        // run from 0x20 to 0x2F.
        EXPECT_EQ(stream[vol.offset + 3] & 0xF0, 0x20) << c.stream;
    }
}

// Each optional part before the size moves the size fields; the reader and
// xvidcore must agree on every layout.
TEST(VolScanner, ReadsEveryOptionalLayoutAsXvidcoreDoes) {
    struct Case {
        const char* what;
        VolFields fields;
    };
    auto with = [](auto change) {
        VolFields fields;
        change(fields);
        return fields;
    };
    // At a fixed rate the header also holds a time increment with as many bits as a number below
    // the resolution needs, but at least one: 1 bit for resolutions 1 and 2, 15 for 30000, 16 for
    // 65535. A wrong bit count would shift the size fields behind it.
    const Case cases[] = {
        {"plain", with([](VolFields&) {})},
        {"layer identifier", with([](VolFields& f) { f.layerIdentifier = true; })},
        {"extended aspect ratio", with([](VolFields& f) { f.extendedAspectRatio = true; })},
        {"control parameters", with([](VolFields& f) { f.controlParameters = true; })},
        {"vbv parameters", with([](VolFields& f) { f.controlParameters = f.vbvParameters = true; })},
        {"fixed rate, resolution 1", with([](VolFields& f) { f.fixedVopRate = true, f.timeIncrementResolution = 1; })},
        {"fixed rate, resolution 2", with([](VolFields& f) { f.fixedVopRate = true, f.timeIncrementResolution = 2; })},
        {"fixed rate, resolution 30000",
         with([](VolFields& f) { f.fixedVopRate = true, f.timeIncrementResolution = 30000; })},
        {"fixed rate, resolution 65535",
         with([](VolFields& f) { f.fixedVopRate = true, f.timeIncrementResolution = 65535; })},
        {"start code 2F, odd size", with([](VolFields& f) { f.startCode = 0x2F, f.width = 33, f.height = 17; })},
        {"everything", with([](VolFields& f) {
             f.layerIdentifier = f.extendedAspectRatio = f.controlParameters = f.vbvParameters = true;
             f.fixedVopRate = true, f.timeIncrementResolution = 1001, f.width = 1280, f.height = 720;
         })},
    };
    for (const Case& c : cases) {
        const Bytes header = volHeader(c.fields);
        const VolHeaderInfo vol = firstVol(header);
        ASSERT_TRUE(vol.readable) << c.what;
        EXPECT_EQ(vol.width, c.fields.width) << c.what;
        EXPECT_EQ(vol.height, c.fields.height) << c.what;
        EXPECT_EQ(xvidcoreSize(header), std::make_pair(int{c.fields.width}, int{c.fields.height})) << c.what;
    }
}

TEST(VolScanner, AHeaderCutBeforeTheEndOfItsHeightCannotBeRead) {
    VolFields fields;
    fields.width = 8191;
    fields.height = 8191;
    const Bytes header = volHeader(fields);
    const VolHeaderInfo whole = firstVol(header);
    ASSERT_TRUE(whole.readable);
    // The width has 13 bits, then come a marker bit and 13 bits of height; adding 7 rounds up to
    // whole bytes. If the width began at bit 80, the height would end after 107 bits and need (107
    // + 7) / 8 = 14 bytes.
    const size_t heightEnd = (whole.widthBitOffset + 13 + 1 + 13 + 7) / 8;
    // Four bytes hold just the start code. From that length on the VOL must be found, and readable
    // alone tells whether its size is complete.
    for (size_t length = 4; length <= header.size(); ++length) {
        VolHeaderInfo vol;
        ASSERT_TRUE(volFindNext(header.data(), length, 0, &vol)) << length;
        EXPECT_EQ(vol.readable, length >= heightEnd) << length;
    }
}

TEST(VolScanner, OtherShapesAndAZeroTimeBaseCannotBeRead) {
    // The 2-bit shape field is 0 for a rectangular layer; these are its other three values.
    for (uint32_t shape : {1u, 2u, 3u}) {
        VolFields fields;
        fields.shape = shape;
        EXPECT_FALSE(firstVol(volHeader(fields)).readable) << "shape " << shape;
    }
    VolFields zeroTimeBase;
    zeroTimeBase.timeIncrementResolution = 0;
    EXPECT_FALSE(firstVol(volHeader(zeroTimeBase)).readable);
}

TEST(VolScanner, FindsOnlyVolStartCodesInOrder) {
    // 1F and 30 lie just outside the VOL range of 20 to 2F, and B6 starts a picture. The last 00
    // ends up right before the first header, so that start code follows an extra zero and must be
    // reported at 13, not 12.
    Bytes payload = {0x00, 0x00, 0x01, 0x1F, 0x00, 0x00, 0x01, 0x30, 0x00, 0x00, 0x01, 0xB6, 0x00};
    VolHeaderInfo vol;
    EXPECT_FALSE(volFindNext(payload.data(), payload.size(), 0, &vol));

    VolFields first, second;
    first.width = 176, first.height = 144;
    second.startCode = 0x21, second.width = 640, second.height = 480;
    for (const Bytes& header : {volHeader(first), Bytes{0x00, 0x00, 0x00}, volHeader(second)})
        payload.insert(payload.end(), header.begin(), header.end());
    const size_t firstOffset = 13;
    // The 3 counts the zero bytes put between the two headers.
    const size_t secondOffset = firstOffset + volHeader(first).size() + 3;

    ASSERT_TRUE(volFindNext(payload.data(), payload.size(), 0, &vol));
    EXPECT_EQ(vol.offset, firstOffset);
    EXPECT_EQ(vol.width, 176);
    // Going on from offset + 4 passes the start code just found; from offset itself the same VOL
    // would be found again.
    ASSERT_TRUE(volFindNext(payload.data(), payload.size(), vol.offset + 4, &vol));
    EXPECT_EQ(vol.offset, secondOffset);
    EXPECT_EQ(vol.width, 640);
    EXPECT_EQ(vol.height, 480);
    EXPECT_FALSE(volFindNext(payload.data(), payload.size(), vol.offset + 4, &vol));
    // A start code cut by the payload's end is not one.
    EXPECT_FALSE(volFindNext(payload.data(), secondOffset + 3, firstOffset + 4, &vol));
}

// Every place of a start code against every payload end and search start,
// among 01 bytes that are no start code; each payload is allocated to its
// exact size, so a read past it is one past the heap block.
TEST(VolScanner, FindsAStartCodeOnlyWhollyBetweenTheSearchStartAndTheEnd) {
    constexpr size_t kLength = 12;
    for (size_t place = 0; place + 4 <= kLength; ++place) {
        Bytes whole(kLength, 0x01);
        const uint8_t startCode[] = {0x00, 0x00, 0x01, kVolStartCodeFirst};
        std::copy(std::begin(startCode), std::end(startCode), whole.begin() + static_cast<ptrdiff_t>(place));
        for (size_t size = 0; size <= kLength; ++size) {
            // At size 0 data() may be null, so the search must go by the size alone.
            const Bytes payload(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(size));
            for (size_t from = 0; from <= size; ++from) {
                SCOPED_TRACE(testing::Message() << "place " << place << ", size " << size << ", from " << from);
                VolHeaderInfo vol;
                const bool found = volFindNext(payload.data(), payload.size(), from, &vol);
                // For place 3 this allows from 0 to 3 and sizes 7 to 12. With from 4 the first
                // zero is already behind the search, and at size 6 the code byte is cut off.
                EXPECT_EQ(found, from <= place && place + 4 <= size);
                if (found) {
                    EXPECT_EQ(vol.offset, place);
                }
            }
        }
    }
}

TEST(VolScanner, AdmissionWithholdsVideoFromAVolThatDoesNotFitUntilOneDoes) {
    auto vol = [](int32_t width, int32_t height) {
        VolFields fields;
        fields.width = width;
        fields.height = height;
        return volHeader(fields);
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes joined;
        for (const Bytes& part : parts) joined.insert(joined.end(), part.begin(), part.end());
        return joined;
    };
    // A run of 0x55 cannot form a start code, so the scan finds no VOL in it.
    const Bytes pictureData(40, 0x55);
    // 353 and 289 each miss the 352 x 288 limit by one. cut keeps the start code and four more
    // bytes, so its VOL is found but the size cannot be read, which withholds the video too.
    const Bytes fitting = vol(352, 288), tooWide = vol(353, 288), tooHigh = vol(352, 289), huge = vol(8191, 8191),
                empty = vol(0, 288), cut(fitting.begin(), fitting.begin() + 8);
    struct Step {
        const char* what;
        Bytes payload;
        bool admitted;
        size_t start;
    };
    // The order matters: one admission object runs through the steps and carries its verdict on to
    // payloads without a VOL. Within a payload the last VOL decides, so fitting then huge is
    // withheld, and too high then fitting is admitted. When video resumes after being withheld,
    // start is the offset of the fitting VOL, which leaves out the bytes before it.
    const Step steps[] = {
        {"pictures before any VOL", pictureData, true, 0},
        {"a fitting VOL", join({fitting, pictureData}), true, 0},
        {"too wide", join({tooWide, pictureData}), false, 0},
        {"pictures after it stay withheld", pictureData, false, 0},
        {"too high, then fitting: from the fitting one", join({tooHigh, pictureData, fitting, pictureData}), true,
         tooHigh.size() + pictureData.size()},
        {"fitting, then huge", join({pictureData, fitting, huge}), false, 0},
        {"zero width", join({fitting, empty}), false, 0},
        {"fitting again", join({pictureData, fitting}), true, pictureData.size()},
        {"a cut VOL", join({pictureData, cut}), false, 0},
        {"empty payload while withheld", Bytes{}, false, 0},
        {"smaller than the instance", vol(176, 144), true, 0},
    };
    VolAdmission admission(352, 288);
    for (const Step& step : steps) {
        // No step expects this value, so an admit that left start unset would fail the comparison
        // below.
        size_t start = 12345;
        EXPECT_EQ(admission.admit(step.payload.data(), step.payload.size(), &start), step.admitted) << step.what;
        if (step.admitted) {
            EXPECT_EQ(start, step.start) << step.what;
        }
    }
}
