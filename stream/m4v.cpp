/*
 * Finds start codes in MPEG-4 video bytes and reads just enough of the headers behind them to
 * type, time and separate pictures. scanPayload walks the start codes in order, and the VOL in
 * force at each point supplies the bit width without which a VOP's time cannot be read;
 * configHeaders works from its result. splitPictures needs only the start codes, so it works
 * without a VOL. The header parsers share a BitReader and reject a header that runs past the data.
 */
#include "stream/m4v.h"

#include <utility>

namespace tarnel::m4v {
namespace {

constexpr uint8_t kVisualObjectSequenceEnd = 0xB1;

bool isVolStartCode(uint8_t code) { return code >= 0x20 && code <= 0x2F; }

// MSB-first reader that yields zeros past the end; callers check
// exhausted() once they have read what they need.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint32_t read(int bits) {
        uint32_t value = 0;
        for (int i = 0; i < bits; ++i) {
            size_t byte = position_ >> 3;
            uint32_t bit = byte < size_ ? (data_[byte] >> (7 - (position_ & 7))) & 1 : 0;
            value = (value << 1) | bit;
            ++position_;
        }
        return value;
    }
    bool flag() { return read(1) != 0; }
    void skip(int bits) { position_ += bits; }
    bool exhausted() const { return position_ > size_ * 8; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// Bits needed for the ticks 0 to resolution - 1, and at least one: 25 gives 5 (16 < 25 <= 32), 32
// also gives 5, and 1 gives 1.
int bitsFor(int resolution) {
    int bits = 1;
    while ((1 << bits) < resolution) ++bits;
    return bits;
}

// The VOP header up to vop_coded: type and time. Offsets are left to the caller.
std::optional<Vop> parseVopHeader(const uint8_t* data, size_t size, int timeIncrementBits) {
    BitReader bits(data + 4, size - 4);
    static constexpr VopType kCodingTypes[] = {VopType::I, VopType::P, VopType::B, VopType::S};
    Vop vop{};
    vop.type = VopType::NotCoded;
    vop.codingType = kCodingTypes[bits.read(2)];
    // Each 1 bit adds a second and a 0 ends the run. Zeros read past the end stop the loop too,
    // and the later exhausted() check then rejects the header.
    while (bits.flag()) {  // modulo_time_base
        if (bits.exhausted()) return std::nullopt;
        ++vop.moduloTimeBase;
    }
    bits.skip(1);  // marker
    vop.timeIncrement = int(bits.read(timeIncrementBits));
    bits.skip(1);  // marker
    bool coded = bits.flag();
    if (bits.exhausted()) return std::nullopt;
    if (coded) vop.type = vop.codingType;
    return vop;
}

// time_code of a GOV header in seconds.
std::optional<int> parseGovSeconds(const uint8_t* data, size_t size) {
    BitReader bits(data + 4, size - 4);
    int hours = int(bits.read(5));
    int minutes = int(bits.read(6));
    bits.skip(1);  // marker
    int seconds = int(bits.read(6));
    if (bits.exhausted()) return std::nullopt;
    return (hours * 60 + minutes) * 60 + seconds;
}

}  // namespace

std::optional<FrameRate> frameRate(const VolHeader& vol) {
    constexpr int kMaxTicksAsFrameRate = 120;
    // 30000 ticks with an increment of 1001 give 30000/1001, about 29.97. Without a fixed
    // increment, 25 ticks give 25/1 and 90000 give no rate.
    if (vol.fixedTimeIncrement > 0) return FrameRate{vol.timeIncrementResolution, vol.fixedTimeIncrement};
    if (vol.timeIncrementResolution <= kMaxTicksAsFrameRate) return FrameRate{vol.timeIncrementResolution, 1};
    return std::nullopt;
}

std::vector<size_t> findStartCodes(const uint8_t* data, size_t size) {
    std::vector<size_t> offsets;
    // Looks at the third byte first: above 1, no start code begins at any
    // of the three, so most of a coded picture is passed three at a time.
    size_t i = 0;
    // The bound leaves room for the code byte, so callers may read data[offset + 3]. In 00 00 00
    // 01 B6 the third byte is 0, so the scan moves by one and finds the start code at 1.
    while (i + 3 < size) {
        if (data[i + 2] > 1) {
            i += 3;
        } else if (data[i + 1] != 0) {
            i += 2;
        } else if (data[i] != 0 || data[i + 2] != 1) {
            i += 1;
        } else {
            offsets.push_back(i);
            i += 3;
        }
    }
    return offsets;
}

std::optional<VolHeader> parseVol(const uint8_t* data, size_t size) {
    if (size < 4 || !isVolStartCode(data[3])) return std::nullopt;
    BitReader bits(data + 4, size - 4);
    VolHeader vol;
    bits.skip(1);  // random_accessible_vol
    bits.skip(8);  // video_object_type_indication
    int verid = 1;
    if (bits.flag()) {  // is_object_layer_identifier
        verid = int(bits.read(4));
        bits.skip(3);
    }
    if (bits.read(4) == 15) bits.skip(16);  // extended pixel aspect ratio
    if (bits.flag()) {                      // vol_control_parameters
        bits.skip(2);                       // chroma_format
        vol.lowDelay = bits.flag();
        if (bits.flag()) bits.skip(15 + 1 + 15 + 1 + 15 + 1 + 3 + 11 + 1 + 15 + 1);  // vbv
    }
    uint32_t shape = bits.read(2);
    if (shape == 3 && verid != 1) bits.skip(4);
    bits.skip(1);
    vol.timeIncrementResolution = int(bits.read(16));
    bits.skip(1);
    vol.timeIncrementBits = bitsFor(vol.timeIncrementResolution);
    if (bits.flag()) vol.fixedTimeIncrement = int(bits.read(vol.timeIncrementBits));
    if (shape == 0) {
        bits.skip(1);
        vol.width = int(bits.read(13));
        bits.skip(1);
        vol.height = int(bits.read(13));
    }
    // One check at the end is enough because reads past the data give zeros: a truncated header
    // may have filled vol with them. A layer that is not rectangular passes with width and height
    // 0.
    if (bits.exhausted() || vol.timeIncrementResolution == 0) return std::nullopt;
    return vol;
}

PayloadScan scanPayload(const uint8_t* data, size_t size, const std::optional<VolHeader>& context) {
    PayloadScan scan;
    std::optional<VolHeader> current = context;
    std::optional<int> govSeconds;
    std::vector<size_t> starts = findStartCodes(data, size);
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t offset = starts[i];
        uint8_t code = data[offset + 3];
        if (isVolStartCode(code)) {
            auto vol = parseVol(data + offset, size - offset);
            if (vol) {
                // Later VOPs are read with the newest VOL that parsed, while scan.vol keeps the
                // first. A VOL that does not parse leaves the earlier one in force.
                current = vol;
                if (!scan.vol) {
                    scan.vol = vol;
                    scan.volOffset = offset;
                }
            }
        } else if (code == kGovStartCode) {
            govSeconds = parseGovSeconds(data + offset, size - offset);
        } else if (code == kVopStartCode && current) {
            auto vop = parseVopHeader(data + offset, size - offset, current->timeIncrementBits);
            if (!vop) continue;
            vop->offset = offset;
            vop->end = i + 1 < starts.size() ? starts[i + 1] : size;
            // Handed over and cleared, so a time code marks only the first VOP parsed after its
            // GOV.
            vop->govSeconds = std::exchange(govSeconds, std::nullopt);
            scan.vops.push_back(*vop);
        }
    }
    return scan;
}

