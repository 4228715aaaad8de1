// Writes MPEG-4 Part 2 VOL headers with chosen fields, and rewrites the
// size of one inside a real stream: the hostile input of the VOL tests.
#pragma once

#include <cstdint>
#include <vector>

#include "support/packets.h"

struct VolFields {
    uint8_t startCode = 0x20;
    int32_t width = 352;
    int32_t height = 288;
    bool layerIdentifier = false;
    bool extendedAspectRatio = false;
    bool controlParameters = false;
    bool vbvParameters = false;
    uint32_t shape = 0;  // 0 rectangular, 1 binary, 2 binary only, 3 grayscale
    uint32_t timeIncrementResolution = 25;
    bool fixedVopRate = false;
};

class BitWriter {
public:
    void put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (count_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (count_ % 8));
            ++count_;
        }
    }
    // Ends the header as an encoder would: a zero then ones to the byte.
    Bytes finish() {
        put(0, 1);
        while (count_ % 8 != 0) put(1, 1);
        return bytes_;
    }

private:
    Bytes bytes_;
    size_t count_ = 0;
};

// A whole VOL header, byte-aligned.
inline Bytes volHeader(const VolFields& vol) {
    BitWriter bits;
    bits.put(0x000001, 24);
    bits.put(vol.startCode, 8);
    bits.put(0, 1);     // random_accessible_vol
    bits.put(1, 8);     // video_object_type_indication: simple
    bits.put(vol.layerIdentifier, 1);
    if (vol.layerIdentifier) bits.put(0x2 << 3 | 1, 7);  // verid 2, priority 1
    bits.put(vol.extendedAspectRatio ? 15 : 1, 4);
    if (vol.extendedAspectRatio) bits.put(0x0B0B, 16);
    bits.put(vol.controlParameters, 1);
    if (vol.controlParameters) {
        bits.put(1, 2);  // chroma_format 4:2:0
        bits.put(1, 1);  // low_delay
        bits.put(vol.vbvParameters, 1);
        if (vol.vbvParameters) {
            for (int field : {15, 15, 15}) {
                bits.put(0x1234 & ((1u << field) - 1), field);
                bits.put(1, 1);
            }
            bits.put(5, 3);
            bits.put(0x155, 11);
            bits.put(1, 1);
            bits.put(0x2AA, 15);
            bits.put(1, 1);
        }
    }
    bits.put(vol.shape, 2);
    if (vol.shape == 3 && vol.layerIdentifier) bits.put(0, 4);
    bits.put(1, 1);
    bits.put(vol.timeIncrementResolution, 16);
    bits.put(1, 1);
    bits.put(vol.fixedVopRate, 1);
    if (vol.fixedVopRate) {
        int incrementBits = 1;
        while (incrementBits < 16 && (1u << incrementBits) < vol.timeIncrementResolution) ++incrementBits;
        bits.put(1, incrementBits);
    }
    if (vol.shape == 0) {
        bits.put(1, 1);
        bits.put(static_cast<uint32_t>(vol.width), 13);
        bits.put(1, 1);
        bits.put(static_cast<uint32_t>(vol.height), 13);
        bits.put(1, 1);
        bits.put(0, 1);  // interlaced
        bits.put(1, 1);  // obmc_disable
    }
    // The rest of a simple-profile layer: no sprites, 8-bit, H.263
    // quantisation, no complexity estimation, resync markers or partitions.
    bits.put(0, vol.layerIdentifier ? 2 : 1);  // sprite_enable
    bits.put(0, 1);                            // not_8_bit
    bits.put(0, 1);                            // quant_type
    if (vol.layerIdentifier) bits.put(0, 1);   // quarter_sample
    bits.put(1, 1);                            // complexity_estimation_disable
    bits.put(1, 1);                            // resync_marker_disable
    bits.put(0, 1);                            // data_partitioned
    if (vol.layerIdentifier) bits.put(0, 2);   // newpred, reduced resolution
    bits.put(0, 1);                            // scalability
    return bits.finish();
}

// Overwrites the 13-bit field at a bit offset of the bytes.
inline void putField13(Bytes& bytes, size_t bitOffset, uint32_t value) {
    for (int i = 0; i < 13; ++i, ++bitOffset) {
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bitOffset % 8));
        if ((value >> (12 - i)) & 1) bytes[bitOffset / 8] |= mask;
        else bytes[bitOffset / 8] &= static_cast<uint8_t>(~mask);
    }
}
