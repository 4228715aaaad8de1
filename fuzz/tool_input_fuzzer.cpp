// The tool's readers on hostile files: the packet stream reader over the
// input as a file, in both modes, the elementary stream helpers (VOL and
// VOP reading, the split into pictures) over each packet's video payload,
// the skimming reader, and what `tarnel info` makes of the file (picture
// tracking and times, tag clocks, the rate probe, the JSON report).
// Recovery gives packets with plausible headers and damaged ranges that
// together cover the input exactly, in order, and the same packets however
// the bytes arrive; strict reading gives well-framed packets back to back
// until it reports damage. The helpers report only offsets inside the
// payload. The skimming reader gives the packets recovery gives before its
// first damage, with the heads of their video, and then stops. The summary
// counts the packets and damage the reader gives, its times are finite and
// its JSON report parses.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "stream/m4v.h"
#include "stream/packet_skim.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"
#include "stream/picture_clock.h"
#include "stream/stream_info.h"

namespace {

void checkPayload(const uint8_t* video, size_t size) {
    using namespace tarnel::m4v;
    const PayloadScan scan = scanPayload(video, size, std::nullopt);
    for (const Vop& vop : scan.vops) FUZZ_CHECK(vop.offset + 4 <= vop.end && vop.end <= size);
    if (scan.vol) FUZZ_CHECK(scan.vol->width >= 0 && scan.vol->width < 8192 && scan.vol->height < 8192);

    // Pictures tile the payload from its start to its end.
    size_t expectedBegin = 0;
    for (const Unit& unit : splitPictures(video, size)) {
        FUZZ_CHECK(unit.begin == expectedBegin && unit.begin < unit.end && unit.end <= size);
        expectedBegin = unit.end;
    }
    FUZZ_CHECK(expectedBegin == size);
}

using Span = std::pair<uint64_t, uint64_t>;  // offset, length

// The packets examineBytes finds when it is given no more bytes than it
// asks for each time, as a parser fed in small pieces sees them.
std::vector<Span> packetsInSmallSteps(const uint8_t* data, size_t size) {
    std::vector<Span> packets;
    size_t at = 0;
    size_t wanted = kPacketHeaderBytes;
    bool inSync = true;
    while (at < size) {
        const size_t given = std::min(wanted, size - at);
        const tarnel::SyncStep step = tarnel::examineBytes(data + at, given, inSync, at + given == size);
        if (step.kind == tarnel::SyncStep::NeedMore) {
            FUZZ_CHECK(step.bytes > given);
            wanted = step.bytes;
            continue;
        }
        FUZZ_CHECK(step.bytes > 0 && step.bytes <= given);
        if (step.kind == tarnel::SyncStep::Packet) packets.emplace_back(at, step.bytes);
        inSync = step.kind == tarnel::SyncStep::Packet;
        at += step.bytes;
        wanted = kPacketHeaderBytes;
    }
    return packets;
}

size_t readRecovering(const std::string& path, const uint8_t* data, size_t size) {
    tarnel::PacketReader reader(path);
    FUZZ_CHECK(reader.fileSize() == size);
    std::vector<tarnel::DamagedRange> reported;
    reader.onDamage = [&](const tarnel::DamagedRange& range) { reported.push_back(range); };
    std::vector<Span> packets;
    uint64_t covered = 0;
    size_t ranges = 0;
    auto coverDamage = [&] {
        for (; ranges < reader.damage().size(); ++ranges) {
            const tarnel::DamagedRange& range = reader.damage()[ranges];
            FUZZ_CHECK(range.offset == covered && range.length > 0 && range.nextPacketIndex == packets.size());
            FUZZ_CHECK(!range.reason.empty());
            covered += range.length;
        }
    };
    tarnel::Packet packet;
    while (reader.next(packet)) {
        coverDamage();
        FUZZ_CHECK(packet.index == packets.size() && packet.offset == covered);
        FUZZ_CHECK(packet.bytes.size() == static_cast<size_t>(packet.header.length));
        FUZZ_CHECK(std::memcmp(packet.bytes.data(), data + packet.offset, packet.bytes.size()) == 0);
        FUZZ_CHECK(tarnel::plausibleHeader(packet.bytes.data()));
        checkPayload(packet.video(), static_cast<size_t>(packet.header.videoLength));
        packets.emplace_back(packet.offset, packet.bytes.size());
        covered += packet.bytes.size();
    }
    coverDamage();
    FUZZ_CHECK(covered == size && reader.position() == size);
    FUZZ_CHECK(reported.size() == reader.damage().size());
    FUZZ_CHECK(packetsInSmallSteps(data, size) == packets);
    return packets.size();
}

// `tarnel info --json --tag ms` over the file: what it counts is what the
// reader gives, and the report parses with those counts.
void summarize(const std::string& path, size_t packets) {
    tarnel::PacketReader reader(path);
    tarnel::InfoPass pass;
    pass.name = "clip.tpk";
    pass.millisecondTags = true;
    std::string report;
    const tarnel::StreamSummary summary =
        tarnel::writeInfoJson(reader, pass, [&](const std::string& text) { report += text; });
    FUZZ_CHECK(summary.packets == packets && summary.error.empty());
    FUZZ_CHECK(summary.damage.size() == reader.damage().size());
    for (const tarnel::PicturePart& part : summary.parts) {
        FUZZ_CHECK(std::isfinite(part.duration()) && part.duration() >= 0);
        if (auto rate = part.pictureRate()) FUZZ_CHECK(rate->num > 0 && rate->den > 0);
    }
    FUZZ_CHECK(nlohmann::json::accept(report));
    const nlohmann::json json = nlohmann::json::parse(report);
    FUZZ_CHECK(json["packets"].size() == packets && json["summary"]["packets"] == packets);

    if (auto rate = tarnel::probeFrameRate(path)) FUZZ_CHECK(rate->num > 0 && rate->den > 0);
    if (auto code = tarnel::firstAudioCodec(path)) FUZZ_CHECK(tarnel::audioCodecByCode(*code) != nullptr);
}

void readStrictly(const std::string& path, size_t size) {
    tarnel::PacketReader reader(path, tarnel::ReadMode::Strict);
    tarnel::Packet packet;
    uint64_t expectedOffset = 0;
    try {
        while (reader.next(packet)) {
            FUZZ_CHECK(packet.offset == expectedOffset);
            FUZZ_CHECK(packet.bytes.size() == static_cast<size_t>(packet.header.length));
            expectedOffset += packet.bytes.size();
        }
        FUZZ_CHECK(expectedOffset == size);  // a clean end only at the end of the file
    } catch (const tarnel::DamagedStream&) {
        FUZZ_CHECK(reader.position() == expectedOffset && expectedOffset < size);
    }
    FUZZ_CHECK(reader.damage().empty());
}

void skim(const std::string& path, size_t size) {
    tarnel::PacketReader reader(path);
    tarnel::PacketSkimmer skimmer(path);
    tarnel::Packet packet;
    tarnel::SkimmedPacket skimmed;
    for (;;) {
        const bool read = reader.next(packet) && reader.damage().empty();
        const bool skimmedOne = skimmer.next(skimmed);
        FUZZ_CHECK(read == skimmedOne);
        if (!read) break;
        FUZZ_CHECK(skimmed.index == packet.index && skimmed.offset == packet.offset);
        FUZZ_CHECK(skimmed.header.length == packet.header.length);
        const size_t head = std::min(static_cast<size_t>(packet.header.videoLength), tarnel::kSkimmedVideoBytes);
        FUZZ_CHECK(skimmed.videoHead.size() == head);
        FUZZ_CHECK(head == 0 || std::memcmp(skimmed.videoHead.data(), packet.video(), head) == 0);
    }
    // It stops at damage, or at the end of a clean file.
    FUZZ_CHECK(skimmer.damaged() == !(reader.damage().empty() && reader.position() == size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::MemoryFile file(data, size);
    const size_t packets = readRecovering(file.path(), data, size);
    readStrictly(file.path(), size);
    skim(file.path(), size);
    summarize(file.path(), packets);
    return 0;
}
