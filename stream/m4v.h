// MPEG-4 Part 2 elementary stream helpers: start-code scanning, the few
// header fields the tool needs (VOL size and timing, VOP type and time, GOV
// time code) and the split of a stream into one unit per coded picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarnel::m4v {

constexpr uint8_t kVopStartCode = 0xB6;
constexpr uint8_t kGovStartCode = 0xB3;

struct VolHeader {
    int width = 0;   // 0 when the layer is not rectangular
    int height = 0;
    bool lowDelay = true;  // false: B-pictures possible, pictures come out one late
    int timeIncrementResolution = 0;
    int fixedTimeIncrement = 0;  // 0 when the VOL does not fix the rate
    int timeIncrementBits = 1;
};

struct FrameRate {
    int64_t num;
    int64_t den;
};

// The VOL's fixed rate; without one, one tick per picture when the time base
// is small enough to be a frame rate (ffmpeg writes integer rates that way).
std::optional<FrameRate> frameRate(const VolHeader& vol);

enum class VopType : char { I = 'I', P = 'P', B = 'B', S = 'S', NotCoded = 'N' };

struct Vop {
    size_t offset;  // of its start code within the scanned bytes
    size_t end;     // where the next start code or the bytes end
    VopType type;
    VopType codingType = VopType::I;  // I, P, B or S as coded, also for a not-coded VOP
    int moduloTimeBase = 0;           // whole seconds since the previous sync point
    int timeIncrement = 0;            // ticks within the second, at the VOL's resolution
    std::optional<int> govSeconds;    // time code of a GOV header just ahead of it
};

// [begin, end) offsets within a payload.
struct Unit {
    size_t begin;
    size_t end;
};

// What one stretch of payload holds, in stream order.
struct PayloadScan {
    std::optional<VolHeader> vol;  // the first VOL header, if any
    size_t volOffset = 0;          // of its start code
    std::vector<Vop> vops;
};

// Offsets of every 00 00 01 xx start code.
std::vector<size_t> findStartCodes(const uint8_t* data, size_t size);

// Parses a VOL whose start code (00 00 01 2x) begins at data.
std::optional<VolHeader> parseVol(const uint8_t* data, size_t size);

// Reads VOPs, VOLs and GOVs from a payload. VOP types need the
// time-increment width, so `context` is the VOL seen earlier in the stream
// (if any).
PayloadScan scanPayload(const uint8_t* data, size_t size, const std::optional<VolHeader>& context);

// The headers of a payload with a VOL that configure a decoder, as a
// container's codec data: [begin, end) offsets, up to the first VOP after
// the VOL, from the end of the last VOP ahead of it (a payload that joins
// streams may hold one). Empty when the scan found no VOL.
Unit configHeaders(const PayloadScan& scan, size_t size);

// One unit per coded picture: [begin, end) offsets. Headers ahead of a VOP
// (VOS, VO, VOL, GOV) go with it; anything after the last VOP joins it.
std::vector<Unit> splitPictures(const uint8_t* data, size_t size);

}  // namespace tarnel::m4v
