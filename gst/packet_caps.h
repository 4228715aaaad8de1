// The caps between tarnelparse and tarneldec: one whole media packet per
// buffer. Once known, the caps carry the picture size of the stream's VOL
// (width, height) and its audio codec (audio-codec: mulaw, g721 or mp2).
#pragma once

#define TARNEL_PACKET_MEDIA_TYPE "application/x-tarnel-packet"
