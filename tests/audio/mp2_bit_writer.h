// Builds Layer II frame bodies bit by bit for the tests.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "audio/mp2_dequant_tables.h"

class Mp2BitWriter {
public:
    // Appends the low `bits` bits of value, most significant first.
    Mp2BitWriter& put(uint32_t value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (bitCount_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= static_cast<uint8_t>(0x80u >> (bitCount_ % 8));
            ++bitCount_;
        }
        return *this;
    }

    // Side information with the given allocations (every other subband 0),
    // each allocated subband with its scfsi and the scale factors it sends.
    struct Subband {
        int allocation;
        int scfsi;
        std::vector<int> scaleFactors;
    };
    Mp2BitWriter& sideInfo(const std::map<int, Subband>& subbands) {
        for (int s = 0; s < kMp2CodedSubbands; ++s) {
            const auto found = subbands.find(s);
            put(found == subbands.end() ? 0 : found->second.allocation, kMp2AllocTable[s][0].codeBits);
        }
        for (const auto& [s, subband] : subbands) put(subband.scfsi, 2);
        for (const auto& [s, subband] : subbands) {
            for (int index : subband.scaleFactors) put(index, 6);
        }
        return *this;
    }

    // The bytes written so far, zero-padded to at least size bytes.
    std::vector<uint8_t> bytes(size_t size = 0) const {
        std::vector<uint8_t> padded = bytes_;
        if (padded.size() < size) padded.resize(size, 0);
        return padded;
    }
    int bitCount() const { return bitCount_; }

private:
    std::vector<uint8_t> bytes_;
    int bitCount_ = 0;
};
