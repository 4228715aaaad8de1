// Feeds arbitrary bytes to Decode as a run of packets on one instance, split
// as a packet stream file is: each packet as long as its header's declared
// length (the rest of the input when that is below 32 or beyond the end).
// Each is passed with that length and with one byte less,
// so the declared length, the layout checks and every decoder behind them
// see hostile input. Whatever the bytes, nothing may read or write outside
// the packet or the instance's buffers.
#include <cstdint>
#include <cstring>

#include "tarnel/tarnel.h"

// A fresh instance per input, released after it, so every input starts from
// the same state and leaks show up.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Initial();
    const int32_t pictureSize[2] = {352, 288};
    int32_t handle = -1;
    if (Create(&handle, pictureSize) != 0) __builtin_trap();
    DecodeOutput out;
    while (size >= 8) {
        uint32_t length;
        std::memcpy(&length, data + 4, 4);
        if (length < kPacketHeaderBytes || length > size) length = static_cast<uint32_t>(size);
        Decode(handle, data, static_cast<int32_t>(length), &out);
        if (out.pcmBytes < 0 || out.pcmBytes > kPcmBufferBytes) __builtin_trap();
        Decode(handle, data, static_cast<int32_t>(length) - 1, &out);
        data += length;
        size -= length;
    }
    Release(handle);
    return 0;
}
