/*
 * Creates, feeds and ends an element's video and audio pads so that neither holds up a pipeline
 * linked to both. Data enters through push(), which adds the pad if needed, sends a due segment
 * and records in position_ how far the pad has got. followPacket() then compares the two media and
 * lets a silent pad catch up by GAP events or end. takeSegment() makes segments due again,
 * endStream() completes the set of pads, and remove() returns to the starting state.
 */
#include "stream_pads.h"

#include <initializer_list>

namespace tarnel_gst {

StreamPads::StreamPads(GstElement* element, GstStaticPadTemplate* videoTemplate, GstStaticPadTemplate* audioTemplate,
                       GstCaps* absentVideoCaps, GstCaps* absentAudioCaps, GstPadQueryFunction query,
                       GstPadEventFunction event)
    : element_(element), templates_{videoTemplate, audioTemplate}, absentCaps_{absentVideoCaps, absentAudioCaps},
      query_(query), event_(event), groupId_(gst_util_group_id_next()), flows_(gst_flow_combiner_new()) {
    gst_segment_init(&segment_, GST_FORMAT_TIME);
}

StreamPads::~StreamPads() {
    gst_flow_combiner_free(flows_);
    for (GstCaps* caps : absentCaps_) gst_caps_unref(caps);
}

// The pad is activated before its stream-start, since an inactive pad refuses events, and it has
// that event before the element shows it to the application. pads_ holds a borrowed pointer: the
// element owns the pad. Adding the second pad also announces no-more-pads.
GstPad* StreamPads::ensure(Kind kind) {
    if (pads_[kind]) return pads_[kind];
    GstStaticPadTemplate* padTemplate = templates_[kind];
    GstPad* pad = gst_pad_new_from_static_template(padTemplate, padTemplate->name_template);
    gst_pad_use_fixed_caps(pad);
    if (query_) gst_pad_set_query_function(pad, query_);
    if (event_) gst_pad_set_event_function(pad, event_);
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

// GStreamer wants stream-start, caps and segment in that order, so the pad's caps must be set
// before the first push. The buffer's times are read first because gst_pad_push() takes the
// buffer.
GstFlowReturn StreamPads::push(Kind kind, GstBuffer* buffer) {
    GstPad* pad = ensure(kind);
    pushDueSegment(kind);
    absent_[kind] = false;
    if (GST_BUFFER_PTS_IS_VALID(buffer)) {
        GstClockTime end = GST_BUFFER_PTS(buffer);
        if (GST_BUFFER_DURATION_IS_VALID(buffer)) end += GST_BUFFER_DURATION(buffer);
        // The position only moves forward, so a buffer with an earlier end does not pull it back.
        if (!GST_CLOCK_TIME_IS_VALID(position_[kind]) || end > position_[kind]) position_[kind] = end;
    }
    const GstFlowReturn flow = gst_flow_combiner_update_pad_flow(flows_, pad, gst_pad_push(pad, buffer));
    // Until no-more-pads the other stream may still come and be linked.
    return flow == GST_FLOW_NOT_LINKED && !finished_ ? GST_FLOW_OK : flow;
}

void StreamPads::ensureAbsent(Kind kind) {
    GstPad* pad = ensure(kind);
    // Caps the pad already has are kept, so the placeholder never replaces those of real data.
    if (!gst_pad_has_current_caps(pad)) gst_pad_set_caps(pad, absentCaps_[kind]);
    pushDueSegment(kind);
}

void StreamPads::addEnded(Kind kind) {
    ensureAbsent(kind);
    // Unlike endedInSegment_, this outlasts new segments; only remove() clears it.
    ended_[kind] = true;
    gst_pad_push_event(pads_[kind], gst_event_new_eos());
}

void StreamPads::gapToOther(Kind kind) {
    const GstClockTime end = position_[kind == Video ? Audio : Video];
    GstClockTime start = GST_CLOCK_TIME_IS_VALID(position_[kind]) ? position_[kind] : segment_.start;
    // With the other pad at 3 s and this one at 2.5 s, the GAP starts at 2.5 s and lasts 0.5 s.
    // Nothing is sent when the other has no position yet or is not ahead.
    if (!GST_CLOCK_TIME_IS_VALID(end) || end <= start) return;
    gst_pad_push_event(pads_[kind], gst_event_new_gap(start, end - start));
    position_[kind] = end;
}

void StreamPads::markAbsent(Kind kind) {
    if (ended_[kind]) return;
    ensureAbsent(kind);
    gst_pad_push_event(pads_[kind], gst_event_new_gap(segment_.start, GST_CLOCK_TIME_NONE));
    // The GAP above has no known length, so the position stays at the segment's start and later
    // GAPs begin there.
    position_[kind] = segment_.start;
    absent_[kind] = true;
}

bool StreamPads::endsBefore(Kind kind, guint64 offset) const {
    // The comparison is strict: the medium's last packet itself, at exactly endsAfter_, must still
    // get through.
    return endsAfter_[kind] != GST_BUFFER_OFFSET_NONE && offset != GST_BUFFER_OFFSET_NONE &&
           offset > endsAfter_[kind] && !endedInSegment_[kind] && !ended_[kind];
}

void StreamPads::endInSegment(Kind kind) {
    ensureAbsent(kind);
    gst_pad_push_event(pads_[kind], gst_event_new_eos());
    endedInSegment_[kind] = true;
}

void StreamPads::followPacket(bool video, bool audio) {
    const bool carried[2] = {video, audio};
    for (Kind kind : {Video, Audio}) {
        // Counted even when the checks below skip the medium. The 64th packet in a row without it
        // starts the GAPs, and one packet with it sets the count back to 0.
        packetsWithout_[kind] = carried[kind] ? 0 : packetsWithout_[kind] + 1;
        const bool otherThere = pads_[kind == Video ? Audio : Video] != nullptr;
        if (ended_[kind] || endedInSegment_[kind] || !otherThere) continue;
        if (lacking_[kind] && !pads_[kind]) {
            addEnded(kind);
        } else if (pads_[kind] && (absent_[kind] || packetsWithout_[kind] >= kPacketsShowingAbsence)) {
            // Only a pad there already: caps announced for a medium yet to
            // come could be wrong (a muxer would refuse the real ones).
            gapToOther(kind);
        }
    }
}

// Sends no EOS itself: the caller must do that after it returns true. A missing pad is made only
// beside an existing one, so an empty stream leaves no pads.
bool StreamPads::endStream() {
    for (Kind kind : {Video, Audio}) pushDueSegment(kind);
    if (any())
        for (Kind kind : {Video, Audio})
            if (!pads_[kind]) ensureAbsent(kind);  // the EOS that follows ends it
    finish();
    return any();
}

void StreamPads::takeStreamStart(GstEvent* streamStart) {
    // Only pads added later carry the new group id; stream-start is not sent again on existing
    // ones.
    if (!gst_event_parse_group_id(streamStart, &groupId_)) groupId_ = gst_util_group_id_next();
}

void StreamPads::takeSegment(const GstSegment& segment) {
    if (segment.format == GST_FORMAT_TIME)
        gst_segment_copy_into(&segment, &segment_);
    else
        gst_segment_init(&segment_, GST_FORMAT_TIME);
    // The segment is only marked due here and goes out ahead of the next buffer, placeholder caps
    // or end of stream, which leaves room for caps before it.
    segmentDue_[Video] = segmentDue_[Audio] = true;
    position_[Video] = position_[Audio] = GST_CLOCK_TIME_NONE;
    endedInSegment_[Video] = endedInSegment_[Audio] = false;
    // After a flush an ended pad ends again, or its sink would wait to preroll.
    for (Kind kind : {Video, Audio})
        if (ended_[kind] && !GST_PAD_IS_EOS(pads_[kind])) {
            // The EOS needs a segment ahead of it. A pad still at EOS was not flushed and needs
            // neither.
            pushDueSegment(kind);
            gst_pad_push_event(pads_[kind], gst_event_new_eos());
        }
}

void StreamPads::finish() {
    if (finished_) return;
    finished_ = true;
    gst_element_no_more_pads(element_);
}

void StreamPads::resetFlows() { gst_flow_combiner_reset(flows_); }

void StreamPads::remove() {
    // Clearing the pointer makes the next ensure() build a new pad. What setLacking() and
    // setEndsAfter() were told is forgotten too and has to be given again.
    for (GstPad*& pad : pads_) {
        if (!pad) continue;
        gst_flow_combiner_remove_pad(flows_, pad);
        gst_element_remove_pad(element_, pad);
        pad = nullptr;
    }
    for (Kind kind : {Video, Audio}) {
        ended_[kind] = lacking_[kind] = absent_[kind] = endedInSegment_[kind] = false;
        endsAfter_[kind] = GST_BUFFER_OFFSET_NONE;
        segmentDue_[kind] = true;
        packetsWithout_[kind] = 0;
        position_[kind] = GST_CLOCK_TIME_NONE;
    }
    gst_segment_init(&segment_, GST_FORMAT_TIME);
    finished_ = false;
}

// On GST_FLOW_OK the caller still owns the buffer and must unmap and release it; on any other
// result it is already released and must not be touched.
GstFlowReturn mapPacketBuffer(GstElement* element, bool packetCaps, GstBuffer* buffer, GstMapInfo& map) {
    if (!packetCaps) {
        gst_buffer_unref(buffer);
        const char* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(gst_element_get_factory(element)));
        gchar* text = g_strdup_printf("%s takes whole packets, as tarnelparse cuts them from a byte stream: put "
                                      "tarnelparse before it (filesrc ! tarnelparse ! %s)",
                                      name, name);
        TARNEL_STREAM_ERROR(element, WRONG_TYPE, text, "no caps came ahead of the first buffer");
        g_free(text);
        return GST_FLOW_NOT_NEGOTIATED;
    }
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        gst_buffer_unref(buffer);
        return GST_FLOW_ERROR;
    }
    return GST_FLOW_OK;
}

