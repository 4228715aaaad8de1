// The timeline of a remux that cuts, joins or dates its inputs, read from
// packet headers and the heads of their video before anything is written:
// where each picture is shown, where each input and each picture size
// begins on the joined timeline, and the packets a writer can start at
// with the clocks as they stand there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "stream/audio_codec.h"
#include "stream/m4v.h"
#include "stream/packet_stream.h"
#include "stream/picture_clock.h"
#include "stream/picture_size.h"
#include "stream/picture_timeline.h"
#include "stream/picture_tracker.h"
#include "stream/tag_clock.h"

namespace tarnel {

// A stretch of one input under one picture size: what one output file (or
// part of one, in a join) times afresh.
struct TimingSection {
    size_t input = 0;
    size_t firstPacket = 0;
    int64_t offsetMicros = 0;  // where it begins on the joined timeline
    // Its first picture's time as its VOP gives it, unset in a section
    // without pictures; and where its pictures sit in it (the stream's
    // rule: the first one after the audio ahead of its packet).
    std::optional<StreamTime> firstPicture;
    PictureTimeline timeline;
    int64_t endMicros = 0;  // its audio's or last picture's end, whichever is later
};

// The clocks before a packet that a writer can start at: an input's first
// packet, a new picture size's, or an I-VOP's.
struct ResumePoint {
    size_t section = 0;
    size_t packet = 0;
    uint64_t offset = 0;
    PictureClock clock;
    std::optional<m4v::VolHeader> vol;  // the VOL the packet's video is read with
    int64_t audioSamples = 0;           // of the section before the packet
    TagClock tags;                      // with --tag ms
    PictureTracker tracker;
};

struct PlannedPicture {
    size_t section = 0;
    size_t packet = 0;
    m4v::VopType type = m4v::VopType::I;
    int64_t micros = 0;     // on the joined timeline
    size_t decodeFrom = 0;  // the resume point whose packets decode it
};

struct InputPlan {
    std::string path;
    size_t packets = 0;
    bool skimmed = true;  // else read whole: the file has damage
    int64_t offsetMicros = 0;
    int64_t endMicros = 0;
};

struct ExportPlan {
    std::vector<InputPlan> inputs;
    std::vector<TimingSection> sections;
    std::vector<ResumePoint> resumePoints;
    std::vector<PlannedPicture> pictures;  // in decode order
    uint64_t bytesRead = 0;               // by the skimming, for its cost
};

struct PlanOptions {
    const AudioCodecInfo* codec = nullptr;  // the audio the remux keeps
    bool millisecondTags = false;
    // Each input's start on the wall clock, microseconds after the
    // first's, when known: a later one begins there, leaving a gap.
    std::vector<std::optional<int64_t>> startMicros;
};

ExportPlan planExport(const std::vector<std::string>& inputs, const PlanOptions& options);

}  // namespace tarnel
