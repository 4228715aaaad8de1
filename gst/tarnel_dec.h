// tarneldec: one Tarnel decoder instance; media packets in, I420 pictures
// on the "video" pad and s16 mono PCM on the "audio" pad out.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define TARNEL_TYPE_DEC (tarnel_dec_get_type())
G_DECLARE_FINAL_TYPE(TarnelDec, tarnel_dec, TARNEL, DEC, GstElement)

G_END_DECLS