Unit configHeaders(const PayloadScan& scan, size_t size) {
    if (!scan.vol) return {0, 0};
    Unit headers{0, size};
    for (const Vop& vop : scan.vops) {
        // With a VOP from 0 to 500, a VOL at 520 and the next VOP at 560, the result is [500,
        // 560). With no VOP after the VOL it runs to size.
        if (vop.offset < scan.volOffset) {
            headers.begin = vop.end;
        } else {
            headers.end = vop.offset;
            break;
        }
    }
    return headers;
}

std::vector<Unit> splitPictures(const uint8_t* data, size_t size) {
    std::vector<Unit> units;
    size_t unitBegin = 0;
    bool unitHasVop = false;
    for (size_t offset : findStartCodes(data, size)) {
        uint8_t code = data[offset + 3];
        // A start code after a VOP opens the next unit, unless it ends the
        // sequence: that stays with the picture before it.
        if (unitHasVop && code != kVisualObjectSequenceEnd) {
            // A VOL at 0, VOPs at 40 and 900 and a sequence end at 1200 in 1204 bytes give [0,
            // 900) and [900, 1204).
            units.push_back({unitBegin, offset});
            unitBegin = offset;
            unitHasVop = false;
        }
        if (code == kVopStartCode) unitHasVop = true;
    }
    if (unitHasVop || units.empty()) {
        if (size > unitBegin) units.push_back({unitBegin, size});
    } else {
        // The last unit opened never got a VOP, so its bytes join the previous picture and the
        // units still cover the payload without gaps.
        units.back().end = size;
    }
    return units;
}

}  // namespace tarnel::m4v
