// tarnelg721dec: G.721 from tarneldemux to S16LE mono PCM, decoded by the
// library, so the samples are those tarneldec gives.
#pragma once

#include <gst/audio/gstaudiodecoder.h>

G_BEGIN_DECLS

#define TARNEL_TYPE_G721_DEC (tarnel_g721_dec_get_type())
G_DECLARE_FINAL_TYPE(TarnelG721Dec, tarnel_g721_dec, TARNEL, G721_DEC, GstAudioDecoder)

G_END_DECLS
