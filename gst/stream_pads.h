// The two source pads of an element that splits a packet stream into its
// video and its audio (tarneldec, tarneldemux): each pad is added when its
// stream appears, with its stream-start, and gets the input's segment
// ahead of its first buffer; no-more-pads follows once both are there or
// the stream ends. Streaming thread only, except remove() when stopped.
#pragma once

#include <gst/base/gstflowcombiner.h>
#include <gst/gst.h>

namespace tarnel_gst {

class StreamPads {
public:
    enum Kind { Video, Audio };

    // `query` and `event` take queries and events on the pads (nullptr: the defaults).
    StreamPads(GstElement* element, GstStaticPadTemplate* videoTemplate, GstStaticPadTemplate* audioTemplate,
               GstPadQueryFunction query = nullptr, GstPadEventFunction event = nullptr);
    ~StreamPads();
    StreamPads(const StreamPads&) = delete;
    StreamPads& operator=(const StreamPads&) = delete;

    GstPad* pad(Kind kind) const { return pads_[kind]; }
    bool any() const { return pads_[Video] || pads_[Audio]; }
    // The pad, added first if its stream is new.
    GstPad* ensure(Kind kind);
    // Pushes on the pad, the segment first if due; the combined flow
    // (not-linked only once no more pads come).
    GstFlowReturn push(Kind kind, GstBuffer* buffer);
    // Every pad there gets the segment now if still due (ahead of an EOS).
    void pushDueSegments();

    void takeStreamStart(GstEvent* streamStart);
    // A new input segment (in time, or an open one), due on every pad.
    void takeSegment(const GstSegment& segment);
    const GstSegment& segment() const { return segment_; }
    // The pad of a stream the input does not have, ended at once (and
    // again at each new segment, after a flush), so that what a pipeline
    // linked to it finishes too.
    void addEnded(Kind kind);
    void finish();  // no more pads
    void resetFlows();
    void remove();

private:
    void pushDueSegment(Kind kind);
    void pushEnd(Kind kind);  // the segment if due, then EOS

    GstElement* element_;
    GstStaticPadTemplate* templates_[2];
    GstPadQueryFunction query_;
    GstPadEventFunction event_;
    GstPad* pads_[2] = {nullptr, nullptr};
    bool segmentDue_[2] = {true, true};
    bool ended_[2] = {false, false};
    GstSegment segment_;
    bool finished_ = false;
    guint groupId_;
    GstFlowCombiner* flows_;
};

}  // namespace tarnel_gst
