// Reading back what tarnel remux writes: libavformat's view of its
// streams, ffmpeg's decode of its pictures and audio, GStreamer's playback.
#pragma once

#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

namespace tarnel_test {

std::string shellWord(const std::string& text);

// Runs a shell command; its standard output, or a failed test.
std::string commandOutput(const std::string& command);

// ffmpeg's decode of the file's pictures, as it decodes the fixtures.
std::vector<std::string> ffmpegPictureMd5s(const std::string& path);
std::string ffmpegAudio(const std::string& path);
void playsToTheEnd(const std::string& path);

struct ContainerPacket {
    int64_t pts, dts, duration;
    bool key;
    std::string data;
};

struct ContainerStream {
    AVCodecID codec;
    AVRational timeBase;
    std::string extradata;
    std::vector<ContainerPacket> packets;

    double seconds(int64_t time) const { return double(time) * av_q2d(timeBase); }
    double end() const {
        double last = 0;
        for (const auto& packet : packets) last = std::max(last, seconds(packet.pts + packet.duration));
        return last;
    }
};

// Video first, then audio, as libavformat reads them back.
std::map<AVMediaType, ContainerStream> readContainer(const std::string& path);

// The same packets with every B-VOP that follows a reference VOP moved into
// the reference's packet, behind it, as libxvid's packed B-frames are stored.
std::string withPackedPairs(const std::string& packed);

// The display times of an ffmpeg framemd5 file, in seconds, in order.
std::vector<double> frameTimes(const std::string& path);

}  // namespace tarnel_test
