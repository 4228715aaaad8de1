// A second look at the video for damage inside packets: libavcodec's
// MPEG-4 decoder with its error detection on (bitstream, buffer and
// careful checks). It sees damage the library's decoder reads through
// without stopping early (DecodeOutput.videoRead), at the cost of decoding
// every picture once more; remux runs it on request (--check-video).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "remux/container_file.h"

namespace tarnel {

class VideoErrorCheck {
public:
    VideoErrorCheck();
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

    AvPointer<AVCodecContext> context_;
    AvPointer<AVFrame> frame_;
    AvPointer<AVPacket> packet_;
    std::vector<size_t> damaged_;
    std::optional<size_t> firstIntra_;  // packet
};

}  // namespace tarnel
