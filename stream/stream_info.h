// What `tarnel info` tells about a packet stream file: each packet's header
// and VOP types, and the summary — pictures per picture size, VOP types,
// audio, damage, rate, duration and tag jumps. The tool prints it; Python's
// info() returns the same JSON report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_loss.h"
#include "stream/picture_tracker.h"
#include "stream/tag_clock.h"

namespace tarnel {

// The pictures of one picture size, counted and timed as decode shows them:
// a VOL of another size starts a new part, as it starts a new decoder.
struct PicturePart {
    size_t packet = 0;  // whose VOL starts it
    int width = 0;
    int height = 0;
    PictureTracker tracker;
    size_t pictures = 0;
    size_t corrupted = 0;  // of them, decoded from references a loss spoiled
    std::optional<StreamTime> last;  // the latest picture's, for the step to the next
    // The earliest and latest times: after damage pictures may come out of order.
    std::optional<StreamTime> earliest, latest;
    std::optional<m4v::FrameRate> rate;  // the step between pictures, while it stays one
    bool variableRate = false;

    void addPicture(const StreamTime& time, bool corruptedPicture);
    // The picture a B-picture stream holds comes out at the part's end.
    void finish();
    std::optional<m4v::FrameRate> pictureRate() const;
    // From the earliest picture's time to the end of the latest one's.
    double duration() const;
};

struct PacketInfo {
    size_t index;
    uint64_t offset;
    PacketHeader header;
    std::string pictureTypes;  // one letter per VOP, "-" for none
    std::optional<std::string> problem;  // why the library would reject it
};

struct StreamSummary {
    size_t packets = 0;
    uint64_t bytes = 0;
    std::map<char, size_t> pictureTypes;
    std::optional<m4v::VolHeader> vol;  // the first
    std::vector<PicturePart> parts;
    std::map<uint8_t, size_t> audioSamples;  // by codec code
    const AudioCodecInfo* audioCodec = nullptr;  // of the audio so far
    size_t audioPartSamples = 0;                 // since that codec took over
    std::optional<TagClock> tags;                // with millisecond tags
    size_t rejected = 0;
    std::vector<DamagedRange> damage;
    LossWatch lossWatch;
    size_t losses = 0;  // damaged ranges that took packets with them
    std::vector<size_t> videoDamaged;  // packets whose video the decoder gave up inside
    uint64_t fileSize = 0;
    std::string error;  // why reading stopped early (strict reading), or empty

    size_t vopCount() const;
    size_t corruptedPictures() const;
};

// The order the summary lists VOP types in.
constexpr char kVopTypeOrder[] = {'I', 'P', 'B', 'S', 'N'};

// The codec byte means nothing in a packet without chunks.
bool hasAudioChunks(const PacketHeader& header);

// Hands each packet of the reader, in file order, to `each` with whether
// the library's decoder gave up inside its video (videoStoppedInsideVop).
using PacketDecoder =
    std::function<void(PacketReader& reader, const std::function<void(const Packet&, bool videoDamaged)>& each)>;

struct InfoPass {
    std::string name;  // the file as the report and its messages name it
    bool millisecondTags = false;  // check the tags against the pictures' and the audio's clocks
    std::function<void(const PacketInfo&)> onPacket;
    std::function<void(const DamagedRange&)> onDamage;
    std::function<void(const TagJump&)> onTagJump;
    // Decodes the packets to see damage inside their video, as decode sees
    // it (decodeEachPacket, for a host that links the library); without
    // one, packets are read only and no video counts as damaged.
    PacketDecoder decode;
};

// Reads every packet of `reader`. Damage a strict reader meets ends the
// pass: its message is the summary's error.
StreamSummary summarizeStream(PacketReader& reader, const InfoPass& pass);

// `tarnel info --json`'s report of one file, handed to `write` piece by
// piece as the packets are read.
StreamSummary writeInfoJson(PacketReader& reader, const InfoPass& pass,
                            const std::function<void(const std::string&)>& write);

}  // namespace tarnel
