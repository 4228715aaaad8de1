// Packets of a fixture stream for the robustness tests: one coded picture
// each, with the stream's audio around it.
#pragma once

#include <string>
#include <vector>

#include "support/packets.h"
#include "tarnel/tarnel.h"

struct AudioTrack {
    const char* name;
    uint8_t codec;
    const char* fixture;
    uint16_t chunkBytes;
    bool trailing;  // a chunk behind the video as well as one ahead of it
};

inline const AudioTrack kMulawTrack{"mulaw", kAudioCodecMulaw, "audio/mulaw_8k.ulaw", 160, true};
inline const AudioTrack kLayer2Track{"layer2", kAudioCodecLayer2, "audio/mp2_16k.mp2", 144, false};

// Packets for the first `count` pictures of video/<stream>.m4v.
inline std::vector<Bytes> streamPackets(const std::string& stream, const AudioTrack& track, size_t count) {
    const std::vector<Bytes> pictures = readPictures(stream);
    const Bytes audio = readFixture(track.fixture);
    std::vector<Bytes> packets;
    size_t audioOffset = 0;
    auto nextChunk = [&] {
        const auto begin = audio.begin() + static_cast<ptrdiff_t>(audioOffset);
        audioOffset += track.chunkBytes;
        return Bytes(begin, begin + track.chunkBytes);
    };
    for (size_t i = 0; i < count && i < pictures.size(); ++i) {
        PacketPlan plan;
        plan.tag = static_cast<uint32_t>(i);
        plan.audioCodec = track.codec;
        plan.chunkSize = track.chunkBytes;
        plan.leading.push_back(nextChunk());
        plan.video = pictures[i];
        if (track.trailing) plan.trailing.push_back(nextChunk());
        packets.push_back(buildPacket(plan));
    }
    return packets;
}
