// When each packet of a stream is due, sent at the pace its pictures are
// shown: what a camera does, and what a relay of a file imitates.
#pragma once

#include <optional>

#include "stream/packet_stream.h"
#include "stream/picture_tracker.h"

namespace tarnel {

class PacketPacer {
public:
    // Seconds after the stream's first packet at which `packet` is due: the
    // display time of the picture it gives (pictures come out in display
    // order, so this never goes back); a packet that gives none is due with
    // the one before, or, in a stream without video, after the audio before it.
    double due(const Packet& packet);
    // The pace goes on after the last packet by one picture, as a stream
    // sent again from its start does.
    double end() const;

private:
    PictureTracker tracker_;
    std::optional<double> firstPicture_;
    double due_ = 0;
    double step_ = 0.04;  // of the last picture, or 25 fps until one is known
    double audioAhead_ = 0;  // audio since the last picture
};

}  // namespace tarnel
