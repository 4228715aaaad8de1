#include "stream/packet_sync.h"

#include "stream/packet_stream.h"

namespace tarnel {
namespace {

// Whether the packet a plausible header declares is followed by another
// plausible header, as far as `available` bytes from the header tell.
enum class Chain { Follows, Broken, Unknown };

Chain chainAfter(const uint8_t* header, size_t available, bool atEnd) {
    const size_t length = size_t(parsePacketHeader(header).length);
    if (available >= length + kPacketHeaderBytes)
        return plausibleHeader(header + length) ? Chain::Follows : Chain::Broken;
    if (!atEnd) return Chain::Unknown;
    return available == length ? Chain::Follows : Chain::Broken;
}

// The first offset after 0 where a packet may start after damage: a
// plausible header that is not known to be followed by an implausible one.
// Without one, all bytes but those that may begin a header continued in
// later bytes. One pass: every offset is tried once.
size_t resyncOffset(const uint8_t* data, size_t size, bool atEnd) {
    for (size_t offset = 1; offset + kPacketHeaderBytes <= size; ++offset)
        if (plausibleHeader(data + offset) && chainAfter(data + offset, size - offset, atEnd) != Chain::Broken)
            return offset;
    if (atEnd || size < kPacketHeaderBytes) return size;
    return size - (kPacketHeaderBytes - 1);
}

}  // namespace

std::optional<std::string> headerProblem(const PacketHeader& header) {
    if (auto problem = declaredLengthProblem(header)) return problem;
    return packetLayoutProblem(header);
}

bool plausibleHeader(const uint8_t* bytes) {
    PacketHeader header = parsePacketHeader(bytes);
    // The length check, without a message, rules out nearly every offset
    // of damaged bytes.
    return header.lengthInRange() && !packetLayoutProblem(header);
}

SyncStep examineBytes(const uint8_t* data, size_t size, bool inSync, bool atEnd) {
    if (size < kPacketHeaderBytes) {
        if (!atEnd || size == 0) return {SyncStep::NeedMore, kPacketHeaderBytes, {}};
        return {SyncStep::Skip, size,
                "the stream ends inside a packet header (" + std::to_string(size) + " bytes)"};
    }
    const PacketHeader header = parsePacketHeader(data);
    if (auto problem = headerProblem(header)) return {SyncStep::Skip, resyncOffset(data, size, atEnd), *problem};
    const size_t length = size_t(header.length);
    if (inSync) {
        if (size >= length) return {SyncStep::Packet, length, {}};
        if (!atEnd) return {SyncStep::NeedMore, length, {}};
        return {SyncStep::Skip, resyncOffset(data, size, atEnd),
                "the stream ends inside a packet that declares " + std::to_string(length) + " bytes, " +
                    std::to_string(size) + " are left"};
    }
    switch (chainAfter(data, size, atEnd)) {
        case Chain::Follows:
            return {SyncStep::Packet, length, {}};
        case Chain::Unknown:
            return {SyncStep::NeedMore, length + kPacketHeaderBytes, {}};
        case Chain::Broken:
            break;
    }
    return {SyncStep::Skip, resyncOffset(data, size, atEnd), "no plausible header follows the packet it declares"};
}

}  // namespace tarnel
