// Runs a packet stream file through one library instance and tells, per
// packet, whether it produced a new picture.
#pragma once

#include <tarnel/tarnel.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "input/m4v.h"
#include "input/packet_stream.h"

namespace tarnel {

struct PictureSize {
    int width;
    int height;

    // Whether the library's picture buffer holds a picture of this size.
    bool fitsLibrary() const { return int64_t(width) * height * 3 / 2 <= kPictureBytes; }
};

// Parses "WxH"; throws ToolError naming `option`.
PictureSize parsePictureSize(const std::string& text, const std::string& option);

// One library instance, created for one picture size and released with it.
class Decoder {
public:
    explicit Decoder(PictureSize size);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    DecodeOutput decode(const std::vector<uint8_t>& packet);

private:
    int32_t handle_ = -1;
};

// The library does not say whether a packet produced a picture, so the
// tool follows the video the way xvidcore hands pictures out: every VOP
// gives one, except that in a stream with B-pictures (low_delay 0) a
// reference picture comes out one VOP late, and a not-coded VOP gives
// nothing new. Like the library, a packet gives at most one.
class PictureTracker {
public:
    bool yieldsPicture(const uint8_t* video, size_t size);
    // Video that makes xvidcore hand out the reference picture it holds at
    // the end of a B-picture stream: the first I-VOP once more. Not-coded
    // VOPs would not do: in packed streams xvidcore ignores them.
    std::optional<std::vector<uint8_t>> flushVideo() const;
    const std::optional<m4v::VolHeader>& vol() const { return vol_; }

private:
    std::optional<m4v::VolHeader> vol_;
    bool haveReference_ = false;
    bool holdingPicture_ = false;
    std::vector<uint8_t> firstIntraVop_;
};

struct DecodedPacket {
    size_t index;
    const Packet* packet;  // nullptr for the flush packet the tool adds
    bool rejected;
    bool newPicture;
    const DecodeOutput& output;
};

struct DecodeRun {
    std::string path;
    std::optional<PictureSize> size;  // else taken from the first packet's VOL
    std::optional<size_t> packetLimit;  // stop after this many packets
    std::function<void(PictureSize, const std::optional<m4v::VolHeader>&)> onStart;
    std::function<void(const DecodedPacket&)> onPacket;
    std::function<void(uint64_t bytesRead, uint64_t bytesTotal, size_t packets)> onProgress;
};

// Decodes the file. A damaged packet ends the run with DamagedStream after
// every packet before it has been handed to onPacket.
void decodeStream(const DecodeRun& run);

}  // namespace tarnel
