// Audio files for `pack`, read chunk by chunk as one codec's packets carry
// them, so memory stays flat however long the file is.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "input/input_file.h"
#include "stream/audio_codec.h"

namespace tarnel {

// mulaw: raw G.711 bytes, the last chunk padded with silence. g721: raw
// 32 kbit/s ADPCM in whole 160-byte blocks. mp2: 144-byte Layer II frames
// at 16 kHz, mono, 16 kbit/s. Throws ToolError for audio that does not fit:
// what the file's size and first bytes show at once, a bad Layer II frame
// when it is read.
class AudioChunkReader {
public:
    AudioChunkReader(const std::string& path, const AudioCodecInfo& codec);

    const AudioCodecInfo& codec() const { return codec_; }
    size_t count() const { return count_; }  // chunks in the file
    size_t chunksRead() const { return read_; }
    // The next chunk's codec->chunkAudioBytes bytes; call count() times at most.
    const uint8_t* next();

private:
    InputFile file_;
    const AudioCodecInfo& codec_;
    size_t count_ = 0;
    size_t read_ = 0;
    std::vector<uint8_t> chunk_;
    std::vector<uint8_t> head_;  // the first bytes, read to check what the file is
};

}  // namespace tarnel
