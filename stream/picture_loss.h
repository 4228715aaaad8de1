// What counts as a loss, and which pictures a loss or a missing start
// spoils: the one rule every front end follows.
//
// Damage that took nothing (junk between two intact packets) spoils no
// picture. After a real loss the pictures that refer to what was lost are
// decoded from stale references: they are shown, marked corrupted, until an
// I-VOP starts afresh. Pictures whose reference the stream never had (the
// P-VOPs before a stream's first I-VOP, B-VOPs without both references, as
// in a file cut inside a group of pictures) cannot be decoded at all and
// are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"

namespace tarnel {

enum class PictureState {
    Good,
    Corrupted,  // decoded from a reference that came before a loss
    Missing,    // a reference it needs was never decoded: not a picture
};

// The state of each coded VOP in decode order, from the references it uses.
class ReferenceChain {
public:
    // A coded VOP (not a not-coded one): I- starts afresh, P- and S- use
    // the last reference, B- both. A `damaged` one is corrupted itself,
    // and so is what refers to it.
    PictureState follow(m4v::VopType type, bool damaged = false);
    // Packets were lost: what refers to the references so far is corrupted.
    void noteLoss();

private:
    PictureState older_ = PictureState::Missing;
    PictureState newer_ = PictureState::Missing;
};

// Whether the library's video decoder gave up inside one of the payload's
// coded VOPs: DecodeOutput::videoRead stops short of its end by more than
// the few bytes a clean VOP may leave unread. Damaged data
// inside a packet (noise over a VOP) shows so, where framing cannot.
bool videoStoppedInsideVop(const m4v::PayloadScan& scan, int32_t videoRead);

// Damaged video inside a packet in words, as every front end reports it:
// "packet 117: its video is damaged (BY); the pictures from it to the next
// I-VOP are corrupted". `by`: what saw it.
std::string describeVideoDamage(size_t packetIndex, const std::string& by);
// The library's decoder, and libavcodec's second look (video_check.h), as
// describeVideoDamage's `by`.
constexpr const char* kSeenByTheDecoder = "the decoder gave up inside it";
constexpr const char* kSeenByLibavcodec = "libavcodec's MPEG-4 decoder found errors in it";

// Whether damage skipped between two packets took packets with it. The
// packet tags decide when they step steadily (a packet count, or the
// pictures' milliseconds): a step across the damage no longer than the one
// before it means nothing was lost. Without steady tags, the VOP times of
// a stream without B-pictures decide the same way; without either, a
// skipped stretch long enough to hold a packet header counts as a loss.
class LossWatch {
public:
    // How many bytes were skipped before a packet: unknown to a host that is
    // only told of a discontinuity.
    static constexpr uint64_t kUnknownLength = UINT64_MAX;

    // Follows each packet in file order, with its video's scan (typed with
    // the VOL before it) and the bytes skipped right before it (0: none).
    // True when a loss before it is evident.
    bool follow(const PacketHeader& header, const m4v::PayloadScan& scan, uint64_t skippedBefore);

private:
    std::optional<bool> tagsTell(uint32_t tag) const;
    std::optional<bool> timesTell(const m4v::PayloadScan& scan) const;
    void followTimes(const m4v::PayloadScan& scan, bool learn);

    std::optional<uint32_t> lastTag_;
    int64_t lastTagStep_ = 0;  // between the last two packets, 0 while unknown
    std::optional<m4v::VolHeader> vol_;
    PictureClock clock_;
    std::optional<StreamTime> lastTime_, step_;  // of the last VOP and the step to it (low-delay streams)
};

}  // namespace tarnel
