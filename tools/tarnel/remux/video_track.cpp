#include "remux/video_track.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tool_error.h"

namespace tarnel {
namespace {

constexpr uint8_t kGroupOfVopStartCode = 0xB3;
constexpr uint8_t kVisualObjectSequenceStartCode = 0xB0;
constexpr uint8_t kLastVolStartCode = 0x2F;  // VO headers are 0x00-0x1F, VOL headers 0x20-0x2F

bool isReference(m4v::VopType type) { return type != m4v::VopType::B && type != m4v::VopType::NotCoded; }

// A not-coded P-VOP: the placeholder behind a packed pair, which makes the
// unpacking filter hand out the B-VOP it holds.
std::vector<uint8_t> notCodedVop(int timeIncrementBits) {
    std::vector<uint8_t> vop{0, 0, 1, m4v::kVopStartCode};
    // coding type 01, modulo_time_base 0, marker, increment 0, marker,
    // vop_coded 0, then stuffing (a 0 and 1s up to the byte boundary).
    std::vector<bool> bits{false, true, false, true};
    bits.insert(bits.end(), size_t(timeIncrementBits), false);
    bits.insert(bits.end(), {true, false, false});
    while (bits.size() % 8) bits.push_back(true);
    for (size_t i = 0; i < bits.size(); i += 8) {
        uint8_t byte = 0;
        for (size_t bit = 0; bit < 8; ++bit) byte = uint8_t(byte << 1 | bits[i + bit]);
        vop.push_back(byte);
    }
    return vop;
}

}  // namespace

std::optional<m4v::VolHeader> sizedVol(const m4v::PayloadScan& scan) {
    if (scan.vol && scan.vol->width > 0 && scan.vol->height > 0) return scan.vol;
    return std::nullopt;
}

std::vector<uint8_t> streamHeaders(const uint8_t* video, size_t size) {
    std::optional<size_t> begin;
    for (size_t offset : m4v::findStartCodes(video, size)) {
        const uint8_t code = video[offset + 3];
        if (!begin && (code <= kLastVolStartCode || code == kVisualObjectSequenceStartCode)) begin = offset;
        if (begin && (code == kGroupOfVopStartCode || code == m4v::kVopStartCode)) return {video + *begin, video + offset};
    }
    if (!begin) return {};
    return {video + *begin, video + size};
}

VideoTrack::VideoTrack(ContainerFile& file, const m4v::VolHeader& vol, const std::vector<uint8_t>& headers,
                       const TagClock* tags)
    : file_(file),
      tags_(tags),
      // The tag clock's ticks hold milliseconds as well as the VOL's ticks.
      unitsPerSecond_(tags ? std::lcm(int64_t(vol.timeIncrementResolution), int64_t(1000)) : vol.timeIncrementResolution),
      reorders_(!vol.lowDelay),
      inputVol_(vol),
      outputVol_(vol),
      hidesBeforeZero_(hidesBeforeZero(file.format())) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("mpeg4_unpack_bframes");
    if (!filter) throw ToolError("libavcodec has no mpeg4_unpack_bframes filter");
    AVBSFContext* unpacker = nullptr;
    checkAv(av_bsf_alloc(filter, &unpacker), "mpeg4_unpack_bframes");
    unpacker_.reset(unpacker);
    AVCodecParameters* in = unpacker_->par_in;
    in->codec_type = AVMEDIA_TYPE_VIDEO;
    in->codec_id = AV_CODEC_ID_MPEG4;
    in->width = vol.width;
    in->height = vol.height;
    in->extradata = static_cast<uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!in->extradata) throw ToolError("out of memory");
    std::copy(headers.begin(), headers.end(), in->extradata);
    in->extradata_size = int(headers.size());
    const AVRational timeBase{1, int(unitsPerSecond_)};
    unpacker_->time_base_in = timeBase;
    checkAv(av_bsf_init(unpacker_.get()), "mpeg4_unpack_bframes");
    // The filter's parameters: the headers without the packed-stream mark.
    stream_ = file_.addStream(*unpacker_->par_out, timeBase);
    received_ = newPacket();
}

