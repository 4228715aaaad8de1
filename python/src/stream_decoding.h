// A packet stream file decoded packet by packet on demand, for Python's
// iterators: the same picture rule, sizes and final flush as the tool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "library_instance.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_clock.h"
#include "stream/picture_size.h"
#include "stream/picture_tracker.h"

namespace tarnel::python {

// Reads a file's packets. Strict reading throws DamagedStream at the first
// damage; otherwise damage is skipped and recorded, as the stream layer does.
class PacketSource {
public:
    // `displayName` stands for `path` in messages.
    PacketSource(const std::string& path, const std::string& displayName, bool strict);

    bool next(Packet& packet);
    const std::vector<DamagedRange>& damage() const { return reader_.damage(); }
    // One damaged range in words.
    std::string describe(const DamagedRange& range) const;
    const std::string& displayName() const { return displayName_; }

private:
    PacketReader reader_;
    std::string path_;
    std::string displayName_;
};

// What `tarnel info` tells about one packet.
struct PacketDescription {
    std::string vopTypes;  // one letter per VOP
    std::optional<std::string> problem;  // why the library would reject it
    size_t audioSamples = 0;  // what its chunks decode to
};

// Describes a packet whose VOPs are read with `vol`, the VOL seen before it.
PacketDescription describePacket(const Packet& packet, const std::optional<m4v::VolHeader>& vol);

// Follows packets in file order for describePacket: the file's first VOL,
// as `tarnel info` reads VOP types with it. Only packets up to the first
// VOL are scanned.
class VolContext {
public:
    // The VOL before `packet`; takes note of the packet's own VOL.
    std::optional<m4v::VolHeader> follow(const Packet& packet);
    const std::optional<m4v::VolHeader>& vol() const { return vol_; }

private:
    std::optional<m4v::VolHeader> vol_;
};

struct DecodeStep {
    std::shared_ptr<const Packet> packet;  // null for the flush at the end
    size_t index;  // the packet's, or the count of packets for the flush
    bool rejected;
    bool newPicture;
    std::optional<StreamTime> time;  // a new picture's display time
    std::optional<StreamTime> duration;  // how long it is shown, as far as known
    DecodeOutput output;
};

class StreamDecoding {
public:
    // Reads the first packet; the size is the first VOL's unless given.
    StreamDecoding(std::unique_ptr<PacketSource> source, std::optional<PictureSize> size);

    // The next decoded packet; false at the end. A strict source's damage
    // is thrown after the flush that precedes it has been handed out.
    bool next(DecodeStep& step);

    const std::shared_ptr<LibraryInstance>& instance() const { return instance_; }
    PictureSize size() const { return size_; }
    const PacketSource& source() const { return *source_; }

private:
    bool fits() const;
    bool flush(DecodeStep& step);

    std::unique_ptr<PacketSource> source_;
    std::shared_ptr<Packet> packet_;
    std::shared_ptr<LibraryInstance> instance_;
    PictureSize size_;
    PictureTracker tracker_;
    size_t decoded_ = 0;
    uint32_t lastTag_ = 0;
    bool firstPacketPending_ = true;  // read by the constructor, not yet decoded
    bool finished_ = false;
    std::exception_ptr pendingError_;
};

}  // namespace tarnel::python
