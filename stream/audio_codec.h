// The three audio codecs a packet can carry, with what one chunk holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnel {

struct AudioCodecInfo {
    const char* name;  // as the tool's options spell it
    uint8_t code;      // the header's audioCodec byte
    int sampleRate;
    size_t chunkAudioBytes;  // one chunk as the tool packs it
    int chunkSamples;        // PCM samples such a chunk decodes to
};

// nullptr for codes the library has no decoder for.
const AudioCodecInfo* audioCodecByCode(uint8_t code);
const AudioCodecInfo* audioCodecByName(const std::string& name);

// "mulaw", "g721", "mp2", or "codec N" for the others.
std::string audioCodecLabel(uint8_t code);

// Samples one chunk adds when `audioBytes` of it are audio, as the library
// decodes it: mu-law expands every byte, the others need a whole block.
int samplesInChunk(const AudioCodecInfo& codec, size_t audioBytes);

}  // namespace tarnel
