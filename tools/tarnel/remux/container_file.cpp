/*
 * Writes one libavformat container, either to a temporary file or into a caller's vector. A
 * constructor allocates the muxer context, and metadata and streams are then added to it. The
 * first write(), or finish() when there was none, runs start(), which opens the output and writes
 * the header, so streams and metadata must be in place by then. finish() hands the result over
 * last, after the trailer and the flush have succeeded. A failed libav call that goes through
 * checkAv() surfaces as a ToolError.
 */
#include "remux/container_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "tool_error.h"

namespace tarnel {

std::string avErrorText(const std::string& what, int error) {
    char message[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, message, sizeof message);
    return what + ": " + message;
}

int checkAv(int result, const std::string& what) {
    if (result < 0) throw ToolError(avErrorText(what, result));
    return result;
}

AvPointer<AVPacket> newPacket() {
    AvPointer<AVPacket> packet(av_packet_alloc());
    if (!packet) throw ToolError("out of memory");
    return packet;
}

const AVOutputFormat* containerByName(const std::string& name) {
    if (name == "mkv") return av_guess_format("matroska", nullptr, nullptr);
    if (name == "mp4") return av_guess_format("mp4", nullptr, nullptr);
    if (name == "mov") return av_guess_format("mov", nullptr, nullptr);
    return nullptr;
}

const AVOutputFormat* containerForName(const std::string& path) {
    // extension() keeps its dot, so "clip.mp4" gives ".mp4" and substr(1) leaves "mp4". The names
    // are compared by case: "clip.MP4" finds no container.
    std::string extension = std::filesystem::path(path).extension().string();
    return extension.empty() ? nullptr : containerByName(extension.substr(1));
}

ContainerFile::ContainerFile(const std::string& path, const AVOutputFormat* format) : path_(path) {
    temporary_.emplace(path, false);
    // libavformat opens the file by its name.
    close(temporary_->takeDescriptor());
    allocate(format, temporary_->temporaryPath());
}

ContainerFile::ContainerFile(const std::string& path, const AVOutputFormat* format, std::vector<uint8_t>& memory)
    : path_(path), memory_(&memory) {
    allocate(format, path);
}

void ContainerFile::allocate(const AVOutputFormat* format, const std::string& url) {
    checkAv(avformat_alloc_output_context2(&context_, format, nullptr, url.c_str()), path_);
    // FLAC in MP4 is marked experimental in this libavformat.
    context_->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
}

ContainerFile::~ContainerFile() {
    closeOutput();
    avformat_free_context(context_);
}

void ContainerFile::closeOutput() {
    // pb is null before start() and again after finish(), so the destructor may call this in
    // either state.
    if (!context_ || !context_->pb) return;
    if (!memory_) {
        avio_closep(&context_->pb);
        return;
    }
    // avio_context_free() leaves the buffer alone, so it goes first. It is taken from pb because
    // libavformat may have replaced the one start() allocated.
    av_freep(&context_->pb->buffer);
    avio_context_free(&context_->pb);
}

int ContainerFile::writeToMemory(void* self, uint8_t* data, int size) {
    auto* file = static_cast<ContainerFile*>(self);
    std::vector<uint8_t>& memory = file->written_;
    const size_t end = file->memoryPosition_ + size_t(size);
    // The vector grows only past its end. With 10 bytes written, 3 more at position 4 replace
    // bytes 4 to 6 and the size stays 10. After a seek beyond the end, the gap is filled with
    // zeros.
    if (end > memory.size()) memory.resize(end);
    std::copy_n(data, size, memory.begin() + long(file->memoryPosition_));
    file->memoryPosition_ = end;
    return size;
}

int64_t ContainerFile::seekInMemory(void* self, int64_t offset, int whence) {
    auto* file = static_cast<ContainerFile*>(self);
    const int64_t size = int64_t(file->written_.size());
    // AVSEEK_SIZE asks for the size and must not move the position.
    if (whence == AVSEEK_SIZE) return size;
    const int64_t base = whence == SEEK_CUR ? int64_t(file->memoryPosition_) : whence == SEEK_END ? size : 0;
    if (base + offset < 0) return AVERROR(EINVAL);
    file->memoryPosition_ = size_t(base + offset);
    return base + offset;
}

bool hidesBeforeZero(const AVOutputFormat* format) { return std::string(format->name) != "matroska"; }

bool containerHolds(const AVOutputFormat* format, AVCodecID codec) {
    // libavformat's own query accepts more than its muxers then write
    // (G.726 in Matroska, FLAC in QuickTime), so the audio each one takes is
    // listed here.
    struct Holds {
        const char* format;
        std::initializer_list<AVCodecID> codecs;
    };
    static const Holds kHolds[] = {
        {"matroska", {AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_MP2, AV_CODEC_ID_PCM_S16LE, AV_CODEC_ID_FLAC}},
        {"mp4", {AV_CODEC_ID_MP2, AV_CODEC_ID_FLAC}},
        {"mov", {AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_MP2, AV_CODEC_ID_PCM_S16LE}},
    };
    for (const Holds& holds : kHolds) {
        if (std::string(format->name) == holds.format)
            return std::find(holds.codecs.begin(), holds.codecs.end(), codec) != holds.codecs.end();
    }
    return false;
}

void ContainerFile::setMetadata(const std::string& key, const std::string& value) {
    checkAv(av_dict_set(&context_->metadata, key.c_str(), value.c_str(), 0), path_);
}

int ContainerFile::addStream(const AVCodecParameters& parameters, AVRational timeBase) {
    AVStream* stream = avformat_new_stream(context_, nullptr);
    if (!stream) throw ToolError(path_ + ": out of memory");
    checkAv(avcodec_parameters_copy(stream->codecpar, &parameters), path_);
    // This is a wish: writing the header may change the stream's time base, so write() reads it
    // back from the stream.
    stream->time_base = timeBase;
    return stream->index;
}

void ContainerFile::start() {
    if (memory_) {
        constexpr int kBufferBytes = 4096;
        auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferBytes));
        // The callbacks get `this`, so the object has to stay at its address while the output is
        // open.
        context_->pb = buffer ? avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr, writeToMemory, seekInMemory)
                              : nullptr;
        if (!context_->pb) {
            av_free(buffer);
            throw ToolError(path_ + ": out of memory");
        }
        context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    } else {
        checkAv(avio_open(&context_->pb, temporary_->temporaryPath().c_str(), AVIO_FLAG_WRITE), path_);
    }
    AVDictionary* settings = nullptr;
    if (live_) {
        context_->flags |= AVFMT_FLAG_FLUSH_PACKETS;
        if (std::string(context_->oformat->name) != "matroska")
            av_dict_set(&settings, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
    }
    // The status is checked after the dictionary is freed, since checkAv() may throw and would
    // leak it.
    const int status = avformat_write_header(context_, &settings);
    av_dict_free(&settings);
    checkAv(status, path_);
    started_ = true;
}

void ContainerFile::write(int stream, AVPacket* packet, AVRational timeBase) {
    // The header must be written before the rescaling below, which needs the stream's final time
    // base.
    if (!started_) start();
    packet->stream_index = stream;
    av_packet_rescale_ts(packet, timeBase, context_->streams[stream]->time_base);
    checkAv(av_interleaved_write_frame(context_, packet), path_);
}

void ContainerFile::finish() {
    // An output that got no packets still needs its header before a trailer can be written.
    if (!started_) start();
    checkAv(av_write_trailer(context_), path_);
    // avio_close forgets a write that failed in its last flush.
    avio_flush(context_->pb);
    checkAv(context_->pb->error, path_ + ": write failed");
    if (memory_) {
        // This frees the I/O buffer and leaves written_ intact. The caller's vector is assigned
        // after the checks above, so a failure leaves it untouched.
        closeOutput();
        *memory_ = std::move(written_);
        return;
    }
    checkAv(avio_closep(&context_->pb), path_);
    temporary_->complete();
}

}  // namespace tarnel
