/*
 * Describes the audio codecs of the packet stream in one constant table, which the lookups walk
 * from the front and the label and sample count build on. Lookups return pointers into that table,
 * so callers never free them and must test for nullptr.
 */
#include "stream/audio_codec.h"

#include <tarnel/tarnel.h>

namespace tarnel {
namespace {

constexpr AudioCodecInfo kCodecs[] = {
    {"mulaw", kAudioCodecMulaw, 8000, 160, 160},
    {"g721", kAudioCodecG721, 8000, kG721ChunkAudioBytes, kG721ChunkSamples},
    {"mp2", kAudioCodecLayer2, 16000, kLayer2ChunkAudioBytes, kLayer2ChunkSamples},
};

}  // namespace

const AudioCodecInfo* audioCodecByCode(uint8_t code) {
    for (const auto& codec : kCodecs)
        if (codec.code == code) return &codec;
    return nullptr;
}

const AudioCodecInfo* audioCodecByName(const std::string& name) {
    for (const auto& codec : kCodecs)
        if (name == codec.name) return &codec;
    return nullptr;
}

std::string audioCodecLabel(uint8_t code) {
    const AudioCodecInfo* codec = audioCodecByCode(code);
    return codec ? codec->name : "codec " + std::to_string(code);
}

int samplesInChunk(const AudioCodecInfo& codec, size_t audioBytes) {
    if (codec.code == kAudioCodecMulaw) return int(audioBytes);
    // Bytes beyond one whole block add nothing, and a short block counts 0.
    return audioBytes >= codec.chunkAudioBytes ? codec.chunkSamples : 0;
}

}  // namespace tarnel
