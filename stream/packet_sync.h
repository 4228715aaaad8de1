// Finding packets in a damaged packet stream: the one rule the file reader
// and the GStreamer parser share (docs/packet-stream.md, "Damage and
// resynchronisation").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel {

struct PacketHeader;

// Why a header cannot start a packet the library decodes (declared length
// out of range, or chunks and video that do not fit it), or nullopt.
std::optional<std::string> headerProblem(const PacketHeader& header);

// headerProblem() finds nothing in the 32 header bytes at `bytes`.
bool plausibleHeader(const uint8_t* bytes);

// What to do with the bytes at the front of a buffer.
struct SyncStep {
    enum Kind {
        Packet,    // the first `bytes` are one whole packet
        Skip,      // the first `bytes` belong to no packet; `reason` says why
        NeedMore,  // nothing can be decided before `bytes` are available
    } kind;
    size_t bytes;
    std::string reason;
};

// Examines `size` bytes of a stream. `inSync`: the bytes follow a packet
// (or start the stream), so a plausible header is trusted; after damage a
// header is trusted only once the header right after its packet is
// plausible too, or the stream ends exactly after the packet. `atEnd`: no
// bytes follow these, so the answer is never NeedMore (unless size is 0).
// Each byte is looked at a bounded number of times, however long the
// damage runs.
SyncStep examineBytes(const uint8_t* data, size_t size, bool inSync, bool atEnd);

// Bytes that belong to no packet, in a stream read in recovery mode.
struct DamagedRange {
    uint64_t offset;         // of the first damaged byte
    uint64_t length;
    size_t nextPacketIndex;  // index of the packet after the damage
    std::string reason;      // why the first of these bytes is no packet
};

}  // namespace tarnel
