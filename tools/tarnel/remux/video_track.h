// The MPEG-4 Part 2 video of one output file: coded pictures copied one per
// container packet, packed B-pictures unpacked by libavcodec's
// mpeg4_unpack_bframes filter, each picture at the display time its VOP
// carries (or on the packet tags' scale), decode times rising.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "remux/container_file.h"
#include "stream/m4v.h"
#include "stream/picture_clock.h"
#include "stream/picture_loss.h"
#include "stream/picture_timeline.h"
#include "stream/tag_clock.h"

namespace tarnel {

class VideoTrack {
public:
    // `headers`: the stream headers ahead of the first picture (VOS to VOL).
    // With `tags`, times are the tag clock's, counted from the first tag;
    // without, from the first picture.
    VideoTrack(ContainerFile& file, const m4v::VolHeader& vol, const std::vector<uint8_t>& headers,
               const TagClock* tags);
    VideoTrack(const VideoTrack&) = delete;
    VideoTrack& operator=(const VideoTrack&) = delete;

    // The place in the audio (on the audio clock) of the payloads added
    // from here on: the audio of the file before them. The pictures are
    // placed by the stream's rule (PictureTimeline), the first one at its
    // own payload's place, so that audio ahead of it stays in sync; without
    // audio it is at 0. Without tags only.
    void startAt(const StreamTime& time) { start_ = time; }
    // Times the pictures that follow on an export's timeline, from the
    // packet where writing starts: `clock` and `vol` as they stand before
    // it, and the display time `origin` (a VOP's time, or the tags' scale's
    // 0) `originMicros` into the file. Pictures still held are written
    // first, with the times they had.
    void beginInput(const PictureClock& clock, const std::optional<m4v::VolHeader>& vol, const StreamTime& origin,
                    int64_t originMicros);
    // One packet's video payload and its scan, typed with the VOL before it.
    void addPayload(const uint8_t* video, size_t size, const m4v::PayloadScan& scan);
    void finish();

    size_t pictures() const { return written_; }
    // Pictures timed before the one at the file's 0 (an export's --from),
    // there to decode from: hidden by an edit list in MP4 and QuickTime.
    size_t picturesBeforeZero() const { return beforeZero_; }
    // The display times in the file of the first and last picture a player
    // shows, in seconds: in MP4 and QuickTime those from 0 on (an edit list
    // hides the ones before it), in Matroska all of them, from the earliest,
    // where libavformat puts the file's 0.
    std::optional<double> firstShown() const { return inFile(firstShown_); }
    std::optional<double> lastShown() const { return inFile(lastShown_); }
    // The latest display time written, in microseconds of the file.
    int64_t reachedMicros() const { return reachedMicros_; }

private:
    struct Picture {
        AvPointer<AVPacket> packet;
        bool intra;
        StreamTime shown;            // as its VOP gives it
        StreamTime audioAt;          // its payload's place in the audio
        int64_t time = 0;            // display time in the file, in the track's units, once it has a slot
        std::optional<size_t> slot;  // its place in display order
    };

    void filter(const uint8_t* data, size_t size);
    void drain();
    void take(AVPacket* packet);
    void assignSlot(Picture& picture);
    void writeQueue();
    void flushHeld();
    int64_t frameDuration() const;
    std::optional<double> inFile(const std::optional<double>& shown) const;

    ContainerFile& file_;
    const TagClock* tags_;
    int64_t unitsPerSecond_;  // the track's time base is 1/unitsPerSecond_
    int stream_ = -1;
    AvPointer<AVBSFContext> unpacker_;
    AvPointer<AVPacket> received_;
    bool reorders_;  // B-pictures: a reference is shown after the B-pictures behind it
    m4v::VolHeader inputVol_;   // the last one fed to the filter
    m4v::VolHeader outputVol_;  // the last one the filter handed out
    PictureClock clock_;
    struct Coded {
        StreamTime shown;
        StreamTime audioAt;
    };
    std::deque<Coded> codedTimes_;  // of the coded VOPs fed, not yet handed out
    std::vector<uint8_t> carriedHeaders_;  // the latest headers of no picture, ahead of the next one
    ReferenceChain references_;
    std::deque<Picture> queue_;  // decode order; the front waits for its slot
    size_t slots_ = 0;
    StreamTime start_;
    PictureTimeline timeline_;
    std::optional<int64_t> origin_;   // display time that is 0 in the file (in the track's units): tags, or an export's plan
    std::deque<int64_t> slotTimes_;   // reordering: file times of the slots from written_ - 1 on
    std::optional<int64_t> lastSlotTime_;
    int64_t lastStep_ = 0;            // between the last two slots
    size_t written_ = 0;
    int64_t lastDts_ = INT64_MIN;
    bool hidesBeforeZero_;
    std::optional<double> firstShown_, lastShown_;  // on the track's times, before libavformat moves them
    int64_t reachedMicros_ = 0;
    size_t beforeZero_ = 0;
    bool fedPictures_ = false;  // the filter has had a payload: a packed pair may wait in it
};

// The first VOL header of a payload, if it gives a picture size: one
// without (damaged, or not rectangular) cannot time or start a stream.
std::optional<m4v::VolHeader> sizedVol(const m4v::PayloadScan& scan);

// The stream headers of `video`: from its first VOS, VO or VOL header to
// the GOV or VOP after it, so that a payload that leads with damage or a
// picture still gives its VOL; empty without one.
std::vector<uint8_t> streamHeaders(const uint8_t* video, size_t size);

}  // namespace tarnel
