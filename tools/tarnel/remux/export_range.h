// What part of a planned export is written: from the picture at --from
// (decoded from the I-VOP before it) up to the first picture at or after
// --to, and the timing each output file's tracks start with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "remux/export_plan.h"

namespace tarnel {

struct ExportRange {
    size_t firstInput = 0;
    std::optional<size_t> firstPoint;  // the resume point writing starts at; else the first input's start
    size_t lastInput = 0;
    std::optional<size_t> lastPacket;  // of lastInput: the last one whose pictures are written
    int64_t zeroMicros = 0;            // the timeline's time at the first file's 0: the picture at --from
    int64_t leadMicros = 0;            // how far before it the I-VOP it is decoded from is
    std::optional<int64_t> endMicros;  // on the timeline: the first picture at or after --to (or --to)
};

// `fromMicros`, `toMicros` on the joined timeline. Throws ToolError when
// there is no picture to cut at.
ExportRange selectRange(const ExportPlan& plan, std::optional<int64_t> fromMicros, std::optional<int64_t> toMicros);

// The tracks' timing for packets written from `point` on, in a file whose 0
// is `zeroMicros` of the timeline and which ends at `endMicros`.
struct ExportTiming {
    PictureClock clock;
    std::optional<m4v::VolHeader> vol;
    StreamTime origin;         // the display time that is originMicros into the file
    int64_t originMicros = 0;
    int64_t audioSamples = 0;  // of the section before the point
    int64_t audioMicros = 0;   // where the section's first sample is in the file
    TagClock tags;
    PictureTracker tracker;
    int64_t spanBegin = 0, spanEnd = 0;  // the part of the file the section covers
};
ExportTiming timingAt(const ExportPlan& plan, size_t point, int64_t zeroMicros, std::optional<int64_t> endMicros,
                      bool millisecondTags);

// The resume point at the start of the section that begins at `packet` of
// `input`, if one does.
std::optional<size_t> sectionStartPoint(const ExportPlan& plan, size_t input, size_t packet);

}  // namespace tarnel
