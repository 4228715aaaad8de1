/* Seeks through playbin into fakesinks, as a player makes them: the
 * pipeline paused, then SEEKS flushing seeks spread over the file, each
 * waited for until the sinks have prerolled again. Prints the milliseconds
 * they took in all. Used by scripts/bench-gst.sh.
 * Usage: gst_seek_bench FILE SEEKS key|accurate */
#include <gst/gst.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  gst_init(&argc, &argv);
  if (argc != 4) {
    fprintf(stderr, "usage: gst_seek_bench FILE SEEKS key|accurate\n");
    return 2;
  }
  const int seeks = atoi(argv[2]);
  const GstSeekFlags kind = strcmp(argv[3], "key") == 0 ? GST_SEEK_FLAG_KEY_UNIT : GST_SEEK_FLAG_ACCURATE;
  GstElement *playbin = gst_element_factory_make("playbin", NULL);
  gchar *uri = gst_filename_to_uri(argv[1], NULL);
  g_object_set(playbin, "uri", uri, "video-sink", gst_element_factory_make("fakesink", NULL), "audio-sink",
               gst_element_factory_make("fakesink", NULL), NULL);
  g_free(uri);
  gst_element_set_state(playbin, GST_STATE_PAUSED);
  if (gst_element_get_state(playbin, NULL, NULL, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
    fprintf(stderr, "gst_seek_bench: %s does not preroll\n", argv[1]);
    return 1;
  }
  gint64 duration = 0;
  if (!gst_element_query_duration(playbin, GST_FORMAT_TIME, &duration) || duration <= 0) {
    fprintf(stderr, "gst_seek_bench: %s has no duration\n", argv[1]);
    return 1;
  }
  const gint64 start = g_get_monotonic_time();
  for (int i = 0; i < seeks; ++i) {
    /* Spread over the file, not in order, none at the very end. */
    const gint64 to = (gint64)((guint64)duration * (guint64)((i * 7919) % seeks) / (guint64)(seeks + 1));
    if (!gst_element_seek_simple(playbin, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH | kind, to) ||
        gst_element_get_state(playbin, NULL, NULL, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
      fprintf(stderr, "gst_seek_bench: seek %d failed\n", i);
      return 1;
    }
  }
  printf("%.1f\n", (double)(g_get_monotonic_time() - start) / 1000.0);
  gst_element_set_state(playbin, GST_STATE_NULL);
  gst_object_unref(playbin);
  return 0;
}
