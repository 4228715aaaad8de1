// The bytes every benchmark row decodes, loaded once from the committed
// fixtures and samples, so Tarnel and each peer read exactly the same input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/packets.h"

// One stream of chunks of a single audio codec, cut as the packets carry it.
struct AudioInput {
    std::vector<Bytes> chunks;
    int32_t samplesPerChunk = 0;
    int64_t bytes() const;
};

// The mu-law fixture in 320-byte chunks, the largest the packets carry.
const AudioInput& mulawInput();
// The G.721 fixture in 160-byte blocks.
const AudioInput& g721Input();
// The Layer II fixture in 144-byte frames.
const AudioInput& layer2Input();

// One coded picture per payload, in stream order.
struct VideoInput {
    std::vector<Bytes> payloads;
    int32_t width = 0;
    int32_t height = 0;
    int64_t bytes() const;
};

const VideoInput& videoCifInput();
const VideoInput& video720pInput();

// A packet stream file, with its pieces taken apart for the peers.
struct PacketStreamInput {
    std::vector<Bytes> packets;
    int32_t width = 0;
    int32_t height = 0;
    uint8_t audioCodec = 0;
    VideoInput video;   // every packet's video payload, empty ones included
    AudioInput audio;   // every chunk's audio bytes, prefix removed
    int64_t bytes() const;
};

// samples/sample_352x288_<name>.tpk for name mulaw, g721 or mp2.
const PacketStreamInput& sampleStreamInput(const std::string& name);
