#include "input/audio_source.h"

#include <tarnel/tarnel.h>

#include <cstring>
#include <optional>

#include "input/read_file.h"
#include "tool_error.h"

namespace tarnel {
namespace {

constexpr uint8_t kMulawSilence = 0xFF;

// Frame length of an MPEG audio header at `p`, or 0 when it is none.
size_t mpegAudioFrameBytes(const uint8_t* p, size_t available) {
    if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    // Layer II/III bit rates; close enough to find the next header.
    static constexpr int kMpeg1Kbps[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static constexpr int kMpeg2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int kMpeg1Rates[] = {44100, 48000, 32000};
    bool mpeg1 = version == 3;
    int rate = kMpeg1Rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    int kbps = mpeg1 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
    int factor = mpeg1 || layer == 2 ? 144 : 72;
    return size_t(factor * kbps * 1000 / rate + ((p[2] >> 1) & 1));
}

// What a file handed as raw audio really is, when its first bytes say so.
std::optional<std::string> containerName(const std::vector<uint8_t>& bytes) {
    struct Magic {
        const char* bytes;
        const char* name;
    };
    static constexpr Magic kMagics[] = {
        {"RIFF", "a WAV (RIFF) file"}, {"ID3", "an MPEG audio file with an ID3 tag"}, {"OggS", "an Ogg file"},
        {"fLaC", "a FLAC file"},       {"FORM", "an AIFF file"},                      {".snd", "a Sun/NeXT .au file"},
    };
    for (const Magic& magic : kMagics)
        if (bytes.size() >= std::strlen(magic.bytes) && std::memcmp(bytes.data(), magic.bytes, std::strlen(magic.bytes)) == 0)
            return std::string(magic.name);
    size_t frame = mpegAudioFrameBytes(bytes.data(), bytes.size());
    if (frame && mpegAudioFrameBytes(bytes.data() + std::min(frame, bytes.size()), bytes.size() - std::min(frame, bytes.size())))
        return std::string("an MPEG audio (mp2/mp3) stream");
    return std::nullopt;
}

// The one Layer II frame the library decodes: MPEG-2, Layer II, 16 kbit/s,
// 16 kHz, no padding, single channel.
std::optional<std::string> layer2FrameProblem(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return "no frame sync";
    if ((p[1] & 0x0E) != 0x04) return "not an MPEG-2 Layer II frame";
    if ((p[2] & 0xF0) != 0x20) return "bit rate is not 16 kbit/s";
    if ((p[2] & 0x0C) != 0x08) return "sample rate is not 16 kHz";
    if (p[2] & 0x02) return "padded frame (not 144 bytes)";
    if ((p[3] & 0xC0) != 0xC0) return "not single channel";
    return std::nullopt;
}

}  // namespace

AudioChunks readAudioChunks(const std::string& path, const AudioCodecInfo& codec) {
    AudioChunks chunks{&codec, readWholeFile(path)};
    std::vector<uint8_t>& bytes = chunks.bytes;
    if (bytes.empty()) throw ToolError(path + ": the audio file is empty");
    const size_t chunkBytes = codec.chunkAudioBytes;

    if (codec.code == kAudioCodecLayer2) {
        for (size_t offset = 0; offset < bytes.size(); offset += chunkBytes) {
            std::string where = path + ": Layer II frame " + std::to_string(offset / chunkBytes) + " at offset " +
                                std::to_string(offset) + ": ";
            if (bytes.size() - offset < chunkBytes)
                throw ToolError(where + "truncated: " + std::to_string(bytes.size() - offset) + " of 144 bytes");
            if (auto problem = layer2FrameProblem(&bytes[offset]))
                throw ToolError(where + *problem + "; mp2 audio must be 144-byte frames, 16 kHz mono 16 kbit/s "
                                                   "(ffmpeg -ar 16000 -ac 1 -c:a mp2 -b:a 16k)");
        }
        return chunks;
    }

    if (auto container = containerName(bytes))
        throw ToolError(path + ": looks like " + *container + ", not raw " + codec.name + " audio");
    size_t partial = bytes.size() % chunkBytes;
    if (codec.code == kAudioCodecG721 && partial != 0)
        throw ToolError(path + ": " + std::to_string(bytes.size()) +
                        " bytes is not a whole number of 160-byte G.721 blocks (40 ms each)");
    if (partial != 0) bytes.resize(bytes.size() + chunkBytes - partial, kMulawSilence);
    return chunks;
}

}  // namespace tarnel
