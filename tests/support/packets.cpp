/*
 * Assembles packets in memory, loads fixtures from disk and reduces decoded samples to values a
 * test can compare. Fixture readers resolve their path through fixturePath and throw when the file
 * cannot be opened, so a missing fixture is not mistaken for an empty one. readPictures chains two
 * of them into splitBySizes to get one buffer per coded picture. The functions share no mutable
 * state and need no call order.
 */
#include "support/packets.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

// Reserves a zeroed header first and fills it in last, because the total length is known only once
// the chunks and video are appended. Header bytes not written here stay zero.
Bytes buildPacket(const PacketPlan& plan) {
    Bytes packet(kPacketHeaderBytes, 0);
    auto append = [&](const Bytes& bytes) { packet.insert(packet.end(), bytes.begin(), bytes.end()); };
    for (const Bytes& chunk : plan.leading) append(chunk);
    append(plan.video);
    for (const Bytes& chunk : plan.trailing) append(chunk);

    putLe32(packet, 0, plan.layout);
    // A negative declaredLength keeps its bit pattern: -1 is stored as FF FF FF FF.
    putLe32(packet, 4, plan.overrideDeclaredLength ? static_cast<uint32_t>(plan.declaredLength)
                                                   : static_cast<uint32_t>(packet.size()));
    putLe32(packet, 16, plan.tag);
    putLe32(packet, 20, static_cast<uint32_t>(plan.video.size()));
    // Both chunk counts are one byte wide, so 256 chunks would be stored as 0.
    packet[24] = static_cast<uint8_t>(plan.trailing.size());
    packet[25] = static_cast<uint8_t>(plan.leading.size());
    // Low byte first: a chunkSize of 320 (0x0140) gives 0x40, then 0x01.
    packet[26] = static_cast<uint8_t>(plan.chunkSize & 0xFF);
    packet[27] = static_cast<uint8_t>(plan.chunkSize >> 8);
    packet[28] = plan.audioCodec;
    return packet;
}

void putLe32(Bytes& packet, size_t offset, uint32_t value) {
    // The packet must already hold offset + 4 bytes; nothing here grows it.
    for (int i = 0; i < 4; ++i) packet[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

std::string fixturePath(const std::string& relative) { return std::string(TARNEL_FIXTURE_DIR) + "/" + relative; }

std::string writeTempFile(const std::string& name, const Bytes& bytes) {
    // Test cases run as processes of their own, in parallel: each gets its own name.
    std::string unique = "tarnel_" + std::to_string(getpid()) + "_" + name;
    std::string path = (std::filesystem::temp_directory_path() / unique).string();
    // The temporary stream closes at the end of this statement, so the data is flushed before the
    // caller gets the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
}

Bytes readFixture(const std::string& relative) {
    std::ifstream in(fixturePath(relative), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + relative);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<int64_t> readNumbers(const std::string& relative) {
    std::ifstream in(fixturePath(relative));
    if (!in) throw std::runtime_error("missing fixture " + relative);
    std::vector<int64_t> numbers;
    // Stops at end of file or at the first token that is not an integer.
    for (int64_t n; in >> n;) numbers.push_back(n);
    return numbers;
}

std::vector<std::string> readFrameMd5s(const std::string& relative) {
    std::ifstream in(fixturePath(relative));
    if (!in) throw std::runtime_error("missing fixture " + relative);
    std::vector<std::string> md5s;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // Without a space, rfind returns npos and adding 1 wraps to 0, keeping the whole line.
        md5s.push_back(line.substr(line.rfind(' ') + 1));
    }
    return md5s;
}

uint64_t fnv1a64(const uint8_t* data, size_t size) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 0x100000001b3ULL;
    return hash;
}

std::vector<Bytes> splitBySizes(const Bytes& stream, const std::vector<int64_t>& sizes) {
    std::vector<Bytes> pieces;
    size_t offset = 0;
    for (int64_t size : sizes) {
        // Sizes may cover less than the stream: 3 and 4 over 10 bytes leave the last 3 unused.
        if (offset + static_cast<size_t>(size) > stream.size()) throw std::runtime_error("sizes exceed stream");
        pieces.emplace_back(stream.begin() + offset, stream.begin() + offset + size);
        offset += static_cast<size_t>(size);
    }
    return pieces;
}

std::vector<Bytes> readPictures(const std::string& stream) {
    const std::string base = "video/" + stream;
    return splitBySizes(readFixture(base + ".m4v"), readNumbers(base + ".sizes"));
}

double snrDb(const int16_t* reference, const int16_t* test, size_t count) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; ++i) {
        signal += static_cast<double>(reference[i]) * reference[i];
        const double error = static_cast<double>(reference[i]) - test[i];
        noise += error * error;
    }
    // Identical samples, or a count of 0, give infinity instead of dividing by zero. A reference
    // of 10 against 9 gives 100 / 1, or 20 dB.
    return noise == 0 ? INFINITY : 10 * std::log10(signal / noise);
}
