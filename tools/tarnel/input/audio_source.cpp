/*
 * Cuts an audio file into the fixed-size chunks of one codec and refuses files that do not fit it.
 * The constructor counts the chunks and, for codecs other than Layer II, reads the first bytes to
 * compare them with known file formats. Those bytes wait in head_, and next() uses them up before
 * reading on, because the file is read front to back only. next() checks each Layer II frame, or
 * pads a short chunk, and returns a buffer that the following call overwrites.
 */
#include "input/audio_source.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "tool_error.h"

namespace tarnel {
namespace {

constexpr uint8_t kMulawSilence = 0xFF;

// Frame length of an MPEG audio header at `p`, or 0 when it is none.
size_t mpegAudioFrameBytes(const uint8_t* p, size_t available) {
    if (available < 4 || p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) return 0;
    int version = (p[1] >> 3) & 3, layer = (p[1] >> 1) & 3;
    int bitrateIndex = p[2] >> 4, rateIndex = (p[2] >> 2) & 3;
    // Drops the reserved field values, which also keeps both table lookups below in range. A run
    // of 0xFF, which is mu-law silence, passes the sync test but fails here with bit rate index
    // 15.
    if (version == 1 || layer == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3) return 0;
    // Layer II/III bit rates; close enough to find the next header.
    static constexpr int kMpeg1Kbps[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static constexpr int kMpeg2Kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int kMpeg1Rates[] = {44100, 48000, 32000};
    bool mpeg1 = version == 3;
    // MPEG-2 halves the MPEG-1 rates and MPEG-2.5 quarters them: 44100 becomes 22050 or 11025.
    int rate = kMpeg1Rates[rateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    int kbps = mpeg1 ? kMpeg1Kbps[bitrateIndex] : kMpeg2Kbps[bitrateIndex];
    int factor = mpeg1 || layer == 2 ? 144 : 72;
    // The last term is the padding bit. MPEG-1 at 128 kbit/s and 44100 Hz gives 144 * 128000 /
    // 44100 = 417 bytes, or 418 when padded.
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
    // One header could turn up by chance in raw audio, so a second must follow where the first
    // frame ends. The min() keeps the pointer inside the buffer when the frame runs past it.
    if (frame && mpegAudioFrameBytes(bytes.data() + std::min(frame, bytes.size()), bytes.size() - std::min(frame, bytes.size())))
        return std::string("an MPEG audio (mp2/mp3) stream");
    return std::nullopt;
}

// The one Layer II frame the library decodes: MPEG-2, Layer II, 16 kbit/s,
// 16 kHz, no padding, single channel.
std::optional<std::string> layer2FrameProblem(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return "no frame sync";
    // The lowest bit is masked out, so frames with and without a CRC both pass.
    if ((p[1] & 0x0E) != 0x04) return "not an MPEG-2 Layer II frame";
    if ((p[2] & 0xF0) != 0x20) return "bit rate is not 16 kbit/s";
    if ((p[2] & 0x0C) != 0x08) return "sample rate is not 16 kHz";
    if (p[2] & 0x02) return "padded frame (not 144 bytes)";
    if ((p[3] & 0xC0) != 0xC0) return "not single channel";
    return std::nullopt;
}

}  // namespace

AudioChunkReader::AudioChunkReader(const std::string& path, const AudioCodecInfo& codec)
    : file_(path), codec_(codec), chunk_(codec.chunkAudioBytes) {
    const uint64_t bytes = file_.size();
    if (bytes == 0) throw ToolError(path + ": the audio file is empty");
    const size_t chunkBytes = codec.chunkAudioBytes;
    // Rounds up, so a short last chunk counts: 161 bytes in chunks of 160 make 2.
    count_ = size_t((bytes + chunkBytes - 1) / chunkBytes);
    // Real Layer II data would be refused by the MPEG audio test below; next() checks its frames
    // instead, and head_ stays empty.
    if (codec.code == kAudioCodecLayer2) return;

    constexpr size_t kHeadBytes = 4096;  // enough for two MPEG audio frames
    head_.resize(size_t(std::min<uint64_t>(bytes, kHeadBytes)));
    head_.resize(file_.read(head_.data(), head_.size()));
    if (auto container = containerName(head_))
        throw ToolError(path + ": looks like " + *container + ", not raw " + codec.name + " audio");
    if (codec.code == kAudioCodecG721 && bytes % chunkBytes != 0)
        throw ToolError(path + ": " + std::to_string(bytes) +
                        " bytes is not a whole number of 160-byte G.721 blocks (40 ms each)");
}

const uint8_t* AudioChunkReader::next() {
    const size_t chunkBytes = codec_.chunkAudioBytes;
    // With 160-byte chunks and a full 4096-byte head, 25 chunks come from head_ alone; the next
    // takes its last 96 bytes and 64 from the file.
    const size_t fromHead = std::min(head_.size(), chunkBytes);
    std::copy_n(head_.begin(), fromHead, chunk_.begin());
    head_.erase(head_.begin(), head_.begin() + long(fromHead));
    size_t got = fromHead + file_.read(chunk_.data() + fromHead, chunkBytes - fromHead);
    const size_t index = read_++;
    if (codec_.code == kAudioCodecLayer2) {
        std::string where = file_.path() + ": Layer II frame " + std::to_string(index) + " at offset " +
                            std::to_string(index * chunkBytes) + ": ";
        if (got < chunkBytes) throw ToolError(where + "truncated: " + std::to_string(got) + " of 144 bytes");
        if (auto problem = layer2FrameProblem(chunk_.data()))
            throw ToolError(where + *problem + "; mp2 audio must be 144-byte frames, 16 kHz mono 16 kbit/s "
                                               "(ffmpeg -ar 16000 -ac 1 -c:a mp2 -b:a 16k)");
    }
    std::fill(chunk_.begin() + long(got), chunk_.end(), kMulawSilence);  // only the last mu-law chunk is short
    return chunk_.data();
}

}  // namespace tarnel
