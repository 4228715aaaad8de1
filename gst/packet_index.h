// The index tarnelparse builds of a packet stream file before its first
// packet goes out: each packet's offset and time, and the I-VOPs to seek
// to. It reads each packet's header and the head of its video up to the
// first VOP header, seeking over the rest and decoding nothing (and, past
// damage, the bytes up to the next packet); only the
// first packets' video is read whole, for the picture rate of streams
// with packed B-pictures.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "stream/m4v.h"

namespace tarnel_gst {

class PacketIndex {
public:
    // Reads `size` bytes at `offset` into `bytes`; false at the end of the
    // file or on an error.
    using Reader = std::function<bool(uint64_t offset, size_t size, std::vector<uint8_t>& bytes)>;

    struct Packet {
        uint64_t offset;
        uint64_t time;  // ns: the display time of its first VOP, or of the VOP before it
        bool intra;     // it holds an I-VOP
    };
    struct Intra {
        uint64_t offset;  // of the packet holding the I-VOP
        uint64_t time;    // ns: the I-VOP's display time
    };

    // Follows the packets of a file of `fileSize` bytes from offset 0 to
    // its end, past damage as tarnel::PacketReader goes past it (the same
    // packets, at the same offsets); times are on the stream's timeline
    // (tarnel::PictureTimeline: 0 is the first packet, the first picture
    // shown after the audio ahead of it; before it, a packet's time is its
    // place in the audio) and go on across damage.
    void build(const Reader& read, uint64_t fileSize);

    const std::vector<Packet>& packets() const { return packets_; }
    const std::vector<Intra>& intras() const { return intras_; }
    // Whether any packet holds a VOP, or audio of a codec the library decodes.
    bool hasVideo() const { return !intras_.empty() || (duration_ && videoSeen_); }
    bool hasAudio() const { return audioSeen_; }
    // The rate all the file's pictures show (tarnel::streamFrameRate), if
    // one; with packed B-pictures, the rate of the first packets' pictures.
    const std::optional<tarnel::m4v::FrameRate>& frameRate() const { return frameRate_; }
    // ns: where the last picture or the audio ends, whichever is later;
    // nullopt for a stream with neither.
    std::optional<uint64_t> duration() const { return duration_; }
    // The offset of the last packet that carries audio, or video (a VOP):
    // past it the medium has ended.
    std::optional<uint64_t> lastAudioPacket() const { return lastPacket_[1]; }
    std::optional<uint64_t> lastVideoPacket() const { return lastPacket_[0]; }
    // Bytes the last build found to belong to no packet.
    uint64_t skippedBytes() const { return skippedBytes_; }
    // The packet at `offset`, if it is one the index holds.
    const Packet* packetAt(uint64_t offset) const;

private:
    std::vector<Packet> packets_;
    std::vector<Intra> intras_;
    std::optional<uint64_t> duration_;
    std::optional<tarnel::m4v::FrameRate> frameRate_;
    bool videoSeen_ = false;
    bool audioSeen_ = false;
    uint64_t skippedBytes_ = 0;
    std::optional<uint64_t> lastPacket_[2];  // video, audio
};

}  // namespace tarnel_gst
