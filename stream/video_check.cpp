/*
 * Runs the video through libavcodec's MPEG-4 decoder and collects the packets in which it finds
 * errors. Each payload goes in with its packet index as pts, so a frame that comes out later still
 * names its packet; refused data and flagged frames both end up in note. The log callback holds
 * for the whole process and drops only messages of the context that silenced points to.
 */
#include "stream/video_check.h"

#include <algorithm>
#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "stream/stream_error.h"

namespace tarnel {
namespace {

// The check's own decoder: its messages ("ac-tex damaged at 6 2") are what
// damaged() sums up, so they are not printed.
const AVCodecContext* silenced = nullptr;

void check(int result, const char* what) {
    if (result >= 0) return;
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(result, text, sizeof text);
    throw StreamError(std::string(what) + ": " + text);
}

void logUnlessSilenced(void* object, int level, const char* format, va_list arguments) {
    if (object && object == silenced) return;
    av_log_default_callback(object, level, format, arguments);
}

}  // namespace

// FFmpeg's free functions null the pointer they are given the address of; here that is just the
// parameter's copy.
void VideoErrorCheck::Free::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
void VideoErrorCheck::Free::operator()(AVFrame* frame) const { av_frame_free(&frame); }
void VideoErrorCheck::Free::operator()(AVPacket* packet) const { av_packet_free(&packet); }

VideoErrorCheck::~VideoErrorCheck() {
    // Left set, the pointer could match a later context at the same address and mute that one.
    if (silenced == context_.get()) silenced = nullptr;
}

VideoErrorCheck::VideoErrorCheck() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
    if (!codec) throw StreamError("libavcodec has no MPEG-4 decoder to check the video with");
    context_.reset(avcodec_alloc_context3(codec));
    frame_.reset(av_frame_alloc());
    packet_.reset(av_packet_alloc());
    if (!context_ || !frame_ || !packet_) throw StreamError("out of memory");
    context_->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_CAREFUL;
    context_->thread_count = 1;  // frames come back in the order their packets went in, tagged by pts
    check(avcodec_open2(context_.get(), codec, nullptr), "the MPEG-4 decoder");
    // Set only after opening succeeded: a constructor that throws runs no destructor to clear it.
    silenced = context_.get();
    av_log_set_callback(logUnlessSilenced);
}

void VideoErrorCheck::note(size_t packetIndex) {
    if (!firstIntra_ || packetIndex < *firstIntra_) return;
    if (std::find(damaged_.begin(), damaged_.end(), packetIndex) == damaged_.end()) {
        damaged_.push_back(packetIndex);
        // Refused data is noted at once, while the frame of an earlier packet may still be waiting
        // in the decoder, so indexes can arrive out of order.
        std::sort(damaged_.begin(), damaged_.end());
    }
}

void VideoErrorCheck::receive() {
    while (avcodec_receive_frame(context_.get(), frame_.get()) == 0) {
        // The frame's pts is the packet that carried its data.
        if (frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) note(size_t(frame_->pts));
        av_frame_unref(frame_.get());
    }
}

void VideoErrorCheck::add(size_t packetIndex, const uint8_t* video, size_t size, bool holdsIntra) {
    if (size == 0) return;
    if (holdsIntra && !firstIntra_) firstIntra_ = packetIndex;
    // The payload is copied because av_new_packet adds the zeroed padding that libavcodec's
    // readers need behind the data.
    check(av_new_packet(packet_.get(), int(size)), "the MPEG-4 decoder");
    std::memcpy(packet_->data, video, size);
    packet_->pts = packet_->dts = int64_t(packetIndex);
    const int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    // Data the decoder refuses is damage in that packet.
    if (sent < 0 && sent != AVERROR(EAGAIN)) note(packetIndex);
    receive();
}

void VideoErrorCheck::finish() {
    // The null packet starts draining. The decoder takes no data after that, so add must not
    // follow.
    avcodec_send_packet(context_.get(), nullptr);
    receive();
}

}  // namespace tarnel
