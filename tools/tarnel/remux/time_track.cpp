/*
 * Turns spans of file time with a known wall clock into subtitle cues that change on the whole
 * wall-clock second. Spans wait in a queue; writeUntil cuts cues off the front one, and writeCue
 * encodes each and hands it to the container file. Times are microseconds until writeCue, which
 * works in milliseconds.
 */
#include "remux/time_track.h"

#include <algorithm>
#include <cstring>

#include "stream/picture_clock.h"
#include "tool_error.h"

namespace tarnel {
namespace {

constexpr AVRational kCueTimeBase{1, 1000};

// The ASS header libavcodec's text subtitle encoders read their style from:
// one default style, bottom centre.
constexpr char kAssHeader[] =
    "[Script Info]\r\nScriptType: v4.00+\r\nPlayResX: 384\r\nPlayResY: 288\r\n\r\n"
    "[V4+ Styles]\r\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\r\n"
    "Style: Default,Arial,16,&Hffffff,&Hffffff,&H0,&H0,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,0\r\n\r\n"
    "[Events]\r\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\r\n";

// Division in C++ truncates toward zero; this rounds down, so -1500 by 1000 gives -2, not -1.
int64_t floorDiv(int64_t value, int64_t divisor) {
    int64_t quotient = value / divisor;
    return quotient - (value % divisor != 0 && (value < 0) != (divisor < 0));
}

}  // namespace

TimeTrack::TimeTrack(ContainerFile& file) : file_(file) {
    const bool matroska = std::string(file.format()->name) == "matroska";
    const AVCodec* codec = avcodec_find_encoder(matroska ? AV_CODEC_ID_SUBRIP : AV_CODEC_ID_MOV_TEXT);
    encoder_.reset(codec ? avcodec_alloc_context3(codec) : nullptr);
    if (!encoder_) throw ToolError(std::string("libavcodec has no ") + (matroska ? "subrip" : "mov_text") + " encoder");
    encoder_->time_base = kCueTimeBase;
    size_t headerBytes = sizeof kAssHeader - 1;
    // Allocated with libavutil because the codec context frees it; the extra byte keeps the text
    // zero-terminated.
    encoder_->subtitle_header = static_cast<uint8_t*>(av_mallocz(headerBytes + 1));
    if (!encoder_->subtitle_header) throw ToolError("out of memory");
    std::memcpy(encoder_->subtitle_header, kAssHeader, headerBytes);
    encoder_->subtitle_header_size = int(headerBytes);
    // The header must be in place by now, as the encoder parses it on opening. The stream's
    // parameters are copied afterwards, to include what opening set up.
    checkAv(avcodec_open2(encoder_.get(), codec, nullptr), "time track encoder");
    AvPointer<AVCodecParameters> parameters(avcodec_parameters_alloc());
    if (!parameters) throw ToolError("out of memory");
    checkAv(avcodec_parameters_from_context(parameters.get(), encoder_.get()), "time track encoder");
    stream_ = file_.addStream(*parameters, kCueTimeBase);
    packet_ = newPacket();
}

// Empty or reversed spans are dropped here, so writeUntil can count on a positive length.
void TimeTrack::addSpan(int64_t beginMicros, int64_t endMicros, const WallTime& atZero) {
    if (endMicros > beginMicros) spans_.push_back({beginMicros, endMicros, atZero});
}

// The front span's begin moves up as cues are written, so a later call resumes there. The last cue
// may end after `micros`.
void TimeTrack::writeUntil(int64_t micros) {
    while (!spans_.empty() && spans_.front().begin < micros) {
        Span& span = spans_.front();
        // The cue of the wall-clock second the span's start falls in, to
        // the next whole second or the span's end.
        const int64_t wall = span.atZero.civilMicros + span.begin;
        // Strictly after `wall`, even on a whole second, so each pass advances. With 0 at
        // 10:00:07.4 and a span of 0 to 2.5 s, the cues are 0-0.6, 0.6-1.6 and 1.6-2.5 s.
        const int64_t nextSecond = (floorDiv(wall, kMicrosPerSecond) + 1) * kMicrosPerSecond;
        const int64_t end = std::min(span.end, span.begin + (nextSecond - wall));
        writeCue(span.begin, end, cueText(span.atZero.plus(span.begin)));
        span.begin = end;
        if (span.begin >= span.end) spans_.pop_front();
    }
}

void TimeTrack::writeCue(int64_t begin, int64_t end, const std::string& text) {
    // Rounding both ends down makes neighbouring cues meet exactly. A piece within one
    // millisecond, such as 1000200 to 1000900, has no length left and is neither written nor
    // counted.
    int64_t beginMs = floorDiv(begin, 1000), endMs = floorDiv(end, 1000);
    if (endMs <= beginMs) return;
    std::string ass = "0,0,Default,,0,0,0,," + text;
    AVSubtitleRect rect{};
    rect.type = SUBTITLE_ASS;
    rect.ass = ass.data();
    AVSubtitleRect* rects[] = {&rect};
    AVSubtitle subtitle{};
    subtitle.num_rects = 1;
    subtitle.rects = rects;
    subtitle.end_display_time = uint32_t(endMs - beginMs);
    subtitle.pts = av_rescale_q(beginMs, kCueTimeBase, AV_TIME_BASE_Q);
    uint8_t buffer[1024];
    int bytes = checkAv(avcodec_encode_subtitle(encoder_.get(), buffer, sizeof buffer, &subtitle), "time track encoder");
    checkAv(av_new_packet(packet_.get(), bytes), file_.path());
    std::memcpy(packet_->data, buffer, size_t(bytes));
    // The subtitle encoder returns only bytes, so the packet's timing is set by hand.
    packet_->pts = packet_->dts = beginMs;
    packet_->duration = endMs - beginMs;
    file_.write(stream_, packet_.get(), kCueTimeBase);
    ++cues_;
}

}  // namespace tarnel
