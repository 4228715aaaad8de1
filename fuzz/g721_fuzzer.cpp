// G.721 blocks at the decoder's entry: any 160 bytes decode to 320 samples
// without undefined behaviour, and the same blocks give the same samples
// whatever the record held before g721Init (the decoder depends on nothing
// that g721Init does not set).
#include <cstdint>
#include <cstring>

#include "audio/g721.h"
#include "fuzz_check.h"

namespace {

void decodeAll(const uint8_t* data, size_t blocks, uint8_t stale, int16_t* samples) {
    G721Decoder decoder;
    std::memset(&decoder, stale, sizeof decoder);
    FUZZ_CHECK(g721Init(&decoder) == 0);
    for (size_t i = 0; i < blocks; ++i) {
        FUZZ_CHECK(g721DecodeBlock(&decoder, data + i * kG721BlockBytes, samples + i * kG721BlockSamples) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    constexpr size_t kMaxBlocks = 64;
    size_t blocks = size / kG721BlockBytes;
    if (blocks > kMaxBlocks) blocks = kMaxBlocks;
    static int16_t first[kMaxBlocks * kG721BlockSamples];
    static int16_t second[kMaxBlocks * kG721BlockSamples];
    decodeAll(data, blocks, 0x5A, first);
    decodeAll(data, blocks, 0xA5, second);
    FUZZ_CHECK(std::memcmp(first, second, blocks * kG721BlockSamples * sizeof(int16_t)) == 0);
    return 0;
}
