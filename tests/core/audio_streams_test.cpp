// Real audio streams, made by ffmpeg, decoded through packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/library_test.h"
#include "tarnel/tarnel.h"

namespace {

// Cuts a raw stream into chunks and packs `perPacket` of them into each
// packet, half leading and half trailing a (empty) video payload.
std::vector<Bytes> packetise(const Bytes& stream, uint8_t codec, size_t chunkBytes, size_t perPacket) {
    std::vector<Bytes> packets;
    for (size_t offset = 0; offset + chunkBytes <= stream.size();) {
        PacketPlan plan;
        plan.audioCodec = codec;
        plan.chunkSize = static_cast<uint16_t>(chunkBytes);
        for (size_t i = 0; i < perPacket && offset + chunkBytes <= stream.size(); ++i, offset += chunkBytes) {
            Bytes chunk(stream.begin() + offset, stream.begin() + offset + chunkBytes);
            (i < (perPacket + 1) / 2 ? plan.leading : plan.trailing).push_back(std::move(chunk));
        }
        packets.push_back(buildPacket(plan));
    }
    return packets;
}

class AudioStreams : public LibraryTest {
protected:
    static Samples decodeAll(const std::vector<Bytes>& packets) {
        const int32_t handle = create();
        Samples all;
        for (const Bytes& packet : packets) {
            const Samples part = decodePcm(handle, packet);
            all.insert(all.end(), part.begin(), part.end());
        }
        Release(handle);
        return all;
    }
};

uint64_t checksum(const Samples& samples) {
    return fnv1a64(reinterpret_cast<const uint8_t*>(samples.data()), samples.size() * 2);
}

}  // namespace

TEST_F(AudioStreams, G721StreamsMatchTheirChecksums) {
    struct Case {
        const char* fixture;
        uint64_t fnv1a;
    };
    for (const Case& c : {Case{"audio/g721_sine440.g726", 0x7b84c6df18b7a8a1}, Case{"audio/g721_loud.g726", 0x1bc26b3d284efa3b}}) {
        const Bytes stream = readFixture(c.fixture);
        const Samples pcm = decodeAll(packetise(stream, kAudioCodecG721, 160, 3));
        ASSERT_EQ(pcm.size(), stream.size() * 2) << c.fixture;
        EXPECT_EQ(checksum(pcm), c.fnv1a) << c.fixture;
    }
}

// ffmpeg's G.726 decoder differs from ours by a few units in places, so the
// two are compared by signal-to-noise ratio on a moderate signal (near full
// scale our output wraps at 16 bits where ffmpeg's does not).
TEST_F(AudioStreams, G721AgreesWithFfmpegsDecode) {
    const Bytes stream = readFixture("audio/g721_sine440.g726");
    const Bytes referenceBytes = readFixture("audio/g721_sine440.ref.s16");
    const Samples pcm = decodeAll(packetise(stream, kAudioCodecG721, 160, 2));
    ASSERT_EQ(pcm.size() * 2, referenceBytes.size());
    Samples reference(pcm.size());
    std::memcpy(reference.data(), referenceBytes.data(), referenceBytes.size());
    const double snr = snrDb(reference.data(), pcm.data(), pcm.size());
    RecordProperty("snr_db", std::to_string(snr));
    EXPECT_GE(snr, 30.0);
}

// Each instance keeps its own predictor: two cameras on two instances, fed
// packet by packet in turn, give exactly what each gives alone.
TEST_F(AudioStreams, InterleavedG721StreamsOnTwoInstancesStayApart) {
    const std::vector<Bytes> first = packetise(readFixture("audio/g721_sine440.g726"), kAudioCodecG721, 160, 2);
    const std::vector<Bytes> second = packetise(readFixture("audio/g721_loud.g726"), kAudioCodecG721, 160, 2);
    const Samples firstAlone = decodeAll(first);
    const Samples secondAlone = decodeAll(second);

    const int32_t a = create(), b = create();
    Samples firstShared, secondShared;
    for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
        if (i < first.size()) {
            const Samples part = decodePcm(a, first[i]);
            firstShared.insert(firstShared.end(), part.begin(), part.end());
        }
        if (i == first.size() / 2) Release(create());  // another camera connects mid-stream
        if (i < second.size()) {
            const Samples part = decodePcm(b, second[i]);
            secondShared.insert(secondShared.end(), part.begin(), part.end());
        }
    }
    EXPECT_EQ(firstShared, firstAlone);
    EXPECT_EQ(secondShared, secondAlone);
}

// Layer II: 144-byte frames of 16 kHz mono. ffmpeg's decoder scales by
// 32768 where ours scales by 32767; after that they agree within 2 units.
TEST_F(AudioStreams, Layer2StreamMatchesItsChecksumAndFfmpeg) {
    const Bytes stream = readFixture("audio/mp2_16k.mp2");
    const Bytes referenceBytes = readFixture("audio/mp2_16k.ref.s16");
    const Samples pcm = decodeAll(packetise(stream, kAudioCodecLayer2, 144, 3));
    ASSERT_EQ(pcm.size(), stream.size() / 144 * 1152);
    EXPECT_EQ(checksum(pcm), 0x8E63F0894C1CB482u);

    ASSERT_EQ(pcm.size() * 2, referenceBytes.size());
    Samples reference(pcm.size());
    std::memcpy(reference.data(), referenceBytes.data(), referenceBytes.size());
    double largest = 0;
    for (size_t i = 0; i < pcm.size(); ++i)
        largest = std::max(largest, std::abs(reference[i] * (32767.0 / 32768.0) - pcm[i]));
    RecordProperty("max_difference", std::to_string(largest));
    EXPECT_LE(largest, 2.0);
}
