#include "video/vol_scanner.h"

#include <cstring>

namespace {

constexpr size_t kStartCodeBytes = 4;
constexpr uint32_t kExtendedPixelAspectRatio = 15;
constexpr uint32_t kRectangularShape = 0;
constexpr int kVbvParameterBits = 79;
constexpr int kSizeFieldBits = 13;

// MSB-first; reading past the end sets a flag instead of touching memory.
class VolBitReader {
public:
    VolBitReader(const uint8_t* data, size_t size, size_t bitPosition)
        : data_(data), bits_(size * 8), position_(bitPosition) {}

    uint32_t read(int count) {
        uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            uint32_t bit = 0;
            if (position_ < bits_) bit = (data_[position_ >> 3] >> (7 - (position_ & 7))) & 1;
            else overrun_ = true;
            value = value << 1 | bit;
            ++position_;
        }
        return value;
    }
    bool flag() { return read(1) != 0; }
    void skip(int count) { read(count); }
    size_t position() const { return position_; }
    bool overrun() const { return overrun_; }

private:
    const uint8_t* data_;
    size_t bits_;
    size_t position_;
    bool overrun_ = false;
};

// Bits of vop_time_increment: enough for resolution - 1, at least one.
int timeIncrementBits(uint32_t resolution) {
    int bits = 1;
    while (bits < 16 && (1u << bits) < resolution) ++bits;
    return bits;
}

// The syntax of video_object_layer() up to video_object_layer_height.
void readVolSize(const uint8_t* payload, size_t size, VolHeaderInfo* vol) {
    VolBitReader bits(payload, size, (vol->offset + kStartCodeBytes) * 8);
    bits.skip(1);  // random_accessible_vol
    bits.skip(8);  // video_object_type_indication
    if (bits.flag()) bits.skip(4 + 3);  // layer verid and priority
    if (bits.read(4) == kExtendedPixelAspectRatio) bits.skip(8 + 8);
    if (bits.flag()) {            // vol_control_parameters
        bits.skip(2 + 1);         // chroma_format, low_delay
        if (bits.flag()) bits.skip(kVbvParameterBits);
    }
    const uint32_t shape = bits.read(2);
    // Other shapes carry no size of their own; xvidcore cannot decode them.
    if (shape != kRectangularShape) return;
    bits.skip(1);  // marker
    const uint32_t resolution = bits.read(16);
    bits.skip(1);  // marker
    if (bits.flag()) bits.skip(timeIncrementBits(resolution));  // fixed_vop_time_increment
    bits.skip(1);  // marker
    vol->widthBitOffset = bits.position();
    const uint32_t width = bits.read(kSizeFieldBits);
    bits.skip(1);  // marker
    const uint32_t height = bits.read(kSizeFieldBits);
    if (bits.overrun() || resolution == 0) return;
    vol->readable = true;
    vol->width = static_cast<int32_t>(width);
    vol->height = static_cast<int32_t>(height);
}

}  // namespace

bool volFindNext(const uint8_t* payload, size_t size, size_t from, VolHeaderInfo* vol) {
    if (size < kStartCodeBytes || from > size - kStartCodeBytes) return false;
    // Candidates are the 01 bytes of 00 00 01, which memchr finds many bytes
    // at a time: at from + 2 up to the last one with a code byte behind it.
    const uint8_t* const last = payload + size - 2;
    for (const uint8_t* one = payload + from + 2; one <= last; ++one) {
        one = static_cast<const uint8_t*>(std::memchr(one, 1, static_cast<size_t>(last - one) + 1));
        if (one == nullptr) return false;
        if (one[-1] != 0 || one[-2] != 0 || one[1] < kVolStartCodeFirst || one[1] > kVolStartCodeLast) continue;
        *vol = VolHeaderInfo{};
        vol->offset = static_cast<size_t>(one - 2 - payload);
        readVolSize(payload, size, vol);
        return true;
    }
    return false;
}

bool VolAdmission::admit(const uint8_t* payload, size_t size, size_t* start) {
    *start = 0;
    VolHeaderInfo vol;
    for (size_t from = 0; volFindNext(payload, size, from, &vol); from = vol.offset + kStartCodeBytes) {
        if (!fits(vol)) {
            refused_ = true;
        } else if (refused_) {
            refused_ = false;
            *start = vol.offset;
        }
    }
    return !refused_;
}
