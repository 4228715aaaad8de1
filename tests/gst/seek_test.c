/* Seeking in a packet stream file through tarnelparse and tarneldec or
 * tarneldemux: the duration and seekability queries answer, and key-unit
 * and accurate seeks go on from the I-VOP at or before the target, not from
 * the start. The I-VOPs' times come from tarneldemux's keyframe flags. */
#include <gst/check/gstcheck.h>
#include <string.h>

#define SAMPLE TARNEL_SAMPLE_DIR "/sample_352x288_mulaw.tpk"

/* The coded pictures of a file as tarneldemux gives them: all their
 * display times, those of the I-VOPs, and where the last one ends. */
typedef struct {
  GArray *all;
  GArray *intras;
  GstClockTime end;
} StreamTimes;

static void note_picture(GstElement *sink G_GNUC_UNUSED, GstBuffer *buffer, GstPad *pad G_GNUC_UNUSED, gpointer data) {
  StreamTimes *times = data;
  GstClockTime pts = GST_BUFFER_PTS(buffer);
  g_array_append_val(times->all, pts);
  if (!GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) g_array_append_val(times->intras, pts);
  times->end = MAX(times->end, pts + GST_BUFFER_DURATION(buffer));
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

static StreamTimes stream_times(const char *file) {
  StreamTimes times = {g_array_new(FALSE, FALSE, sizeof(GstClockTime)), g_array_new(FALSE, FALSE, sizeof(GstClockTime)), 0};
  gchar *description = g_strdup_printf(
      "filesrc location=%s ! tarnelparse ! tarneldemux name=d d.video ! fakesink name=out sync=false signal-handoffs=true",
      file);
  GstElement *pipeline = gst_parse_launch(description, NULL);
  g_free(description);
  fail_unless(pipeline != NULL);
  GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
  g_signal_connect(out, "handoff", G_CALLBACK(note_picture), &times);
  play_to_end(pipeline);
  gst_object_unref(out);
  gst_object_unref(pipeline);
  return times;
}

static void free_stream_times(StreamTimes *times) {
  g_array_free(times->all, TRUE);
  g_array_free(times->intras, TRUE);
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

/* Opens `file` paused with `element` after the parser, checks the queries
 * (the duration `duration`), seeks to `target` with `flags` and plays to
 * the end, noting the pictures after the seek. */
static void seek_and_play(const char *file, GstClockTime duration_expected, const char *element, GstSeekFlags flags,
                          GstClockTime target, Seen *seen) {
  gchar *description = g_strdup_printf(
      "filesrc location=%s ! tarnelparse ! %s name=d "
      "d.video ! queue ! fakesink name=video sync=false signal-handoffs=true d.audio ! queue ! fakesink sync=false",
      file, element);
  GstElement *pipeline = gst_parse_launch(description, NULL);
  g_free(description);
  fail_unless(pipeline != NULL);
  GstElement *decoder = gst_bin_get_by_name(GST_BIN(pipeline), "d");
  GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "video");
  gst_element_set_state(pipeline, GST_STATE_PAUSED);
  fail_unless_equals_int(gst_element_get_state(pipeline, NULL, NULL, 30 * GST_SECOND), GST_STATE_CHANGE_SUCCESS);

  gint64 duration = 0;
  fail_unless(gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration));
  fail_unless_equals_uint64(duration, duration_expected);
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

static GstClockTime intra_at_or_before(const StreamTimes *times, GstClockTime target) {
  fail_unless(times->intras->len > 1);
  GstClockTime found = 0;
  for (guint i = 0; i < times->intras->len; ++i)
    if (g_array_index(times->intras, GstClockTime, i) <= target) found = g_array_index(times->intras, GstClockTime, i);
  return found;
}

/* The pictures shown from `time` on (the streams here have no B-pictures). */
static guint pictures_from(const StreamTimes *times, GstClockTime time) {
  guint count = 0;
  for (guint i = 0; i < times->all->len; ++i) count += g_array_index(times->all, GstClockTime, i) >= time;
  return count;
}

/* The element after the parser: pictures decoded, or coded pictures. */
static const char *const elements[] = {"tarneldec", "tarneldemux"};

/* A key-unit seek to `target` in `file`: the element after the parser
 * starts at the I-VOP at or before it, and so does the sink. */
static void check_key_unit_seek(const char *file, const char *element, GstClockTime target) {
  StreamTimes times = stream_times(file);
  const GstClockTime intra = intra_at_or_before(&times, target);
  fail_unless(intra > 0 && intra < target);
  Seen seen;
  seek_and_play(file, times.end, element, GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE, target, &seen);
  fail_unless(seen.decoded->len > 0);
  fail_unless_equals_uint64(g_array_index(seen.decoded, GstClockTime, 0), intra);
  fail_unless_equals_int(seen.decoded->len, pictures_from(&times, intra));
  fail_unless_equals_uint64(g_array_index(seen.rendered, GstClockTime, 0), intra);
  g_array_free(seen.decoded, TRUE);
  g_array_free(seen.rendered, TRUE);
  free_stream_times(&times);
}

GST_START_TEST(key_unit_seek_lands_on_the_intra_vop_before) {
  check_key_unit_seek(SAMPLE, elements[__i__], 2900 * GST_MSECOND);
}
GST_END_TEST;

/* A 60 s 1280x720 file: the 0.24 s fixture 60 times over. Each copy
 * starts over at time 0, so its pictures go on from the next whole second:
 * an I-VOP every second. */
static gchar *long_file(void) {
  gchar *video = NULL;
  gsize size = 0;
  fail_unless(g_file_get_contents(TARNEL_FIXTURE_DIR "/video/mpeg4_1280x720_nob.m4v", &video, &size, NULL));
  g_mkdir_with_parents(TARNEL_SCRATCH_DIR, 0755);
  GString *copies = g_string_sized_new(size * 60);
  for (int copy = 0; copy < 60; ++copy) g_string_append_len(copies, video, (gssize)size);
  fail_unless(g_file_set_contents(TARNEL_SCRATCH_DIR "/long_1280x720.m4v", copies->str, (gssize)copies->len, NULL));
  g_string_free(copies, TRUE);
  g_free(video);
  gchar *packed = g_strdup(TARNEL_SCRATCH_DIR "/long_1280x720.tpk");
  gchar *argv[] = {TARNEL_TOOL, "pack", "-q", "--video", TARNEL_SCRATCH_DIR "/long_1280x720.m4v", "-o", packed, NULL};
  gint status = -1;
  fail_unless(g_spawn_sync(NULL, argv, NULL, G_SPAWN_DEFAULT, NULL, NULL, NULL, NULL, &status, NULL));
  fail_unless(g_spawn_check_wait_status(status, NULL));
  return packed;
}

GST_START_TEST(key_unit_seek_past_25_seconds_of_a_long_hd_file) {
  gchar *file = long_file();
  check_key_unit_seek(file, elements[__i__], 30500 * GST_MSECOND);
  g_free(file);
}
GST_END_TEST;

GST_START_TEST(accurate_seek_decodes_from_the_intra_vop_and_shows_the_target) {
  const GstClockTime target = 2900 * GST_MSECOND;
  StreamTimes times = stream_times(SAMPLE);
  const GstClockTime intra = intra_at_or_before(&times, target);
  Seen seen;
  const GstClockTime shown = 2880 * GST_MSECOND; /* the picture at the target */
  seek_and_play(SAMPLE, 4 * GST_SECOND, elements[__i__], GST_SEEK_FLAG_ACCURATE, target, &seen);
  fail_unless(seen.decoded->len > 0);
  /* tarneldemux's coded pictures go out from the I-VOP, as a decoder after
   * it needs them; tarneldec decodes from there but pushes no picture that
   * ends before the target. */
  const GstClockTime pushed_from = strcmp(elements[__i__], "tarneldec") == 0 ? shown : intra;
  fail_unless_equals_uint64(g_array_index(seen.decoded, GstClockTime, 0), pushed_from);
  fail_unless_equals_int(seen.decoded->len, pictures_from(&times, pushed_from));
  /* The sink shows from the picture at the target on. */
  fail_unless(seen.rendered->len > 0);
  fail_unless_equals_uint64(g_array_index(seen.rendered, GstClockTime, 0), shown);
  g_array_free(seen.decoded, TRUE);
  g_array_free(seen.rendered, TRUE);
  free_stream_times(&times);
}
GST_END_TEST;

static Suite *seek_suite(void) {
  Suite *suite = suite_create("tarnel seeking");
  TCase *cases = tcase_create("seek");
  tcase_set_timeout(cases, 120);
  tcase_add_loop_test(cases, key_unit_seek_lands_on_the_intra_vop_before, 0, G_N_ELEMENTS(elements));
  tcase_add_loop_test(cases, accurate_seek_decodes_from_the_intra_vop_and_shows_the_target, 0,
                      G_N_ELEMENTS(elements));
  tcase_add_loop_test(cases, key_unit_seek_past_25_seconds_of_a_long_hd_file, 0, G_N_ELEMENTS(elements));
  suite_add_tcase(suite, cases);
  return suite;
}

GST_CHECK_MAIN(seek);
