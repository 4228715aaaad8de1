// Runs a packet stream file through one library instance and tells, per
// packet, whether it produced a new picture.
#pragma once

#include <tarnel/tarnel.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream/m4v.h"
#include "stream/picture_size.h"
#include "stream/picture_tracker.h"
#include "stream/packet_stream.h"
#include "tool_error.h"

namespace tarnel {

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
