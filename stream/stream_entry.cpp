/*
 * Tells whether a decoder can join the stream at a packet, and builds that packet's bytes for the
 * join. follow keeps the header bytes of the latest VOL and notes whether the packet just followed
 * carries them; startingBytes reads both, so it has to be given the packet last passed to follow.
 */
#include "stream/stream_entry.h"

#include <algorithm>

namespace tarnel {

bool StreamEntry::follow(const Packet& packet) {
    ownHeaders_ = false;
    // A packet without readable video can start a stream only while no headers are held, that is,
    // before the first VOL.
    if (packetLayoutProblem(packet.header) || packet.header.videoLength <= 0) return headers_.empty();
    const uint8_t* video = packet.video();
    const size_t size = size_t(packet.header.videoLength);
    m4v::PayloadScan scan = tracker_.scan(video, size);
    if (scan.vol) {
        const m4v::Unit headers = m4v::configHeaders(scan, size);
        headers_.assign(video + headers.begin, video + headers.end);
        ownHeaders_ = true;
    }
    tracker_.yieldsPicture(scan, video);
    if (headers_.empty()) return true;  // video before any VOL: nothing decodes yet anyway
    return !scan.vops.empty() && scan.vops.front().codingType == m4v::VopType::I;
}

std::vector<uint8_t> StreamEntry::startingBytes(const Packet& packet) const {
    if (ownHeaders_ || headers_.empty() || packet.header.videoLength <= 0) return packet.bytes;
    // 30 bytes of headers ahead of 600 video bytes in a packet of length 1000 give a videoLength
    // of 630 and a length of 1030.
    PacketHeader header = packet.header;
    header.length += int32_t(headers_.size());
    header.videoLength += int32_t(headers_.size());
    // A packet with no room left keeps its bytes: the decoder then waits for the next VOL.
    if (declaredLengthProblem(header) || packetLayoutProblem(header)) return packet.bytes;
    std::vector<uint8_t> bytes(size_t(header.length));
    writePacketHeader(header, bytes.data());
    const size_t videoAt = size_t(packet.header.videoOffset());
    // Whatever lies between packet header and video stays ahead of the inserted headers; the last
    // copy takes the video and all that follows it.
    auto out = std::copy(packet.bytes.begin() + kPacketHeaderBytes, packet.bytes.begin() + ptrdiff_t(videoAt),
                         bytes.begin() + kPacketHeaderBytes);
    out = std::copy(headers_.begin(), headers_.end(), out);
    std::copy(packet.bytes.begin() + ptrdiff_t(videoAt), packet.bytes.end(), out);
    return bytes;
}

}  // namespace tarnel
