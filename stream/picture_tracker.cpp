#include "stream/picture_tracker.h"

namespace tarnel {

m4v::PayloadScan PictureTracker::scan(const uint8_t* video, size_t size) const {
    return m4v::scanPayload(video, size, vol_);
}

bool PictureTracker::yieldsPicture(const m4v::PayloadScan& scan, const uint8_t* video) {
    if (scan.vol) vol_ = scan.vol;
    for (const m4v::Vop& vop : scan.vops) {
        bool lowDelay = !vol_ || vol_->lowDelay;
        bool picture = false;
        switch (vop.type) {
            case m4v::VopType::B:
                picture = haveReference_;
                break;
            case m4v::VopType::NotCoded:
                // It repeats what is shown. In a B-picture stream xvidcore
                // releases the held reference here and repeats it at the
                // next VOP, so skipping this one keeps the order intact.
                break;
            default:
                if (vop.type == m4v::VopType::I && firstIntraVop_.empty())
                    firstIntraVop_.assign(video + vop.offset, video + vop.end);
                picture = lowDelay || haveReference_;
                haveReference_ = true;
                holdingPicture_ = !lowDelay;
                break;
        }
        if (picture) return true;
    }
    return false;
}

std::optional<std::vector<uint8_t>> PictureTracker::flushVideo() const {
    if (!holdingPicture_ || firstIntraVop_.empty()) return std::nullopt;
    return firstIntraVop_;
}

}  // namespace tarnel
