/*
 * Checks exported media files from the outside by running ffmpeg and GStreamer as shell commands
 * and by demuxing through libavformat. The command helpers go through commandOutput, so a tool
 * that exits with an error fails the running test wherever it was called from. Decoding the
 * pictures also leaves a framemd5 file beside the input, from which frameTimes can then read the
 * display times. Separately, withPackedPairs rewrites a packet file into one with packed B-frames,
 * as input for such exports.
 */
#include "container_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>

#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "tool_runner.h"

namespace tarnel_test {

// Single quotes keep spaces and $ literal to the shell; the text must have no single quote of its
// own.
std::string shellWord(const std::string& text) { return "'" + text + "'"; }

// Runs a shell command; its standard output, or a failed test.
std::string commandOutput(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[65536];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    // The output is read to its end before this, as pclose waits for the command, which could
    // otherwise block on a full pipe.
    int status = pclose(pipe);
    // A failed command is a non-fatal failure: the caller still gets what was printed.
    EXPECT_EQ(status, 0) << command;
    return out;
}

// ffmpeg's decode of the file's pictures, as it decodes the fixtures.
std::vector<std::string> ffmpegPictureMd5s(const std::string& path) {
    std::string md5s = path + ".framemd5";
    // Passthrough neither repeats nor drops pictures to even out the rate, so there is one MD5 for
    // each decoded picture, even across a gap.
    commandOutput("ffmpeg -v error -y -flags +bitexact -idct xvid -i " + shellWord(path) +
                  " -map 0:v -fps_mode passthrough -f framemd5 " + shellWord(md5s));
    return frameMd5s(md5s);
}

std::string ffmpegAudio(const std::string& path) {
    return commandOutput("ffmpeg -v error -i " + shellWord(path) + " -map 0:a -f s16le -");
}

void playsToTheEnd(const std::string& path) {
    commandOutput("gst-launch-1.0 -q playbin uri=file://" + shellWord(path) +
                  " video-sink=fakesink audio-sink=fakesink");
}

// Video first, then audio, as libavformat reads them back.
std::map<AVMediaType, ContainerStream> readContainer(const std::string& path) {
    AVFormatContext* context = nullptr;
    if (avformat_open_input(&context, path.c_str(), nullptr, nullptr) < 0) {
        ADD_FAILURE() << "libavformat cannot open " << path;
        return {};
    }
    avformat_find_stream_info(context, nullptr);
    std::map<AVMediaType, ContainerStream> streams;
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* parameters = context->streams[i]->codecpar;
        // Keyed by media type, so the file should have at most one stream of a type: a second
        // would replace this entry.
        streams[parameters->codec_type] = {
            parameters->codec_id,
            context->streams[i]->time_base,
            std::string(reinterpret_cast<const char*>(parameters->extradata), size_t(parameters->extradata_size)),
            {}};
    }
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) {
        AVMediaType type = context->streams[packet->stream_index]->codecpar->codec_type;
        // Times stay in ticks of the stream's time base. The data is copied, as the unref below
        // gives up the packet's buffer.
        streams[type].packets.push_back({packet->pts, packet->dts, packet->duration,
                                         (packet->flags & AV_PKT_FLAG_KEY) != 0,
                                         std::string(reinterpret_cast<const char*>(packet->data), size_t(packet->size))});
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    avformat_close_input(&context);
    return streams;
}

// The display times of an ffmpeg framemd5 file, in seconds, in order.
std::vector<double> frameTimes(const std::string& path) {
    std::vector<double> times;
    double tick = 0;
    for (const auto& line : readLines(path)) {
        int num = 0, den = 0;
        // The header's time base turns pts into seconds: with 1/25, a row with pts 32 is at 1.28
        // s. It has to come before the rows.
        if (std::sscanf(line.c_str(), "#tb 0: %d/%d", &num, &den) == 2) tick = double(num) / den;
        long long stream = 0, dts = 0, pts = 0;
        if (line[0] != '#' && std::sscanf(line.c_str(), "%lld, %lld, %lld", &stream, &dts, &pts) == 3)
            times.push_back(double(pts) * tick);
    }
    return times;
}

// The same packets with every B-VOP that follows a reference VOP moved into
// the reference's packet, behind it, as libxvid's packed B-frames are stored
// one encoder output per packet; their audio keeps its order.
std::string withPackedPairs(const std::string& packed) {
    std::string out = packed + ".pairs.tpk";
    tarnel::PacketReader reader(packed);
    std::vector<tarnel::Packet> packets;
    tarnel::Packet packet;
    while (reader.next(packet)) packets.push_back(packet);
    std::optional<tarnel::m4v::VolHeader> vol;
    // Carries the last VOL header from one packet to the next, so packets have to be scanned in
    // file order.
    auto firstVop = [&](const tarnel::Packet& p) -> std::optional<tarnel::m4v::VopType> {
        auto scan = tarnel::m4v::scanPayload(p.video(), size_t(p.header.videoLength), vol);
        if (scan.vol) vol = scan.vol;
        if (scan.vops.empty()) return std::nullopt;
        return scan.vops.front().type;
    };
    std::string bytes;
    size_t pairs = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        tarnel::Packet& first = packets[i];
        auto type = firstVop(first);
        // I0 P3 B1 B2 becomes I0, P3 with B1, B2: I0 is not followed by a B-VOP, and B2 is not a
        // reference.
        bool pair = type && *type != tarnel::m4v::VopType::B && *type != tarnel::m4v::VopType::NotCoded &&
                    i + 1 < packets.size() && firstVop(packets[i + 1]) == tarnel::m4v::VopType::B;
        if (!pair) {
            bytes.append(first.bytes.begin(), first.bytes.end());
            continue;
        }
        tarnel::Packet& second = packets[++i];
        ++pairs;
        auto videoEnd = [](tarnel::Packet& p) { return p.bytes.begin() + p.header.videoOffset() + p.header.videoLength; };
        // The new order is the first packet's header, leading audio and video, the second's video,
        // then the first's trailing audio and both of the second's audio parts. The videos must
        // touch, as the header describes one video span.
        std::vector<uint8_t> merged(first.bytes.begin(), videoEnd(first));
        merged.insert(merged.end(), second.video(), second.video() + second.header.videoLength);
        merged.insert(merged.end(), videoEnd(first), first.bytes.end());
        merged.insert(merged.end(), second.bytes.begin() + kPacketHeaderBytes,
                      second.bytes.begin() + second.header.videoOffset());
        merged.insert(merged.end(), videoEnd(second), second.bytes.end());
        tarnel::PacketHeader header = first.header;
        header.length = int32_t(merged.size());
        header.videoLength += second.header.videoLength;
        // The second packet's leading chunks now lie behind the video too: two packets with one
        // chunk on either side give 1 leading and 3 trailing.
        header.trailingChunks = uint8_t(header.trailingChunks + second.header.leadingChunks + second.header.trailingChunks);
        if (!header.chunkSize) header.chunkSize = second.header.chunkSize;
        tarnel::writePacketHeader(header, merged.data());
        bytes.append(merged.begin(), merged.end());
    }
    // Without this, a fixture that has no such pair would pass through unchanged and its tests
    // would prove nothing about packing.
    EXPECT_GT(pairs, 0u);
    writeFile(out, bytes);
    return out;
}

}  // namespace tarnel_test
