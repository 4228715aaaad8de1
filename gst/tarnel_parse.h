// tarnelparse: cuts a packet stream (bytes, in pieces of any size) into
// whole packets by their headers' declared lengths.
#pragma once

#include <gst/base/gstbaseparse.h>

G_BEGIN_DECLS

#define TARNEL_TYPE_PARSE (tarnel_parse_get_type())
G_DECLARE_FINAL_TYPE(TarnelParse, tarnel_parse, TARNEL, PARSE, GstBaseParse)

G_END_DECLS
