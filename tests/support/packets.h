// Test helpers: building media packets and reading the committed fixtures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/tarnel.h"

using Bytes = std::vector<uint8_t>;

// Lays out a media packet as the library reads it. `length` in the header is
// the total size unless declaredLength is set.
struct PacketPlan {
    uint32_t layout = 0;
    uint32_t tag = 0;
    uint8_t audioCodec = kAudioCodecMulaw;
    uint16_t chunkSize = 0;
    std::vector<Bytes> leading;   // each chunk exactly chunkSize bytes
    Bytes video;
    std::vector<Bytes> trailing;
    bool overrideDeclaredLength = false;
    int32_t declaredLength = 0;
};

Bytes buildPacket(const PacketPlan& plan);

// Overwrites a little-endian field of a built packet.
void putLe32(Bytes& packet, size_t offset, uint32_t value);

std::string fixturePath(const std::string& relative);
// Writes `bytes` to tarnel_NAME in the temporary folder; returns its path.
std::string writeTempFile(const std::string& name, const Bytes& bytes);
Bytes readFixture(const std::string& relative);
// Whitespace-separated integers, e.g. a .sizes file.
std::vector<int64_t> readNumbers(const std::string& relative);
// The md5 column of an ffmpeg framemd5 file.
std::vector<std::string> readFrameMd5s(const std::string& relative);

// In md5_hex.cpp, with libmd.
std::string md5Hex(const uint8_t* data, size_t size);
// 64-bit FNV-1a, for stored checksums of decoded PCM.
uint64_t fnv1a64(const uint8_t* data, size_t size);

// Splits an elementary stream into pieces of the given sizes.
std::vector<Bytes> splitBySizes(const Bytes& stream, const std::vector<int64_t>& sizes);
// The coded pictures of video/<stream>.m4v, split by its .sizes file.
std::vector<Bytes> readPictures(const std::string& stream);

// Signal-to-noise ratio of `test` against `reference`, in dB.
double snrDb(const int16_t* reference, const int16_t* test, size_t count);
