/*
 * Judges how damage in a packet stream spreads to its pictures. LossWatch decides whether a gap of
 * skipped bytes took a packet with it, asking the packet tags first, then the VOP times, then the
 * size of the gap. ReferenceChain carries the state of the last two reference pictures forward, so
 * that a picture predicted from a spoiled one counts as spoiled too.
 */
#include "stream/picture_loss.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace tarnel {
namespace {

// Relies on PictureState listing its values from best to worst.
PictureState worse(PictureState a, PictureState b) { return std::max(a, b); }

// A step across damage this much longer than the one before it shows a
// missing packet; clocks that round to whole ticks (33 and 34 ms) stay
// below it.
bool longerThanOneStep(int64_t across, int64_t step) { return 2 * across > 3 * step; }

}  // namespace

PictureState ReferenceChain::follow(m4v::VopType type, bool damaged) {
    const PictureState spoiled = damaged ? PictureState::Corrupted : PictureState::Good;
    switch (type) {
        case m4v::VopType::I:
            older_ = std::exchange(newer_, spoiled);
            return spoiled;
        // A B-VOP takes the worst of both references and leaves the chain as it was, since nothing
        // is predicted from it.
        case m4v::VopType::B:
            return worse(worse(older_, newer_), spoiled);
        case m4v::VopType::NotCoded:
            return newer_;
        default:  // P and S
            older_ = newer_;
            newer_ = worse(newer_, spoiled);
            return newer_;
    }
}

std::string describeVideoDamage(size_t packetIndex, const std::string& by) {
    return "packet " + std::to_string(packetIndex) + ": its video is damaged (" + by +
           "); the pictures from it to the next I-VOP are corrupted";
}

bool videoStoppedInsideVop(const m4v::PayloadScan& scan, int32_t videoRead) {
    // What a clean VOP may leave unread: xvidcore stops 10 bytes before the
    // end of ffmpeg's B-VOPs, which end in bytes no picture needs.
    constexpr size_t kUnreadTail = 16;
    const size_t read = size_t(std::max(videoRead, 0));
    return std::any_of(scan.vops.begin(), scan.vops.end(), [&](const m4v::Vop& vop) {
        // A VOP the decoder never reached does not count. For one ending at byte 1000, stopping at
        // 983 is inside it, at 984 no longer.
        return vop.type != m4v::VopType::NotCoded && read > vop.offset && read + kUnreadTail < vop.end;
    });
}

void ReferenceChain::noteLoss() {
    // States other than Good stay as they are. After the next I-VOP older_ is still Corrupted, so
    // B-VOPs are too until another reference follows.
    for (PictureState* state : {&older_, &newer_})
        if (*state == PictureState::Good) *state = PictureState::Corrupted;
}

std::optional<bool> LossWatch::tagsTell(uint32_t tag) const {
    if (!lastTag_ || lastTagStep_ <= 0) return std::nullopt;
    // For example, from 0xFFFFFFF0 to 0x10 is 32 ticks.
    const int64_t across = int64_t(uint32_t(tag - *lastTag_));  // tags wrap at 2^32
    if (across <= 0 || across > INT32_MAX) return std::nullopt;  // the tags start over: they tell nothing
    return longerThanOneStep(across, lastTagStep_);
}

std::optional<bool> LossWatch::timesTell(const m4v::PayloadScan& scan) const {
    const auto vol = scan.vol ? scan.vol : vol_;
    if (!vol || !vol->lowDelay || scan.vops.empty() || !lastTime_ || !step_) return std::nullopt;
    // A copy, because followTimes() advances clock_ over the same VOPs afterwards.
    PictureClock probe = clock_;
    const StreamTime next = probe.follow(scan.vops.front(), *vol);
    const int64_t across = next.ticks - lastTime_->rescaled(next.resolution);
    const int64_t step = step_->rescaled(next.resolution);
    if (across <= 0 || step <= 0) return std::nullopt;
    return longerThanOneStep(across, step);
}

void LossWatch::followTimes(const m4v::PayloadScan& scan, bool learn) {
    if (scan.vol) vol_ = scan.vol;
    if (!vol_ || vol_->timeIncrementResolution <= 0) return;
    for (const m4v::Vop& vop : scan.vops) {
        const StreamTime time = clock_.follow(vop, *vol_);
        if (!vol_->lowDelay) continue;
        // The first step after a gap is not learned, as it may span lost pictures.
        if (lastTime_ && learn) step_ = StreamTime{time.ticks - lastTime_->rescaled(time.resolution), time.resolution};
        lastTime_ = time;
        learn = true;
    }
}

bool LossWatch::follow(const PacketHeader& header, const m4v::PayloadScan& scan, uint64_t skippedBefore) {
    bool evident = false;
    if (skippedBefore > 0) {
        // Must come before the updates below: both checks compare this packet with the state the
        // previous one left.
        std::optional<bool> told = tagsTell(header.tag);
        if (!told) told = timesTell(scan);
        evident = told ? *told : skippedBefore >= uint64_t(kPacketHeaderBytes);
    }
    if (lastTag_ && !skippedBefore) {
        const int64_t step = int64_t(uint32_t(header.tag - *lastTag_));
        // A tag that went backwards stores 0, which keeps tagsTell() silent until a usable step is
        // seen.
        lastTagStep_ = step <= INT32_MAX ? step : 0;
    }
    lastTag_ = header.tag;
    followTimes(scan, skippedBefore == 0);
    return evident;
}

}  // namespace tarnel
