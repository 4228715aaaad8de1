// The MPEG-4 Part 2 video of one output file: coded pictures copied one per
// container packet, packed B-pictures unpacked by libavcodec's
// mpeg4_unpack_bframes filter, timestamps in presentation order.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "remux/container_file.h"
#include "stream/m4v.h"

struct AVBSFContext;

namespace tarnel {

// Display times of the pictures in the order they are shown: the k-th at
// k frame durations, or, from packet tags in milliseconds, at the tag of the
// packet that shows it (counted from the first).
class PictureTimes {
public:
    static PictureTimes fromRate(m4v::FrameRate rate);
    static PictureTimes fromTags(std::optional<m4v::FrameRate> rate);

    AVRational timeBase() const { return timeBase_; }
    int64_t frameDuration() const { return frameDuration_; }
    bool fromTags() const { return fromTags_; }
    // The tag of the next picture shown, for tag times.
    void addShownTag(uint32_t tag);
    // Shown picture k; past the tags known, one more step per picture.
    int64_t time(size_t k) const;

private:
    AVRational timeBase_{1, 25};
    int64_t frameDuration_ = 1;
    bool fromTags_ = false;
    std::vector<int64_t> tagTimes_;  // rising, from 0
    uint32_t firstTag_ = 0;
};

class VideoTrack {
public:
    // `headers`: the stream headers ahead of the first picture (VOS to VOL).
    VideoTrack(ContainerFile& file, const m4v::VolHeader& vol, const std::vector<uint8_t>& headers,
               PictureTimes& times);
    ~VideoTrack();
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    // One packet's video payload and its scan, typed with the VOL before it.
    void addPayload(const uint8_t* video, size_t size, const m4v::PayloadScan& scan);
    void finish();

    size_t pictures() const { return slots_; }
    // End of the last picture shown, in the times' base.
    int64_t endTime() const { return slots_ ? times_.time(slots_ - 1) + times_.frameDuration() : 0; }

private:
    struct Picture {
        AVPacket* packet;
        bool intra;
        std::optional<size_t> slot;  // its place in display order
    };

    void filter(const uint8_t* data, size_t size);
    void drain();
    void take(AVPacket* packet);
    void assignSlot(Picture& picture) { picture.slot = slots_++; }
    void writeQueue();

    ContainerFile& file_;
    PictureTimes& times_;
    int stream_ = -1;
    AVBSFContext* unpacker_ = nullptr;
    AVPacket* received_ = nullptr;
    bool reorders_;  // B-pictures: a reference is shown after the B-pictures behind it
    std::optional<m4v::VolHeader> outputVol_;  // the last one the filter handed out
    std::vector<uint8_t> carriedHeaders_;  // ahead of the next picture
    bool haveReference_ = false;
    std::deque<Picture> queue_;  // decode order; the front waits for its slot
    size_t slots_ = 0;
    size_t written_ = 0;
    int64_t lastDts_ = INT64_MIN;
};

// The header bytes ahead of the first GOV or VOP of `video`.
std::vector<uint8_t> streamHeaders(const uint8_t* video, size_t size);

}  // namespace tarnel
