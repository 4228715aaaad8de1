// The audio of one output file: the chunks' bytes as they are, or the
// library's decode of them as 16-bit PCM, plain or FLAC-compressed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remux/container_file.h"
#include "stream/audio_codec.h"
#include "stream/packet_stream.h"
#include "stream/tag_clock.h"
#include "stream_decoder.h"

namespace tarnel {

enum class AudioMode { Copy, Pcm, Flac };

const char* audioModeName(AudioMode mode);
// The codec the container gets for `codec`'s audio in `mode`.
AVCodecID containerAudioCodec(const AudioCodecInfo& codec, AudioMode mode);

class AudioTrack {
public:
    // With `tags`, audio after a jump in the tags resumes at the tag.
    AudioTrack(ContainerFile& file, const AudioCodecInfo& codec, AudioMode mode, const TagClock* tags);
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    // The packet's chunks, leading ones first.
    void addPacket(const Packet& packet);
    void finish();

    int64_t samples() const { return samples_; }

private:
    void copyChunk(const uint8_t* audio, size_t bytes);
    void addPcm(const int16_t* pcm, size_t samples);
    void encodeSamples(const int16_t* pcm, size_t samples);
    void encode(const AVFrame* frame);
    void write(AVPacket* packet);
    // Presentation time of the next `samples`, which then count as written.
    int64_t place(int64_t samples);

    ContainerFile& file_;
    const AudioCodecInfo& codec_;
    AudioMode mode_;
    const TagClock* tags_;
    int stream_ = -1;
    AVRational timeBase_;
    int64_t samples_ = 0;  // written or handed to the encoder
    int64_t nextTime_ = 0;  // where they end, in samples
    std::unique_ptr<LibraryDecoder> decoder_;
    std::vector<uint8_t> audioPacket_;  // the packet without its video, for the decoder
    AvPointer<AVCodecContext> encoder_;
    AvPointer<AVFrame> frame_;
    AvPointer<AVPacket> packet_;
    std::vector<int16_t> pending_;  // PCM short of a whole encoder frame
};

}  // namespace tarnel
