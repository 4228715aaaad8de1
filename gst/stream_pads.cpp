/*
 * Adds an element's video and audio source pads on demand and pushes buffers and events on them. A
 * pad is born in ensure(), reached through push() or addEnded() as well as directly. One segment
 * is kept for both pads, and a due flag for each sends it just ahead of that pad's next buffer or
 * EOS. The pads share a flow combiner, so that upstream gets one flow for both, and a group id
 * that ties their streams together.
 */
#include "stream_pads.h"

#include <initializer_list>

namespace tarnel_gst {

StreamPads::StreamPads(GstElement* element, GstStaticPadTemplate* videoTemplate, GstStaticPadTemplate* audioTemplate,
                       GstPadQueryFunction query, GstPadEventFunction event)
    : element_(element), templates_{videoTemplate, audioTemplate}, query_(query), event_(event),
      groupId_(gst_util_group_id_next()),
      flows_(gst_flow_combiner_new()) {
    gst_segment_init(&segment_, GST_FORMAT_TIME);
}

StreamPads::~StreamPads() { gst_flow_combiner_free(flows_); }

GstPad* StreamPads::ensure(Kind kind) {
    if (pads_[kind]) return pads_[kind];
    GstStaticPadTemplate* padTemplate = templates_[kind];
    GstPad* pad = gst_pad_new_from_static_template(padTemplate, padTemplate->name_template);
    gst_pad_use_fixed_caps(pad);
    if (query_) gst_pad_set_query_function(pad, query_);
    if (event_) gst_pad_set_event_function(pad, event_);
    // A pad has to be active to take events, and stream-start has to come before caps and segment.
    // It is sticky, so a peer linked after gst_element_add_pad() still receives it.
    gst_pad_set_active(pad, TRUE);
    gchar* id = gst_pad_create_stream_id(pad, element_, padTemplate->name_template);
    GstEvent* event = gst_event_new_stream_start(id);
    g_free(id);
    gst_event_set_group_id(event, groupId_);
    gst_pad_push_event(pad, event);
    pads_[kind] = pad;
    segmentDue_[kind] = true;
    gst_flow_combiner_add_pad(flows_, pad);
    gst_element_add_pad(element_, pad);
    if (pads_[Video] && pads_[Audio]) finish();
    return pad;
}

void StreamPads::pushDueSegment(Kind kind) {
    if (!pads_[kind] || !segmentDue_[kind]) return;
    gst_pad_push_event(pads_[kind], gst_event_new_segment(&segment_));
    segmentDue_[kind] = false;
}

GstFlowReturn StreamPads::push(Kind kind, GstBuffer* buffer) {
    GstPad* pad = ensure(kind);
    pushDueSegment(kind);
    const GstFlowReturn flow = gst_flow_combiner_update_pad_flow(flows_, pad, gst_pad_push(pad, buffer));
    // Until no-more-pads the other stream may still come and be linked.
    return flow == GST_FLOW_NOT_LINKED && !finished_ ? GST_FLOW_OK : flow;
}

void StreamPads::pushDueSegments() {
    pushDueSegment(Video);
    pushDueSegment(Audio);
}

void StreamPads::takeStreamStart(GstEvent* streamStart) {
    // An event without a group id gets a fresh one. Pads already added keep the stream-start they
    // were given.
    if (!gst_event_parse_group_id(streamStart, &groupId_)) groupId_ = gst_util_group_id_next();
}

void StreamPads::takeSegment(const GstSegment& segment) {
    // A segment in bytes, for instance, says nothing about picture times, so an open time segment
    // from 0 stands in for it.
    if (segment.format == GST_FORMAT_TIME)
        gst_segment_copy_into(&segment, &segment_);
    else
        gst_segment_init(&segment_, GST_FORMAT_TIME);
    segmentDue_[Video] = segmentDue_[Audio] = true;
    // After a flush an ended pad ends again, or its sink would wait to preroll.
    for (Kind kind : {Video, Audio})
        if (ended_[kind] && !GST_PAD_IS_EOS(pads_[kind])) pushEnd(kind);
}

void StreamPads::pushEnd(Kind kind) {
    pushDueSegment(kind);
    gst_pad_push_event(pads_[kind], gst_event_new_eos());
}

void StreamPads::addEnded(Kind kind) {
    if (pads_[kind]) return;
    ensure(kind);
    ended_[kind] = true;
    pushEnd(kind);
}

void StreamPads::finish() {
    if (finished_) return;
    finished_ = true;
    gst_element_no_more_pads(element_);
}

void StreamPads::resetFlows() { gst_flow_combiner_reset(flows_); }

void StreamPads::remove() {
    for (GstPad*& pad : pads_) {
        if (!pad) continue;
        // The combiner lets go first, because the element's reference may be the pad's last. `pad`
        // refers to the array entry, so clearing it makes ensure() build a new pad.
        gst_flow_combiner_remove_pad(flows_, pad);
        gst_element_remove_pad(element_, pad);
        pad = nullptr;
    }
    ended_[Video] = ended_[Audio] = false;
    segmentDue_[Video] = segmentDue_[Audio] = true;
    gst_segment_init(&segment_, GST_FORMAT_TIME);
    finished_ = false;
}

}  // namespace tarnel_gst
