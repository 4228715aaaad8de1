// tarneldemux: media packets in, their streams out as they are coded:
// MPEG-4 Part 2 video on "video", the audio on "audio", for muxers and
// other decoders.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define TARNEL_TYPE_DEMUX (tarnel_demux_get_type())
G_DECLARE_FINAL_TYPE(TarnelDemux, tarnel_demux, TARNEL, DEMUX, GstElement)

G_END_DECLS
