// Feeds arbitrary bytes to Decode as a run of packets on one instance, split
// as a packet stream file is: each packet as long as its header's declared
// length (the rest of the input when that is below 32 or beyond the end).
// Each is passed with that length and with one byte less,
// so the declared length, the layout checks and every decoder behind them
// see hostile input. Whatever the bytes, nothing may read or write outside
// the packet or the instance's buffers, and every record must keep the
// promises of tarnel.h.
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "fuzz_check.h"
#include "tarnel/tarnel.h"

namespace {

constexpr int32_t kWidth = 352;
constexpr int32_t kHeight = 288;

int32_t readLe32(const uint8_t* bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, 4);
    return static_cast<int32_t>(value);
}

// The rejection rules of tarnel.h, restated from the header's fields.
bool rejected(const uint8_t* packet, int32_t length) {
    if (length < kPacketHeaderBytes) return true;
    const int32_t declared = readLe32(packet + 4);
    const int32_t video = readLe32(packet + 20);
    const int32_t trailing = packet[24];
    const int32_t leading = static_cast<int8_t>(packet[25]);
    const int32_t chunkSize = packet[26] | packet[27] << 8;
    if (declared > length || declared > kMaxPacketLength) return true;
    if (leading < 0 || video < 0 || video > kBitstreamBytes) return true;
    return kPacketHeaderBytes + int64_t{leading + trailing} * chunkSize + video > length;
}

bool allZero(const DecodeOutput& out) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&out);
    for (size_t i = 0; i < sizeof out; ++i) {
        if (bytes[i] != 0) return false;
    }
    return true;
}

// Pointers stay those of the first accepted packet: they point into the
// instance, which lives until Release.
struct InstancePointers {
    const uint8_t* picture = nullptr;
    const int16_t* pcm = nullptr;
};

void checkRecord(const DecodeOutput& out, const uint8_t* packet, int32_t length, InstancePointers* seen) {
    if (rejected(packet, length)) {
        FUZZ_CHECK(allZero(out));
        return;
    }
    FUZZ_CHECK(out.picture != nullptr && out.pcm != nullptr);
    if (seen->picture == nullptr) *seen = {out.picture, out.pcm};
    FUZZ_CHECK(out.picture == seen->picture && out.pcm == seen->pcm);
    FUZZ_CHECK(out.width == kWidth && out.height == kHeight && out.pictureSize == kWidth * kHeight * 3 / 2);
    FUZZ_CHECK(out.pcmBytes >= 0 && out.pcmBytes <= kPcmBufferBytes && out.pcmBytes % 2 == 0);
    FUZZ_CHECK(out.reserved0 == 0);
    FUZZ_CHECK(out.tag == static_cast<uint32_t>(readLe32(packet + 16)));
    for (uint8_t byte : out.reserved) FUZZ_CHECK(byte == 0);
}

}  // namespace

// A fresh instance per input, released after it, so every input starts from
// the same state and leaks show up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Initial();
    const int32_t pictureSize[2] = {kWidth, kHeight};
    int32_t handle = -1;
    FUZZ_CHECK(Create(&handle, pictureSize) == 0);
    InstancePointers seen;
    DecodeOutput out;
    while (size >= 8) {
        uint32_t length;
        std::memcpy(&length, data + 4, 4);
        if (length < kPacketHeaderBytes || length > size) length = static_cast<uint32_t>(size);
        for (int32_t passed : {static_cast<int32_t>(length), static_cast<int32_t>(length) - 1}) {
            std::memset(&out, 0xA5, sizeof out);
            FUZZ_CHECK(Decode(handle, data, passed, &out) == 0);
            checkRecord(out, data, passed, &seen);
        }
        data += length;
        size -= length;
    }
    Release(handle);
    return 0;
}
