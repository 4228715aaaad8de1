// The audio of one output file: the chunks' bytes as they are, or the
// library's decode of them as 16-bit PCM, plain or FLAC-compressed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

    // Places the audio that follows on an export's timeline: `samplesBefore`
    // samples of its input went before it unwritten, and the input's first
    // sample is `startMicros` into the file.
    void beginInput(int64_t samplesBefore, int64_t startMicros);
    // Only audio before `endMicros` of the file (and none before its 0) is
    // written: whole chunks when copied, to the sample when decoded.
    void endAt(int64_t endMicros);
    // The packet's chunks, leading ones first.
    void addPacket(const Packet& packet);
    void finish();

    // Samples written (or handed to the encoder).
    int64_t samples() const { return samples_; }
    // Where the audio stands, in microseconds of the file.
    int64_t reachedMicros() const;

private:
    // Where the next samples go: the file time of the first one kept, how
    // many are left out ahead of it, and how many are kept.
    struct Placement {
        int64_t time;
        int64_t skipped;
        int64_t kept;
    };

    void copyChunk(const uint8_t* audio, size_t bytes);
    void addPcm(const int16_t* pcm, size_t samples);
    void encodeSamples(const int16_t* pcm, size_t samples, int64_t time);
    void encode(const AVFrame* frame);
    void write(AVPacket* packet);
    // QuickTime lays PCM samples end to end whatever their times: a gap
    // before `time` becomes silence there.
    void fillGap(int64_t time);
    // The place of the next `samples` of the input, which then count as read.
    Placement place(int64_t samples);

    ContainerFile& file_;
    const AudioCodecInfo& codec_;
    AudioMode mode_;
    const TagClock* tags_;
    int stream_ = -1;
    AVRational timeBase_;
    int64_t samples_ = 0;   // written or handed to the encoder
    int64_t position_ = 0;  // samples of the input read so far
    int64_t base_ = 0;      // the file time of the input's first sample, in samples
    int64_t end_ = INT64_MAX;  // no audio from here on, in samples of the file
    int64_t nextTime_ = 0;  // where the samples read so far end, in samples of the file
    std::unique_ptr<LibraryDecoder> decoder_;
    std::vector<uint8_t> audioPacket_;  // the packet without its video, for the decoder
    AvPointer<AVCodecContext> encoder_;
    AvPointer<AVFrame> frame_;
    AvPointer<AVPacket> packet_;
    std::vector<int16_t> pending_;  // PCM short of a whole encoder frame
    int64_t pendingTime_ = 0;       // the file time of its first sample
    bool fillsGaps_ = false;
    std::optional<int64_t> writtenEnd_;  // where the samples written so far end, in the file
};

}  // namespace tarnel
