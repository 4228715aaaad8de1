// The caps of packet streams: TARNEL_STREAM_MEDIA_TYPE for the bytes of a
// stream, as the typefinder names them; TARNEL_PACKET_MEDIA_TYPE for one
// whole media packet per buffer, as tarnelparse hands them on. Once known,
// the packet caps carry the picture size of the stream's VOL (width,
// height) and its audio codec (audio-codec: mulaw, g721 or mp2); from a
// file, also whether it holds video and audio at all (video, audio) and
// the rate all its pictures show (framerate, 0/1 for a variable one) and
// the offset of the last packet that carries each medium (video-ends-after,
// audio-ends-after: past it that medium's pad ends). The two
// have different names, not a parsed field, so that gst-discoverer sees the
// parser and the element after it as two steps.
#pragma once

#define TARNEL_STREAM_MEDIA_TYPE "application/x-tarnel-stream"
#define TARNEL_PACKET_MEDIA_TYPE "application/x-tarnel-packet"

// G.721 as tarneldemux gives it and tarnelg721dec takes it: 160-byte
// blocks of 32 kbit/s ADPCM as packets carry them. Other G.726 decoders
// do not give the library's samples, so it has caps of its own.
#define TARNEL_G721_CAPS "audio/x-tarnel-g721, rate = (int) 8000, channels = (int) 1"