void VideoTrack::beginInput(const PictureClock& clock, const std::optional<m4v::VolHeader>& vol,
                            const StreamTime& origin, int64_t originMicros) {
    flushHeld();
    clock_ = clock;
    if (vol) inputVol_ = *vol;
    references_ = ReferenceChain();
    carriedHeaders_.clear();
    origin_ = origin.rescaled(unitsPerSecond_) - StreamTime{originMicros, kMicrosPerSecond}.rescaled(unitsPerSecond_);
}

void VideoTrack::addPayload(const uint8_t* video, size_t size, const m4v::PayloadScan& scan) {
    if (auto vol = sizedVol(scan)) inputVol_ = *vol;
    // Every VOP moves the clock; the coded ones come out of the filter in
    // the order they go in.
    for (const m4v::Vop& vop : scan.vops) {
        StreamTime time = clock_.follow(vop, inputVol_);
        if (vop.type != m4v::VopType::NotCoded) codedTimes_.push_back({time, start_});
    }
    if (scan.vops.empty()) {
        // Headers on their own go with the next picture (the latest ones,
        // so that a run of them stays small); VOPs that cannot be read
        // without a VOL before them hold nothing to show.
        if (scan.vol) carriedHeaders_ = streamHeaders(video, size);
        return;
    }
    // One coded picture per filter packet, with the headers ahead of it,
    // except that a B-VOP right behind a reference VOP in the same payload
    // is a packed pair for the filter.
    size_t begin = 0;
    bool pairable = isReference(scan.vops.front().type);  // the piece so far is one reference VOP
    for (size_t i = 1; i < scan.vops.size(); ++i) {
        const m4v::Vop& before = scan.vops[i - 1];
        const m4v::Vop& vop = scan.vops[i];
        if (pairable && vop.type == m4v::VopType::B && before.end == vop.offset) {
            pairable = false;
            continue;
        }
        filter(video + begin, before.end - begin);
        begin = before.end;
        pairable = isReference(vop.type);
    }
    filter(video + begin, size - begin);
}

void VideoTrack::filter(const uint8_t* data, size_t size) {
    fedPictures_ = true;
    AvPointer<AVPacket> packet = newPacket();
    checkAv(av_new_packet(packet.get(), int(carriedHeaders_.size() + size)), "mpeg4_unpack_bframes");
    std::copy(carriedHeaders_.begin(), carriedHeaders_.end(), packet->data);
    std::memcpy(packet->data + carriedHeaders_.size(), data, size);
    carriedHeaders_.clear();
    checkAv(av_bsf_send_packet(unpacker_.get(), packet.get()), "mpeg4_unpack_bframes");
    drain();
}

void VideoTrack::drain() {
    for (;;) {
        int result = av_bsf_receive_packet(unpacker_.get(), received_.get());
        if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
        checkAv(result, "mpeg4_unpack_bframes");
        take(received_.get());
    }
}

void VideoTrack::take(AVPacket* packet) {
    m4v::PayloadScan scan = m4v::scanPayload(packet->data, size_t(packet->size), outputVol_);
    if (auto vol = sizedVol(scan)) outputVol_ = *vol;
    // Not-coded VOPs show nothing new, and a VOP whose reference the stream
    // never had cannot be decoded (ReferenceChain, as decode leaves it out):
    // neither becomes a container packet. Headers ahead of them go with the
    // next picture.
    const m4v::Vop* vop = scan.vops.empty() ? nullptr : &scan.vops.front();
    bool coded = vop && vop->type != m4v::VopType::NotCoded;
    std::optional<Coded> shown;
    if (coded && !codedTimes_.empty()) {
        shown = codedTimes_.front();
        codedTimes_.pop_front();
    }
    bool picture = coded && shown && references_.follow(vop->type) != PictureState::Missing;
    if (!picture) {
        size_t headerBytes = vop ? vop->offset : size_t(packet->size);
        if (headerBytes) carriedHeaders_.assign(packet->data, packet->data + headerBytes);
        av_packet_unref(packet);
        return;
    }
    Picture held{newPacket(), vop->type == m4v::VopType::I, shown->shown, shown->audioAt, 0, std::nullopt};
    av_packet_move_ref(held.packet.get(), packet);

    if (vop->type == m4v::VopType::B || !reorders_) {
        assignSlot(held);
    } else {
        // This reference is shown after the B-pictures that follow it; the
        // one before it is shown now.
        if (!queue_.empty() && !queue_.front().slot) assignSlot(queue_.front());
    }
    queue_.push_back(std::move(held));
    writeQueue();
}

