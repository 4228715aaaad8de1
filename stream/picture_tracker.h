// Which packets give a new picture. The library does not say, so hosts
// follow the video the way xvidcore hands pictures out. Shared by the tool
// and the GStreamer elements, so both count and time pictures alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/m4v.h"
#include "stream/picture_clock.h"
#include "stream/picture_loss.h"

namespace tarnel {

// Every VOP gives one picture, except that in a stream with B-pictures
// (low_delay 0) a reference picture comes out one VOP late, a not-coded
// VOP gives nothing new, and a VOP whose reference the stream never had is
// left out (ReferenceChain). Like the library, a packet gives at most one.
//
// Each picture is timed by its own VOP (PictureClock): a B-picture by the
// B-VOP, a reference picture that comes out late by the VOP that coded it.
class PictureTracker {
public:
    // Where a picture was coded: its VOP's type and coded size, and the
    // packet whose payload held it (as markPayload() named it), with the
    // audio before that packet (PictureTimeline::audioBefore()).
    struct Coding {
        m4v::VopType type = m4v::VopType::I;
        size_t bytes = 0;
        size_t packet = 0;
        uint64_t offset = 0;
        StreamTime audioBefore;
    };

    // Names the packet of the payloads that follow, for pictureCoding().
    void markPayload(size_t packet, uint64_t offset, const StreamTime& audioBefore = {}) {
        packet_ = packet;
        packetOffset_ = offset;
        audioBefore_ = audioBefore;
    }

    // A tracker for what follows a VOL of another size (a new decoder
    // instance): it starts afresh but keeps the picture clock, so that the
    // pictures' times go on from those before (PictureClock's rule for
    // seconds that went missing), never back.
    PictureTracker forNextPart() const;

    // The payload's VOPs and VOL, typed with the VOL seen so far.
    m4v::PayloadScan scan(const uint8_t* video, size_t size) const;
    // Follows a scanned payload; `video` is what was scanned. `damaged`:
    // the decoder gave up inside its VOPs (videoStoppedInsideVop), so their
    // pictures and those that refer to them are corrupted.
    bool yieldsPicture(const m4v::PayloadScan& scan, const uint8_t* video, bool damaged = false);
    bool yieldsPicture(const uint8_t* video, size_t size) { return yieldsPicture(scan(video, size), video); }

    // Video that makes xvidcore hand out the reference picture it holds at
    // the end of a B-picture stream: the first I-VOP once more. Not-coded
    // VOPs would not do: in packed streams xvidcore ignores them.
    std::optional<std::vector<uint8_t>> flushVideo() const;
    const std::optional<m4v::VolHeader>& vol() const { return vol_; }

    // Packets were lost before the next payload (LossWatch): pictures that
    // refer to what came before are corrupted until an I-VOP.
    void noteLoss() { references_.noteLoss(); }
    // Whether the picture the last yieldsPicture() == true gave is
    // corrupted, and the held picture's.
    bool pictureCorrupted() const { return pictureCorrupted_; }
    bool heldPictureCorrupted() const { return heldState_ == PictureState::Corrupted; }

    // Display time of the picture the last yieldsPicture() == true gave.
    const std::optional<StreamTime>& pictureTime() const { return pictureTime_; }
    // How long that picture is shown, as far as the stream tells when it
    // comes out: the VOL's fixed increment, else the step from the picture
    // before it; nullopt for a first picture without a fixed rate.
    std::optional<StreamTime> pictureDuration() const;
    // Display time of the picture flushVideo() makes the decoder hand out.
    std::optional<StreamTime> heldPictureTime() const;
    // The VOL that coded the picture the last yieldsPicture() == true gave,
    // and the held picture's: a reference picture that comes out late was
    // coded under the VOL before a new one.
    const std::optional<m4v::VolHeader>& pictureVol() const { return pictureVol_; }
    // The VOP that coded the picture the last yieldsPicture() == true gave,
    // and the held picture's.
    const std::optional<Coding>& pictureCoding() const { return pictureCoding_; }
    std::optional<Coding> heldPictureCoding() const;
    std::optional<m4v::VolHeader> heldPictureVol() const;

private:
    std::optional<m4v::VolHeader> vol_;
    bool holdingPicture() const;

    ReferenceChain references_;
    PictureState heldState_ = PictureState::Missing;  // of the reference picture a B-picture stream holds
    bool pictureCorrupted_ = false;
    std::vector<uint8_t> firstIntraVop_;
    PictureClock clock_;
    StreamTime heldTime_;  // of the reference picture a B-picture stream holds
    m4v::VolHeader heldVol_{};  // that coded it
    std::optional<m4v::VolHeader> pictureVol_;
    Coding heldCoding_{};
    std::optional<Coding> pictureCoding_;
    size_t packet_ = 0;
    uint64_t packetOffset_ = 0;
    StreamTime audioBefore_;
    std::optional<StreamTime> pictureTime_;
    std::optional<StreamTime> previousPictureTime_;
};

}  // namespace tarnel
