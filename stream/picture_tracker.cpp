/*
 * Walks the VOPs of a scanned payload to find the picture, if any, that xvidcore hands out for it.
 * Each VOP goes through the picture clock, and each coded one through the reference chain too; in
 * a B-picture stream, reference VOPs also pass a one-place hold whose time, VOL, state and coding
 * move together. The accessors read what the last yieldsPicture() left.
 */
#include "stream/picture_tracker.h"

#include <utility>

namespace tarnel {

PictureTracker PictureTracker::forNextPart() const {
    PictureTracker next;
    next.clock_ = clock_;
    return next;
}

m4v::PayloadScan PictureTracker::scan(const uint8_t* video, size_t size) const {
    return m4v::scanPayload(video, size, vol_);
}

bool PictureTracker::yieldsPicture(const m4v::PayloadScan& scan, const uint8_t* video, bool damaged) {
    // Taken over before the loop, since the clock reads *vol_ for each VOP.
    if (scan.vol) vol_ = scan.vol;
    for (const m4v::Vop& vop : scan.vops) {
        bool lowDelay = !vol_ || vol_->lowDelay;
        // Every VOP of a scan was read with a VOL, so vol_ is set here.
        StreamTime time = clock_.follow(vop, *vol_);
        // It repeats what is shown. In a B-picture stream xvidcore releases
        // the held reference here and repeats it at the next VOP, so
        // skipping this one keeps the order intact.
        if (vop.type == m4v::VopType::NotCoded) continue;
        m4v::VolHeader pictureVol = *vol_;
        Coding coding{vop.codingType, vop.end - vop.offset, packet_, packetOffset_, audioBefore_};
        PictureState state = references_.follow(vop.type, damaged);
        if (vop.type != m4v::VopType::B) {
            if (vop.type == m4v::VopType::I && firstIntraVop_.empty())
                firstIntraVop_.assign(video + vop.offset, video + vop.end);
            // Decoding I0 P3 B1 B2 P6, I0 only pushes out the empty hold (Missing), P3 brings out
            // I0, B1 and B2 themselves, and P6 brings out P3.
            if (!lowDelay) {  // the held picture comes out, this one is held
                std::swap(time, heldTime_);
                std::swap(pictureVol, heldVol_);
                std::swap(state, heldState_);
                std::swap(coding, heldCoding_);
            }
        }
        if (state != PictureState::Missing) {
            previousPictureTime_ = std::exchange(pictureTime_, time);
            pictureVol_ = pictureVol;
            pictureCorrupted_ = state == PictureState::Corrupted;
            pictureCoding_ = coding;
            return true;
        }
    }
    return false;
}

std::optional<StreamTime> PictureTracker::pictureDuration() const {
    if (!pictureTime_) return std::nullopt;
    const int32_t resolution = pictureTime_->resolution;
    // A late reference picture may have been timed under an earlier VOL, so the increment counts
    // only at the picture's own resolution.
    if (vol_ && vol_->fixedTimeIncrement > 0 && vol_->timeIncrementResolution == resolution)
        return StreamTime{vol_->fixedTimeIncrement, resolution};
    if (!previousPictureTime_ || !(*previousPictureTime_ < *pictureTime_)) return std::nullopt;
    return StreamTime{pictureTime_->ticks - previousPictureTime_->rescaled(resolution), resolution};
}

// heldState_ guards the other held fields; without B-pictures nothing is ever swapped in, so it
// stays Missing and there is nothing to flush.
bool PictureTracker::holdingPicture() const { return heldState_ != PictureState::Missing; }

std::optional<StreamTime> PictureTracker::heldPictureTime() const {
    if (!holdingPicture()) return std::nullopt;
    return heldTime_;
}

std::optional<m4v::VolHeader> PictureTracker::heldPictureVol() const {
    if (!holdingPicture()) return std::nullopt;
    return heldVol_;
}

std::optional<PictureTracker::Coding> PictureTracker::heldPictureCoding() const {
    if (!holdingPicture()) return std::nullopt;
    return heldCoding_;
}

std::optional<std::vector<uint8_t>> PictureTracker::flushVideo() const {
    if (!holdingPicture() || firstIntraVop_.empty()) return std::nullopt;
    return firstIntraVop_;
}

}  // namespace tarnel
