#include "stream/frame_table.h"

namespace tarnel {

bool FrameTable::corrupted(const PictureTracker::Coding& coding) {
    if (coding.type == m4v::VopType::I) damagedSinceIntra_ = false;
    return damagedSinceIntra_;
}

std::optional<FrameRow> FrameTable::follow(const DecodedStep& step) {
    if (!step.newPicture || !step.coding || !step.time) return std::nullopt;
    if (!first_) first_ = step.time;
    const PictureTracker::Coding& coding = *step.coding;
    FrameRow row;
    row.index = pictures_++;
    row.packet = coding.packet;
    row.offset = coding.offset;
    row.vop = char(coding.type);
    row.pts = double(step.time->rescaled(kMicrosPerSecond) - first_->rescaled(kMicrosPerSecond)) / kMicrosPerSecond;
    row.bytes = coding.bytes;
    row.corrupted = corrupted(coding);
    return row;
}

}  // namespace tarnel
