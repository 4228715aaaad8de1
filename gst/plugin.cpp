// The tarnel GStreamer plugin: tarnelparse and tarneldec.
#include <gst/gst.h>

#include "tarnel_dec.h"
#include "tarnel_parse.h"

namespace {

gboolean pluginInit(GstPlugin* plugin) {
    return gst_element_register(plugin, "tarnelparse", GST_RANK_NONE, TARNEL_TYPE_PARSE) &&
           gst_element_register(plugin, "tarneldec", GST_RANK_NONE, TARNEL_TYPE_DEC);
}

}  // namespace

#define PACKAGE "tarnel"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tarnel, "Tarnel media packet streams", pluginInit,
                  TARNEL_VERSION, "GPL", "Tarnel", "https://tarnel.invalid/")
