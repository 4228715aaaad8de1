// The two source pads of an element that splits a packet stream into its
// video and its audio (tarneldec, tarneldemux): each pad is added when its
// stream appears, with its stream-start, and gets the input's segment
// ahead of its first buffer; no-more-pads follows once both are there or
// the stream ends. A medium the stream does not show still gets its pad,
// so that a pipeline linked to both pads prerolls and ends: ended at once
// when upstream knows the file lacks it or has no more of it, else (see
// MediaProbe) following the other medium with GAP events, and ended with
// the stream. A pad whose medium stops for kPacketsShowingAbsence packets
// follows the other with GAP events too. Streaming thread only, except
// remove() when stopped.
#pragma once

#include <gst/base/gstflowcombiner.h>
#include <gst/gst.h>

#include <cstddef>

namespace tarnel_gst {

// Packets in a row without a medium after which it is taken for absent for
// now.
constexpr size_t kPacketsShowingAbsence = 64;

class StreamPads {
public:
    enum Kind { Video, Audio };

    // `absentCaps`: what the pad of a medium the stream does not show
    // announces (taken). `query` and `event` take queries and events on the
    // pads (nullptr: the defaults).
    StreamPads(GstElement* element, GstStaticPadTemplate* videoTemplate, GstStaticPadTemplate* audioTemplate,
               GstCaps* absentVideoCaps, GstCaps* absentAudioCaps, GstPadQueryFunction query = nullptr,
               GstPadEventFunction event = nullptr);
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

    // Upstream (the parser's index of a file) knows where the medium ends:
    // the offset of its last packet.
    void setEndsAfter(Kind kind, guint64 offset) { endsAfter_[kind] = offset; }
    // Whether a packet at `offset` in the file (GST_BUFFER_OFFSET_NONE:
    // unknown) comes after the medium's end, and its pad has not ended yet
    // in this segment.
    bool endsBefore(Kind kind, guint64 offset) const;
    // Ends the pad until the next segment (a seek before the end).
    void endInSegment(Kind kind);
    // Upstream (the parser's index of a file) knows the stream holds no such medium.
    void setLacking(Kind kind, bool lacking) { lacking_[kind] = lacking; }
    // A medium the stream does not show (for now): its pad, announced, gets
    // a GAP from the segment's start and follows the other with GAP events
    // until data comes.
    void markAbsent(Kind kind);
    // Follows one packet in stream order, after what it gave was pushed:
    // whether it carried each medium.
    void followPacket(bool video, bool audio);
    // At the end of the stream: every pad gets its segment if still due, a
    // medium that never came gets a pad that ends with the others (when
    // there is any pad), and no more pads come. False when the stream gave
    // nothing at all.
    bool endStream();

    void takeStreamStart(GstEvent* streamStart);
    // A new input segment (in time, or an open one), due on every pad.
    void takeSegment(const GstSegment& segment);
    const GstSegment& segment() const { return segment_; }
    void resetFlows();
    void remove();

private:
    void pushDueSegment(Kind kind);
    // The pad of a medium the stream lacks, with its caps unless it has some.
    void ensureAbsent(Kind kind);
    void addEnded(Kind kind);
    // A GAP on the pad from where it stands up to where the other one stands.
    void gapToOther(Kind kind);
    void finish();  // no more pads

    GstElement* element_;
    GstStaticPadTemplate* templates_[2];
    GstCaps* absentCaps_[2];
    GstPadQueryFunction query_;
    GstPadEventFunction event_;
    GstPad* pads_[2] = {nullptr, nullptr};
    bool segmentDue_[2] = {true, true};
    bool lacking_[2] = {false, false};
    bool ended_[2] = {false, false};
    bool absent_[2] = {false, false};
    guint64 endsAfter_[2] = {GST_BUFFER_OFFSET_NONE, GST_BUFFER_OFFSET_NONE};
    bool endedInSegment_[2] = {false, false};
    size_t packetsWithout_[2] = {0, 0};
    // Where each pad's last buffer or gap ends (none: nothing since the segment).
    GstClockTime position_[2] = {GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
    GstSegment segment_;
    bool finished_ = false;
    guint groupId_;
    GstFlowCombiner* flows_;
};

// Posts an element error from a streaming thread once the pipeline's state
// change has returned. A stream that ends at once can end while the
// application is still inside gst_element_set_state(); hosts such as
// gst-launch-1.0 quit their main loop from a bus sync handler and lose an
// error posted before that loop runs. The wait is bounded (a second, and a
// twentieth of one for the host's loop to start), and ends when the pipeline stops.
void postErrorAfterStateChange(GstElement* element, GQuark domain, gint code, const char* text, const char* debug,
                               const char* file, const char* function, int line);
#define TARNEL_STREAM_ERROR(element, code, text, debug)                                                            \
    tarnel_gst::postErrorAfterStateChange(GST_ELEMENT(element), GST_STREAM_ERROR, GST_STREAM_ERROR_##code, text,   \
                                          debug, __FILE__, GST_FUNCTION, __LINE__)

// Maps a buffer that holds one whole packet for reading. Bytes without
// packet caps ahead of them came straight from a source: that is an error
// naming tarnelparse, which cuts packets from bytes, and the buffer is
// dropped.
GstFlowReturn mapPacketBuffer(GstElement* element, bool packetCaps, GstBuffer* buffer, GstMapInfo& map);

}  // namespace tarnel_gst
