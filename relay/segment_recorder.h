// Writes a live stream's packets into segment files of about a given length,
// each named by the wall-clock time of its first packet and starting where a
// decoder can take the stream up, so that each plays on its own and all of
// them together hold every packet once, in order.
#pragma once

#include <cstdio>
#include <string>

#include "stream/packet_pacer.h"
#include "stream/packet_stream.h"
#include "stream/stream_entry.h"

namespace tarnel {

class SegmentRecorder {
public:
    // Files DIR/PREFIX_%Y%m%dT%H%M%S.tpk in UTC, as remux --start-from-name reads them.
    SegmentRecorder(std::string folder, std::string prefix, double segmentSeconds);
    ~SegmentRecorder();
    void write(const Packet& packet);
    // Completes the segment being written; throws StreamError.
    void finish();

private:
    void start(const std::string& stamp);

    std::string folder_;
    std::string prefix_;
    double segmentSeconds_;
    StreamEntry entry_;
    PacketPacer pacer_;
    double segmentStart_ = 0;  // stream time of the segment's first packet
    FILE* file_ = nullptr;
    std::string stamp_;  // the segment's UTC start, %Y%m%dT%H%M%S
    std::string partialPath_;
    std::string path_;
};

}  // namespace tarnel
