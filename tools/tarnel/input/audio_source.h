// Audio files for `pack`, cut into the chunks one codec's packets carry.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stream/audio_codec.h"

namespace tarnel {

struct AudioChunks {
    const AudioCodecInfo* codec;
    std::vector<uint8_t> bytes;  // a whole number of chunks
    size_t count() const { return bytes.size() / codec->chunkAudioBytes; }
    const uint8_t* chunk(size_t index) const { return bytes.data() + index * codec->chunkAudioBytes; }
    double chunkSeconds() const { return double(codec->chunkSamples) / codec->sampleRate; }
};

// mulaw: raw G.711 bytes, the last chunk padded with silence. g721: raw
// 32 kbit/s ADPCM in whole 160-byte blocks. mp2: 144-byte Layer II frames
// at 16 kHz, mono, 16 kbit/s. Throws ToolError for audio that does not fit.
AudioChunks readAudioChunks(const std::string& path, const AudioCodecInfo& codec);

}  // namespace tarnel
