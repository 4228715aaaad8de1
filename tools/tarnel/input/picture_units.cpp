#include "input/picture_units.h"

#include <cstdio>
#include <cstring>

#include "stream/m4v.h"
#include "tool_error.h"

namespace tarnel {
namespace {

constexpr size_t kBlockBytes = 1 << 16;
constexpr uint8_t kVisualObjectSequenceEnd = 0xB1;

bool startsWith(const std::vector<uint8_t>& bytes, size_t at, const char* magic, size_t size) {
    return bytes.size() >= at + size && std::memcmp(bytes.data() + at, magic, size) == 0;
}

std::string hexByte(uint8_t value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// What a file handed as an elementary stream really is, when its first bytes say so.
std::optional<std::string> otherFormat(const std::vector<uint8_t>& head) {
    if (startsWith(head, 0, "RIFF", 4) && startsWith(head, 8, "AVI ", 4)) return "an AVI file";
    if (startsWith(head, 4, "ftyp", 4)) return "an MP4/QuickTime file";
    if (startsWith(head, 0, "\x1A\x45\xDF\xA3", 4)) return "a Matroska/WebM file";
    if (startsWith(head, 0, "\x00\x00\x01\xBA", 4)) return "an MPEG program stream";
    if (head.size() > 188 && head[0] == 0x47 && head[188] == 0x47) return "an MPEG transport stream";
    size_t zeros = 0;
    while (zeros < head.size() && head[zeros] == 0) ++zeros;
    if (zeros < 2 || zeros + 1 >= head.size() || head[zeros] != 1)
        return "no MPEG-4 Part 2 elementary stream: it does not start with a start code (00 00 01)";
    const uint8_t code = head[zeros + 1];
    // Visual object (sequence), layer, user data, GOV and VOP start codes.
    if (code <= 0x2F || (code >= 0xB0 && code <= 0xB6)) return std::nullopt;
    // Otherwise a NAL header may say what it is: HEVC's parameter sets and
    // delimiter, or an H.264 slice, SEI, parameter set or delimiter.
    if (code == 0x40 || code == 0x42 || code == 0x44 || code == 0x46 || code == 0x4E) return "H.265 video (Annex B)";
    const int nalType = code & 0x1F;
    if (!(code & 0x80) && (nalType == 1 || (nalType >= 5 && nalType <= 9))) return "H.264 video (Annex B)";
    return "no MPEG-4 Part 2 elementary stream: its first start code (00 00 01 " + hexByte(code) + ") is none of its";
}

}  // namespace

PictureUnitReader::PictureUnitReader(const std::string& path) : file_(path) {
    fill();
    if (auto other = otherFormat(segment_)) {
        bool described = other->rfind("no ", 0) == 0;
        throw ToolError(path + ": " + (described ? *other : "looks like " + *other + ", not an MPEG-4 Part 2 "
                                                                                    "elementary stream"));
    }
}

bool PictureUnitReader::fill() {
    if (ended_) return false;
    size_t had = segment_.size();
    segment_.resize(had + kBlockBytes);
    size_t got = file_.read(segment_.data() + had, kBlockBytes);
    segment_.resize(had + got);
    ended_ = got < kBlockBytes;
    return got > 0;
}

bool PictureUnitReader::next(std::vector<uint8_t>& unit) {
    for (;;) {
        if (finished_ && segmentHasVop_) {
            unit = std::move(*finished_);
            finished_.reset();
            return true;
        }
        // The next start code, with its code byte, in what is read so far.
        size_t at = scanned_;
        while (at + 3 < segment_.size() && !(segment_[at] == 0 && segment_[at + 1] == 0 && segment_[at + 2] == 1)) ++at;
        if (at + 3 >= segment_.size()) {
            scanned_ = at;
            if (fill()) continue;
            // The end: what is left joins the unit before it unless it holds a VOP.
            if (finished_) {
                unit = std::move(*finished_);
                unit.insert(unit.end(), segment_.begin(), segment_.end());
                finished_.reset();
            } else if (!segment_.empty() && (segmentHasVop_ || first_)) {
                unit = std::move(segment_);
            } else {
                return false;
            }
            segment_.clear();
            scanned_ = 0;
            first_ = false;
            return true;
        }
        uint8_t code = segment_[at + 3];
        // A start code after a VOP opens the next unit, unless it ends the
        // sequence: that stays with the picture before it.
        if (segmentHasVop_ && code != kVisualObjectSequenceEnd) {
            finished_.emplace(segment_.begin(), segment_.begin() + long(at));
            segment_.erase(segment_.begin(), segment_.begin() + long(at));
            segmentHasVop_ = false;
            first_ = false;
            at = 0;
        }
        if (code == m4v::kVopStartCode) segmentHasVop_ = true;
        scanned_ = at + 3;
    }
}

}  // namespace tarnel
