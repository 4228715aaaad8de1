// A reader of MPEG-4 Part 2 video object layer (VOL) headers, just far
// enough to learn the picture size they declare. It lets the instance judge
// a payload before xvidcore allocates anything for it.
#pragma once

#include <cstddef>
#include <cstdint>

// Start codes 00 00 01 20 .. 00 00 01 2F open a VOL header.
constexpr uint8_t kVolStartCodeFirst = 0x20;
constexpr uint8_t kVolStartCodeLast = 0x2F;

struct VolHeaderInfo {
    size_t offset = 0;  // of the start code within the payload
    // A rectangular layer whose fields up to the height lie in the payload.
    bool readable = false;
    int32_t width = 0;  // video_object_layer_width and _height, when readable
    int32_t height = 0;
    // Bit position, from the payload's start, of the 13-bit width field; the
    // height field starts 14 bits later (after a marker bit).
    size_t widthBitOffset = 0;
};

// Finds the first VOL start code at or after `from` in the payload and reads
// its size. False when there is none. The next header is searched from
// vol->offset + 4. Reads nothing outside [payload, payload + size).
bool volFindNext(const uint8_t* payload, size_t size, size_t from, VolHeaderInfo* vol);

// Which video a decoder may see so that it never allocates beyond
// maxWidth x maxHeight. While the latest VOL header does not fit (or cannot
// be read) the decoder gets nothing; it resumes at the next VOL that fits.
class VolAdmission {
public:
    VolAdmission() = default;
    VolAdmission(int32_t maxWidth, int32_t maxHeight) : maxWidth_(maxWidth), maxHeight_(maxHeight) {}

    bool fits(const VolHeaderInfo& vol) const {
        return vol.readable && vol.width > 0 && vol.height > 0 && vol.width <= maxWidth_ &&
               vol.height <= maxHeight_;
    }
    // Reads every VOL header of the stream's next payload. True when the
    // decoder may have the payload from *start to its end: from its start,
    // or from the first VOL after the last refused one, so the decoder
    // never sees a refused VOL.
    bool admit(const uint8_t* payload, size_t size, size_t* start);

private:
    int32_t maxWidth_ = 0;
    int32_t maxHeight_ = 0;
    bool refused_ = false;
};