void postErrorAfterStateChange(GstElement* element, GQuark domain, gint code, const char* text, const char* debug,
                               const char* file, const char* function, int line) {
    // Climbs to the outermost parent, holding one reference at a time, because
    // gst_object_get_parent() returns a new one.
    GstObject* top = GST_OBJECT(gst_object_ref(element));
    while (GstObject* parent = gst_object_get_parent(top)) {
        gst_object_unref(top);
        top = parent;
    }
    // The application's gst_element_set_state() holds the top-level state
    // lock; one that stops the pipeline waits for this thread instead.
    auto stopping = [top] {
        GST_OBJECT_LOCK(top);
        // A target of READY or NULL means a stop is under way, which waits for this thread;
        // waiting for its lock in turn would stall both until the steps run out.
        const bool below = GST_STATE_TARGET(top) < GST_STATE_PAUSED;
        GST_OBJECT_UNLOCK(top);
        return below;
    };
    constexpr int kWaitSteps = 1000;
    for (int step = 0; GST_IS_ELEMENT(top) && step < kWaitSteps && !stopping(); ++step) {
        // The lock is only tested, never kept: getting it shows that no other thread is inside a
        // state change. Otherwise up to 1000 sleeps of 1 ms make the one-second limit.
        if (g_rec_mutex_trylock(GST_STATE_GET_LOCK(top))) {
            g_rec_mutex_unlock(GST_STATE_GET_LOCK(top));
            break;
        }
        g_usleep(1000);
    }
    // The host goes from the state change to its loop without a lock to show it.
    constexpr gulong kLoopStartMicroseconds = 50000;
    if (!stopping()) g_usleep(kLoopStartMicroseconds);
    gst_object_unref(top);
    // The message takes ownership of both strings, so it gets copies and the caller may free its
    // own.
    gst_element_message_full(element, GST_MESSAGE_ERROR, domain, code, g_strdup(text), debug ? g_strdup(debug) : nullptr,
                             file, function, line);
}

}  // namespace tarnel_gst
