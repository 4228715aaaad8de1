// The tarnel GStreamer plugin: the packet stream typefinder, tarnelparse,
// tarneldec, tarneldemux and tarnelg721dec. Ranks let decodebin and
// playbin build typefind ! tarnelparse ! tarneldec on their own; the
// demuxer ranks below the decoder, so auto-plugging gives the library's
// pictures rather than another MPEG-4 decoder's.
#include <gst/gst.h>

#include "tarnel_dec.h"
#include "tarnel_demux.h"
#include "tarnel_g721_dec.h"
#include "tarnel_parse.h"
#include "typefind.h"

namespace {

gboolean pluginInit(GstPlugin* plugin) {
    return tarnel_typefind_register(plugin) &&
           gst_element_register(plugin, "tarnelparse", GST_RANK_PRIMARY + 1, TARNEL_TYPE_PARSE) &&
           gst_element_register(plugin, "tarneldec", GST_RANK_PRIMARY, TARNEL_TYPE_DEC) &&
           gst_element_register(plugin, "tarneldemux", GST_RANK_SECONDARY, TARNEL_TYPE_DEMUX) &&
           gst_element_register(plugin, "tarnelg721dec", GST_RANK_PRIMARY, TARNEL_TYPE_G721_DEC);
}

}  // namespace

#define PACKAGE "tarnel"
// The project publishes no web address; GStreamer requires an origin, and
// this is what its own builds say when they have none.
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tarnel, "Tarnel media packet streams", pluginInit,
                  TARNEL_VERSION, "GPL", "Tarnel", "Unknown package origin")