void VideoTrack::assignSlot(Picture& picture) {
    // On the tags' scale once the packets up to it have set the tag clock.
    picture.slot = slots_++;
    if (tags_) {
        if (!origin_) origin_ = 0;
        picture.time = tags_->pictureTime(picture.shown).rescaled(unitsPerSecond_) - *origin_;
    } else if (origin_) {
        picture.time = picture.shown.rescaled(unitsPerSecond_) - *origin_;  // an export's, from its plan
    } else {
        picture.time = timeline_.place(picture.shown, picture.audioAt).rescaled(unitsPerSecond_);
    }
    if (lastSlotTime_) lastStep_ = picture.time - *lastSlotTime_;
    lastSlotTime_ = picture.time;
    if (reorders_) slotTimes_.push_back(picture.time);
}

int64_t VideoTrack::frameDuration() const {
    if (outputVol_.fixedTimeIncrement > 0)
        return StreamTime{outputVol_.fixedTimeIncrement, outputVol_.timeIncrementResolution}.rescaled(unitsPerSecond_);
    if (lastStep_ > 0) return lastStep_;
    auto rate = m4v::frameRate(outputVol_);
    return rate ? std::max<int64_t>(1, unitsPerSecond_ * rate->den / rate->num) : unitsPerSecond_ / 25;
}

std::optional<double> VideoTrack::inFile(const std::optional<double>& shown) const {
    // The other tracks start at 0 or later: only a picture before 0 moves the file's 0.
    if (!shown || hidesBeforeZero_ || *firstShown_ >= 0) return shown;
    return *shown - *firstShown_;
}

void VideoTrack::writeQueue() {
    while (!queue_.empty() && queue_.front().slot) {
        Picture& picture = queue_.front();
        AVPacket* packet = picture.packet.get();
        // Decode times: one picture behind the display times when the
        // stream reorders, so that each picture is decoded before shown.
        int64_t pts = picture.time;
        int64_t dts = pts;
        if (reorders_) {
            dts = written_ ? slotTimes_.front() : slotTimes_.front() - frameDuration();
            if (written_) slotTimes_.pop_front();
        }
        if (lastDts_ != INT64_MIN) dts = std::max(dts, lastDts_ + 1);
        lastDts_ = dts;
        packet->pts = std::max(pts, dts);
        packet->dts = dts;
        packet->duration = frameDuration();
        packet->flags = picture.intra ? AV_PKT_FLAG_KEY : 0;
        double shown = double(pts) / double(unitsPerSecond_);
        if (pts < 0) ++beforeZero_;
        if (pts >= 0 || !hidesBeforeZero_) {
            if (!firstShown_ || shown < *firstShown_) firstShown_ = shown;
            if (!lastShown_ || shown > *lastShown_) lastShown_ = shown;
        }
        reachedMicros_ = std::max(reachedMicros_, StreamTime{pts, int32_t(unitsPerSecond_)}.rescaled(kMicrosPerSecond));
        ++written_;
        file_.write(stream_, packet, AVRational{1, int(unitsPerSecond_)});
        queue_.pop_front();
    }
}

void VideoTrack::flushHeld() {
    // A packed pair at the very end has no placeholder behind it.
    if (reorders_ && fedPictures_) {
        std::vector<uint8_t> placeholder = notCodedVop(inputVol_.timeIncrementBits);
        filter(placeholder.data(), placeholder.size());
    }
    if (!queue_.empty() && !queue_.front().slot) assignSlot(queue_.front());
    writeQueue();
}

void VideoTrack::finish() {
    flushHeld();
    checkAv(av_bsf_send_packet(unpacker_.get(), nullptr), "mpeg4_unpack_bframes");
    drain();
    if (!queue_.empty() && !queue_.front().slot) assignSlot(queue_.front());
    writeQueue();
}

}  // namespace tarnel
