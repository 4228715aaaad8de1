// The typefinder for packet stream files and streams, so that decodebin,
// playbin and gst-discoverer open them without a hand-written pipeline.
#pragma once

#include <gst/gst.h>

gboolean tarnel_typefind_register(GstPlugin* plugin);
