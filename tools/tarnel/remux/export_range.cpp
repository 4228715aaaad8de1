/*
 * Turns the requested cut times into packets to read and clocks to start them with, all taken from
 * a finished plan that is left unchanged. selectRange() picks the pictures at both cuts and makes
 * the first one the file's zero. timingAt() then expresses a resume point's clocks relative to
 * that zero, and sectionStartPoint() finds the point at which a section begins.
 */
#include "remux/export_range.h"

#include <algorithm>

#include "tool_error.h"

namespace tarnel {

ExportRange selectRange(const ExportPlan& plan, std::optional<int64_t> fromMicros, std::optional<int64_t> toMicros) {
    const std::vector<PlannedPicture>& pictures = plan.pictures;
    ExportRange range;
    // The plan must hold at least one input, or this wraps around.
    range.lastInput = plan.inputs.size() - 1;
    if (!fromMicros && !toMicros) return range;
    if (pictures.empty()) throw ToolError("the inputs hold no pictures to cut at");
    if (fromMicros) {
        // The last picture shown at or before --from, else the first one.
        const PlannedPicture* first = nullptr;
        // With pictures at 0, 40000 and 80000, a start of 50000 picks 40000. Of pictures with
        // equal times, the first decoded wins.
        for (const PlannedPicture& picture : pictures)
            if (picture.micros <= *fromMicros && (!first || picture.micros > first->micros)) first = &picture;
        if (!first)
            first = &*std::min_element(pictures.begin(), pictures.end(),
                                       [](const auto& a, const auto& b) { return a.micros < b.micros; });
        range.zeroMicros = first->micros;
        range.firstPoint = first->decodeFrom;
        // Decoding from the resume point also yields pictures shown before the zero. If the
        // earliest is at 80000 and the zero at 120000, the lead is 40000.
        for (const PlannedPicture& picture : pictures)
            if (picture.decodeFrom == first->decodeFrom)
                range.leadMicros = std::max(range.leadMicros, first->micros - picture.micros);
        range.firstInput = plan.sections[plan.resumePoints[first->decodeFrom].section].input;
    }
    if (toMicros) {
        if (*toMicros <= range.zeroMicros) throw ToolError("--to is not after the picture at --from");
        // The first picture at or after --to; without one, --to itself.
        for (const PlannedPicture& picture : pictures)
            if (picture.micros >= *toMicros && (!range.endMicros || picture.micros < *range.endMicros))
                range.endMicros = picture.micros;
        if (!range.endMicros) range.endMicros = *toMicros;
        const PlannedPicture* last = nullptr;
        // Pictures are in decode order, so the last match is kept rather than the latest time.
        // With P at 120000, then B at 80000 and the end at 120000, reading must go on to the
        // B-VOP's packet.
        for (const PlannedPicture& picture : pictures)
            if (picture.micros < *range.endMicros) last = &picture;
        range.lastInput = plan.sections[last->section].input;
        range.lastPacket = last->packet;
    }
    return range;
}

ExportTiming timingAt(const ExportPlan& plan, size_t point, int64_t zeroMicros, std::optional<int64_t> endMicros,
                      bool millisecondTags) {
    const ResumePoint& resume = plan.resumePoints[point];
    const TimingSection& section = plan.sections[resume.section];
    ExportTiming timing;
    timing.clock = resume.clock;
    timing.vol = resume.vol;
    timing.audioSamples = resume.audioSamples;
    // Negative when the section begins before the cut: offset 0 with zero at 40000 gives -40000.
    timing.audioMicros = section.offsetMicros - zeroMicros;
    timing.tags = resume.tags;
    timing.tracker = resume.tracker;
    if (millisecondTags) {
        timing.origin = StreamTime{0, 1};
        timing.originMicros = section.offsetMicros - zeroMicros;
    } else {
        timing.origin = section.firstPicture.value_or(StreamTime{});
        PictureTimeline timeline = section.timeline;  // placed at its first picture, if it has one
        timing.originMicros = section.offsetMicros - zeroMicros + timeline.place(timing.origin).rescaled(kMicrosPerSecond);
    }
    int64_t end = endMicros ? std::min(section.endMicros, *endMicros) : section.endMicros;
    // A section from 0 to 10 s, cut at 4 s and 8 s, spans 0 to 4 s of the file.
    timing.spanBegin = std::max<int64_t>(0, section.offsetMicros - zeroMicros);
    timing.spanEnd = end - zeroMicros;
    return timing;
}

std::optional<size_t> sectionStartPoint(const ExportPlan& plan, size_t input, size_t packet) {
    for (size_t point = 0; point < plan.resumePoints.size(); ++point) {
        const ResumePoint& resume = plan.resumePoints[point];
        const TimingSection& section = plan.sections[resume.section];
        // When the section's first packet also holds an I-VOP it has two points; the earlier one,
        // made as the section opened, is returned.
        if (section.input == input && section.firstPacket == packet && resume.packet == packet) return point;
    }
    return std::nullopt;
}

}  // namespace tarnel
