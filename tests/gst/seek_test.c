/* Seeking in a packet stream file through tarnelparse and tarneldec or
 * tarneldemux: the duration and seekability queries answer, and key-unit
 * and accurate seeks go on from the I-VOP at or before the target, not from
 * the start. The I-VOPs' times come from tarneldemux's keyframe flags. */
#include <gst/check/gstcheck.h>

#define SAMPLE TARNEL_SAMPLE_DIR "/sample_352x288_mulaw.tpk"

static void note_keyframe(GstElement *sink G_GNUC_UNUSED, GstBuffer *buffer, GstPad *pad G_GNUC_UNUSED, gpointer times) {
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) g_array_append_val((GArray *)times, GST_BUFFER_PTS(buffer));
}

/* Plays a pipeline to its end; fails on an error or after a minute. */
static void play_to_end(GstElement *pipeline) {
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus(pipeline);
  GstMessage *message =
      gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, (GstMessageType)(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  fail_unless(message != NULL && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS);
  gst_message_unref(message);
  gst_object_unref(bus);
  gst_element_set_state(pipeline, GST_STATE_NULL);
}

/* The display times of the stream's I-VOPs, in order. */
static GArray *intra_times(void) {
  GArray *times = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
  GstElement *pipeline = gst_parse_launch(
      "filesrc location=" SAMPLE " ! tarnelparse ! tarneldemux name=d "
      "d.video ! fakesink name=out sync=false signal-handoffs=true",
      NULL);
  fail_unless(pipeline != NULL);
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect(out, "handoff", G_CALLBACK(note_keyframe), times);
  play_to_end(pipeline);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return times;
}

typedef struct {
  GArray *decoded;  /* times of the pictures the element pushed since the seek */
  GArray *rendered; /* of those the sink rendered (inside the segment) */
} Seen;

/* Counts from the seek's flush on: pictures pushed before it are not the seek's. */
static GstPadProbeReturn count_decoded(GstPad *pad G_GNUC_UNUSED, GstPadProbeInfo *info, gpointer data) {
  Seen *seen = data;
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_FLUSH) {
    if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_FLUSH_STOP) {
      g_array_set_size(seen->decoded, 0);
      g_array_set_size(seen->rendered, 0);
    }
    return GST_PAD_PROBE_OK;
  }
  GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
  g_array_append_val(seen->decoded, pts);
  return GST_PAD_PROBE_OK;
}

static void count_rendered(GstElement *sink G_GNUC_UNUSED, GstBuffer *buffer, GstPad *pad G_GNUC_UNUSED, gpointer data) {
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  g_array_append_val(((Seen *)data)->rendered, pts);
}

/* Opens the sample paused with `element` after the parser, checks the
 * queries, seeks to `target` with `flags` and plays to the end, noting the
 * pictures after the seek. */
static void seek_and_play(const char *element, GstSeekFlags flags, GstClockTime target, Seen *seen) {
  gchar *description = g_strdup_printf(
      "filesrc location=" SAMPLE " ! tarnelparse ! %s name=d "
      "d.video ! queue ! fakesink name=video sync=false signal-handoffs=true d.audio ! queue ! fakesink sync=false",
      element);
  GstElement *pipeline = gst_parse_launch(description, NULL);
  g_free(description);
  fail_unless(pipeline != NULL);
  GstElement *decoder = gst_bin_get_by_name(GST_BIN(pipeline), "d");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  fail_unless_equals_int(gst_element_get_state(pipeline, NULL, NULL, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);

  gint64 duration = 0;
  fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
  fail_unless_equals_uint64(duration, 4 * GST_SECOND);
  GstQuery *seeking = gst_query_new_seeking(GST_FORMAT_TIME);
  fail_unless(gst_element_query(pipeline, seeking));
  gboolean seekable = FALSE;
  gst_query_parse_seeking(seeking, NULL, &seekable, NULL, NULL);
  fail_unless(seekable);
  gst_query_unref(seeking);

  /* From here on every picture counts: those the seek makes the decoder push, and those the sink shows. */
  seen->decoded = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
  seen->rendered = g_array_new(FALSE, FALSE, sizeof(GstClockTime));
  GstPad *video = gst_element_get_static_pad(decoder, "video");
  fail_unless(video != NULL);
  gst_pad_add_probe(video, GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_FLUSH, count_decoded, seen, NULL);
  gst_object_unref(video);
  g_signal_connect(sink, "handoff", G_CALLBACK(count_rendered), seen);
  fail_unless(gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | flags, (gint64)target));
  play_to_end(pipeline);
  gst_object_unref(sink);
  gst_object_unref(decoder);
  gst_object_unref(pipeline);
}

static GstClockTime intra_at_or_before(GstClockTime target) {
  GArray *intras = intra_times();
  fail_unless(intras->len > 1);
  GstClockTime found = 0;
  for (guint i = 0; i < intras->len; ++i)
    if (g_array_index(intras, GstClockTime, i) <= target) found = g_array_index(intras, GstClockTime, i);
  g_array_free(intras, TRUE);
  return found;
}

/* 100 pictures at 25 per second, numbered by their times. */
static guint pictures_from(GstClockTime time) { return 100 - (guint)(time / (40 * GST_MSECOND)); }

/* The element after the parser: pictures decoded, or coded pictures. */
static const char *const elements[] = {"tarneldec", "tarneldemux"};

GST_START_TEST(key_unit_seek_lands_on_the_intra_vop_before) {
  const GstClockTime target = 2900 * GST_MSECOND;
  const GstClockTime intra = intra_at_or_before(target);
  fail_unless(intra > 0 && intra < target);
  Seen seen;
  seek_and_play(elements[__i__], GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE, target, &seen);
  fail_unless(seen.decoded->len > 0);
  fail_unless_equals_uint64(g_array_index(seen.decoded, GstClockTime, 0), intra);
  fail_unless_equals_int(seen.decoded->len, pictures_from(intra));
  fail_unless_equals_uint64(g_array_index(seen.rendered, GstClockTime, 0), intra);
  g_array_free(seen.decoded, TRUE);
  g_array_free(seen.rendered, TRUE);
}
GST_END_TEST;

GST_START_TEST(accurate_seek_decodes_from_the_intra_vop_and_shows_the_target) {
  const GstClockTime target = 2900 * GST_MSECOND;
  const GstClockTime intra = intra_at_or_before(target);
  Seen seen;
  seek_and_play(elements[__i__], GST_SEEK_FLAG_ACCURATE, target, &seen);
  fail_unless(seen.decoded->len > 0);
  fail_unless_equals_uint64(g_array_index(seen.decoded, GstClockTime, 0), intra);
  fail_unless_equals_int(seen.decoded->len, pictures_from(intra));
  /* The sink shows from the picture at the target on. */
  fail_unless(seen.rendered->len > 0);
  fail_unless_equals_uint64(g_array_index(seen.rendered, GstClockTime, 0), 2880 * GST_MSECOND);
  g_array_free(seen.decoded, TRUE);
  g_array_free(seen.rendered, TRUE);
}
GST_END_TEST;

static Suite *seek_suite(void) {
  Suite *suite = suite_create("tarnel seeking");
  TCase *cases = tcase_create("seek");
  tcase_set_timeout(cases, 120);
  tcase_add_loop_test(cases, key_unit_seek_lands_on_the_intra_vop_before, 0, G_N_ELEMENTS(elements));
  tcase_add_loop_test(cases, accurate_seek_decodes_from_the_intra_vop_and_shows_the_target, 0,
                      G_N_ELEMENTS(elements));
  suite_add_tcase(suite, cases);
  return suite;
}

GST_CHECK_MAIN(seek);
