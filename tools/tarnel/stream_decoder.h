// Runs a packet stream file through the stream layer's decoding and tells,
// per packet, whether it produced a new picture. The instance follows the
// stream's picture size: a VOL header of another size re-creates it.
#pragma once

#include <tarnel/tarnel.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stream/m4v.h"
#include "stream/picture_size.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/parallel_decoding.h"
#include "stream/stream_decoding.h"
#include "stream/tag_clock.h"
#include "tool_error.h"

namespace tarnel {

// Parses "WxH"; throws ToolError naming `option`.
PictureSize parsePictureSize(const std::string& text, const std::string& option);

// Tells of damaged bytes a reader skipped, on standard error ("tarnel:
// clip.tpk: 307200 damaged bytes skipped at offset 1234, before packet
// 117: ..."), and makes the tool exit with kExitRecovered.
void reportDamage(const std::string& path, const DamagedRange& range, uint64_t fileSize);
// What a summary line adds for undecodable video, skipped damage, damaged
// video and the pictures they spoiled: ", 3 packets of video before any
// VOL header (not decodable), 1 damaged ranges (49303 bytes) skipped, 1
// packets with damaged video (packet 5), 11 corrupted pictures (after a
// loss or damaged video, until the next I-VOP)", or "" for a clean file.
std::string summaryLosses(size_t videoBeforeVol, size_t damagedRanges, uint64_t damagedBytes,
                          size_t corruptedPictures = 0, const std::vector<size_t>& videoDamaged = {});

// Tells of a packet whose video is damaged inside (describeVideoDamage) on
// standard error, and makes the tool exit with kExitRecovered.
void reportVideoDamage(const std::string& path, size_t packetIndex, const std::string& by);

// Tells of a jump in millisecond tags on standard error.
void reportTagJump(const std::string& path, const TagJump& jump);
std::string describeTagJump(const TagJump& jump);  // the part after the path

struct DecodeRun {
    std::string path;
    ReadMode mode = ReadMode::Recover;  // Strict: the first damage ends the run with DamagedStream
    bool damageReported = false;        // a second pass: do not report it again
    std::optional<PictureSize> size;  // else each VOL header's
    std::optional<size_t> packetLimit;  // stop after this many packets
    std::function<bool()> finished;     // stop once it says so, checked after each packet
    std::vector<size_t> damagedByLibavcodec;  // packets, from videoDamageByLibavcodec
    unsigned threads = 1;  // library instances decoding at once; the steps are the same for any number
    // Pictures from packet `packetIndex` on are `size`: the first VOL's, or
    // a later one of another size.
    std::function<void(PictureSize size, const std::optional<m4v::VolHeader>& vol, size_t packetIndex)> onPictureSize;
    std::function<void(const DecodedStep&)> onPacket;  // flush packets included
    std::function<void(const DamagedRange&)> onDamage;  // after reportDamage
    std::function<void(uint64_t bytesRead, uint64_t bytesTotal, size_t packets)> onProgress;
};

// What a run met besides pictures and sound.
struct DecodeReport {
    size_t packets = 0;
    size_t videoBeforeVol = 0;  // packets whose video came before any VOL with a size
};

// Decodes the file. Damage is skipped and reported, or in Strict mode ends
// the run with DamagedStream after every packet before it has been handed
// to onPacket. Before the first VOL
// header audio decodes on an instance without pictures; video there cannot
// be decoded and is counted.
DecodeReport decodeStream(const DecodeRun& run);

// decodeStream with the progress line decode draws on a terminal (none
// when `quiet`).
DecodeReport decodeShowingProgress(DecodeRun run, bool quiet);

}  // namespace tarnel
