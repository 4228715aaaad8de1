// Layer II input of arbitrary lengths at mp2DecodeChunk: the input is cut
// into pieces whose lengths the input itself chooses (frames split, joined
// or short), each handed in with an output room that is sometimes too
// small. Results are 0, 1 or -1; a decoded frame fills exactly 2304 bytes
// and nothing beyond them; queued input is released without a leak.
#include <cstdint>
#include <cstring>

#include "audio/mp2_decoder.h"
#include "fuzz_check.h"

namespace {

constexpr uint8_t kGuard = 0xC3;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Mp2Decoder decoder;
    mp2InitDecoder(&decoder);
    static uint8_t output[kLayer2ScratchBytes + 64];
    while (size >= 2) {
        // Piece length from two bytes; a first byte of 0xFF asks for an
        // output room one byte too small, which the entry refuses (and says
        // so on standard error, so it is kept rare).
        const bool roomTooSmall = data[0] == 0xFF;
        size_t piece = static_cast<size_t>(data[0] << 8 | data[1]) % 600;
        data += 2;
        size -= 2;
        if (piece > size) piece = size;
        const int32_t room = roomTooSmall ? kMp2MinOutputSpace - 1 : kLayer2ScratchBytes;
        std::memset(output, kGuard, sizeof output);
        int32_t outputBytes = -7;
        const int32_t result = mp2DecodeChunk(&decoder, piece > 0 ? data : nullptr, static_cast<int32_t>(piece),
                                              output, room, &outputBytes);
        FUZZ_CHECK(result == 0 || result == 1 || result == -1);
        if (roomTooSmall) FUZZ_CHECK(result == -1);
        if (result == 0) {
            FUZZ_CHECK(outputBytes == kLayer2PcmBytes);
            for (size_t i = kLayer2PcmBytes; i < sizeof output; ++i) FUZZ_CHECK(output[i] == kGuard);
        } else {
            FUZZ_CHECK(outputBytes == -7);
            for (uint8_t byte : output) FUZZ_CHECK(byte == kGuard);
        }
        FUZZ_CHECK(decoder.chain.bytesQueued >= 0);
        data += piece;
        size -= piece;
    }
    // The instance's fixed-size entry, on what is left.
    if (size >= static_cast<size_t>(kLayer2FrameBytes)) {
        uint8_t pcm[kLayer2PcmBytes + 1];
        pcm[kLayer2PcmBytes] = kGuard;
        mp2DecodeFrameChunk(&decoder, data, pcm);
        FUZZ_CHECK(pcm[kLayer2PcmBytes] == kGuard);
    }
    mp2ReleaseDecoder(&decoder);
    FUZZ_CHECK(decoder.chain.oldest == nullptr && decoder.chain.bytesQueued == 0);
    return 0;
}
