// Which packets give a new picture. The library does not say, so hosts
// follow the video the way xvidcore hands pictures out. Shared by the tool
// and the GStreamer elements, so both count and time pictures alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "stream/m4v.h"

namespace tarnel {

// Every VOP gives one picture, except that in a stream with B-pictures
// (low_delay 0) a reference picture comes out one VOP late, and a not-coded
// VOP gives nothing new. Like the library, a packet gives at most one.
class PictureTracker {
public:
    // The payload's VOPs and VOL, typed with the VOL seen so far.
    m4v::PayloadScan scan(const uint8_t* video, size_t size) const;
    // Follows a scanned payload; `video` is what was scanned.
    bool yieldsPicture(const m4v::PayloadScan& scan, const uint8_t* video);
    bool yieldsPicture(const uint8_t* video, size_t size) { return yieldsPicture(scan(video, size), video); }

    // Video that makes xvidcore hand out the reference picture it holds at
    // the end of a B-picture stream: the first I-VOP once more. Not-coded
    // VOPs would not do: in packed streams xvidcore ignores them.
    std::optional<std::vector<uint8_t>> flushVideo() const;
    const std::optional<m4v::VolHeader>& vol() const { return vol_; }

private:
    std::optional<m4v::VolHeader> vol_;
    bool haveReference_ = false;
    bool holdingPicture_ = false;
    std::vector<uint8_t> firstIntraVop_;
};

}  // namespace tarnel
