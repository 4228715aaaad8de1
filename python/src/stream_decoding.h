// Packet stream files for Python: packets read with the names the user gave,
// what `tarnel info` tells about each, and decoding on demand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_size.h"
#include "stream/parallel_decoding.h"
#include "stream/stream_decoding.h"

namespace tarnel::python {

// Reads a file's packets. Strict reading throws DamagedStream at the first
// damage; otherwise damage is skipped and recorded, as the stream layer does.
class PacketSource {
public:
    // `displayName` stands for `path` in messages.
    PacketSource(const std::string& path, const std::string& displayName, bool strict);

    bool next(Packet& packet);
    const std::vector<DamagedRange>& damage() const { return reader_.damage(); }
    // Called with each damaged range on the reading thread, once complete.
    void onDamage(std::function<void(const DamagedRange&)> report) { reader_.onDamage = std::move(report); }
    uint64_t fileSize() const { return reader_.fileSize(); }
    bool live() const { return reader_.live(); }
    // One damaged range in words, as the tool says it.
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

// A file decoded packet by packet on demand, for Python's iterators, by
// the stream layer's decoding: the tool's picture rule, final flush and
// picture sizes.
class FileDecoding {
public:
    // Reads the first packet. Unless a size is given, the instance takes each
    // VOL's size, re-created after a flush when it changes, as the tool's.
    // `damagedByLibavcodec`: sorted packets a second look found damaged
    // video in. `threads` instances decode at once (1: one, in file order),
    // giving the same steps.
    FileDecoding(std::unique_ptr<PacketSource> source, std::optional<PictureSize> size,
                 std::vector<size_t> damagedByLibavcodec, unsigned threads);

    // The next decoded packet; false at the end. A strict source's damage
    // is thrown after the flush that precedes it has been handed out.
    bool next(DecodedStep& step) { return decoding_->next(step); }

    PictureSize size() const { return decoding_->pictureSize(); }
    const PacketSource& source() const { return *source_; }
    // The damaged ranges skipped before the steps handed out so far.
    const std::vector<DamagedRange>& damage() const { return damage_; }
    // Where each picture size took over, as the tool's parts: the first
    // VOL's, then each of another size. A part starts before the step that
    // decodes its packet.
    struct PicturePart {
        size_t packet;
        PictureSize size;
    };
    const std::vector<PicturePart>& pictureParts() const { return parts_; }

private:
    std::unique_ptr<PacketSource> source_;
    std::vector<PicturePart> parts_;
    std::vector<size_t> damagedByLibavcodec_;
    std::vector<DamagedRange> damage_;
    std::unique_ptr<PacketStreamDecoding> decoding_;
};

}  // namespace tarnel::python
