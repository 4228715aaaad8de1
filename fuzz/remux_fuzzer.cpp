// remux's muxing path: the input, as a packet stream file, remuxed as
// `tarnel remux` does it, into Matroska (the default audio, --check-video),
// MP4 (FLAC, the millisecond tag clock) and QuickTime (PCM), written through
// libavformat into memory. Whatever the stream, remux ends with its files or a
// ToolError/StreamError, and every file it finished opens and demuxes with
// libavformat, with a video or an audio stream or both.
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "remux_file.h"
#include "stream/stream_error.h"
#include "tool_error.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

// libavformat reading one finished file from memory.
struct MemoryReader {
    const std::vector<uint8_t>& bytes;
    size_t position = 0;

    static int read(void* self, uint8_t* data, int size) {
        auto* reader = static_cast<MemoryReader*>(self);
        const size_t count = std::min(size_t(size), reader->bytes.size() - reader->position);
        if (count == 0) return AVERROR_EOF;
        std::memcpy(data, reader->bytes.data() + reader->position, count);
        reader->position += count;
        return int(count);
    }
    static int64_t seek(void* self, int64_t offset, int whence) {
        auto* reader = static_cast<MemoryReader*>(self);
        const int64_t size = int64_t(reader->bytes.size());
        if (whence == AVSEEK_SIZE) return size;
        const int64_t base = whence == SEEK_CUR ? int64_t(reader->position) : whence == SEEK_END ? size : 0;
        if (base + offset < 0 || base + offset > size) return AVERROR(EINVAL);
        reader->position = size_t(base + offset);
        return base + offset;
    }
};

// The file demuxes: its header reads, with a video or an audio stream or both.
void checkReadsBack(const std::vector<uint8_t>& bytes) {
    MemoryReader reader{bytes};
    constexpr int kBufferBytes = 4096;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
    AVIOContext* io = avio_alloc_context(buffer, kBufferBytes, 0, &reader, MemoryReader::read, nullptr,
                                         MemoryReader::seek);
    FUZZ_CHECK(io != nullptr);
    AVFormatContext* context = avformat_alloc_context();
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    FUZZ_CHECK(avformat_open_input(&context, nullptr, nullptr, nullptr) == 0);
    FUZZ_CHECK(context->nb_streams >= 1 && context->nb_streams <= 2);
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(context, packet) >= 0) av_packet_unref(packet);
    av_packet_free(&packet);
    avformat_close_input(&context);
    av_freep(&io->buffer);
    avio_context_free(&io);
}

void remux(const std::string& input, const char* format, const char* audio, const char* tag, bool checkVideo) {
    tarnel::RemuxOptions options;
    options.format = format;
    options.audio = audio;
    options.tag = tag;
    options.checkVideo = checkVideo;
    options.quiet = true;
    std::list<std::vector<uint8_t>> files;  // each container opened; empty unless finished
    try {
        fuzzing::QuietStderr quiet;
        tarnel::remuxInputs({input}, std::string("out.") + format, options,
                          [&](const std::string& path, const AVOutputFormat* container) {
                              files.emplace_back();
                              return std::make_unique<tarnel::ContainerFile>(path, container, files.back());
                          });
    } catch (const tarnel::ToolError&) {
    } catch (const tarnel::StreamError&) {
    }
    for (const std::vector<uint8_t>& file : files)
        if (!file.empty()) checkReadsBack(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    av_log_set_level(AV_LOG_QUIET);
    fuzzing::MemoryFile input(data, size);
    remux(input.path(), "mkv", "", "index", true);
    remux(input.path(), "mp4", "flac", "ms", false);
    remux(input.path(), "mov", "pcm", "index", false);
    return 0;
}
