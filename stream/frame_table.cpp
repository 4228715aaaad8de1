/*
 * Turns a decode step that shows a new picture, with its coding and time known, into a row; other
 * steps take no number, so row indexes stay consecutive.
 */
#include "stream/frame_table.h"

namespace tarnel {

std::optional<FrameRow> FrameTable::follow(const DecodedStep& step) {
    if (!step.newPicture || !step.coding || !step.time) return std::nullopt;
    const PictureTracker::Coding& coding = *step.coding;
    FrameRow row;
    row.index = pictures_++;
    row.packet = coding.packet;
    row.offset = coding.offset;
    row.vop = char(coding.type);
    row.pts = double(step.time->rescaled(kMicrosPerSecond)) / kMicrosPerSecond;
    row.bytes = coding.bytes;
    row.corrupted = step.corrupted;
    return row;
}

}  // namespace tarnel
