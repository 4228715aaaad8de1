// A second look at the video for damage inside packets: libavcodec's
// MPEG-4 decoder with its error detection on (bitstream, buffer and
// careful checks). It sees damage the library's decoder reads through
// without stopping early (DecodeOutput.videoRead), at the cost of decoding
// every picture once more; remux runs it on request (--check-video), for
// itself and for decode and info, and so does Python's check. A target of
// its own (tarnel_video_check): only those hosts link FFmpeg's libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace tarnel {

class VideoErrorCheck {
public:
    VideoErrorCheck();  // throws StreamError without libavcodec's MPEG-4 decoder
    ~VideoErrorCheck();
    VideoErrorCheck(const VideoErrorCheck&) = delete;
    VideoErrorCheck& operator=(const VideoErrorCheck&) = delete;

    // One packet's video payload, in file order. Errors before the first
    // payload with an I-VOP are a stream's missing start, not damage: they
    // are not counted (those pictures are left out everywhere).
    void add(size_t packetIndex, const uint8_t* video, size_t size, bool holdsIntra);
    // Drains the decoder; then damaged() is complete.
    void finish();
    // Packets whose video libavcodec found errors in, in order, each once.
    const std::vector<size_t>& damaged() const { return damaged_; }

private:
    void receive();
    void note(size_t packetIndex);

    struct Free {
        void operator()(AVCodecContext* context) const;
        void operator()(AVFrame* frame) const;
        void operator()(AVPacket* packet) const;
    };
    std::unique_ptr<AVCodecContext, Free> context_;
    std::unique_ptr<AVFrame, Free> frame_;
    std::unique_ptr<AVPacket, Free> packet_;
    std::vector<size_t> damaged_;
    std::optional<size_t> firstIntra_;  // packet
};

}  // namespace tarnel
