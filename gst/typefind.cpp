#include "typefind.h"

#include <tarnel/tarnel.h>

#include <algorithm>
#include <cstddef>

#include "packet_caps.h"
#include "stream/packet_stream.h"
#include "stream/packet_sync.h"

namespace {

// Headers in a row that make a stream certain; fewer count only when the
// data ends right after them.
constexpr int kCertainChain = 4;
// How far into a stream (one joined or cut mid-packet, or damaged at its
// start) a chain is looked for: past the largest packet, as the packet
// reader would go on to the next header after it.
constexpr gint64 kSearchBytes = gint64(kMaxPacketLength) + kPacketHeaderBytes;

// A header's declared length is a little-endian field; one in 32..1048575
// has a zero top byte and at most 0x0F below it. Ruling the rest out on
// these two bytes keeps the search over a megabyte of another format's
// file to about a millisecond.
bool lengthMayBePlausible(const guint8* header) {
    const guint8* length = header + offsetof(MediaPacketHeader, length);
    return length[3] == 0 && length[2] <= 0x0F;
}

// How many plausible headers follow one another from `offset`, each
// packet's declared length leading to the next header; `endsAfter` tells
// whether the data ends exactly behind the last packet counted.
int chainedHeaders(GstTypeFind* find, gint64 offset, bool& endsAfter) {
    const guint64 length = gst_type_find_get_length(find);
    endsAfter = false;
    int count = 0;
    while (count < kCertainChain) {
        const guint8* bytes = gst_type_find_peek(find, offset, kPacketHeaderBytes);
        if (!bytes) {
            endsAfter = count > 0 && length > 0 && guint64(offset) == length;
            break;
        }
        if (!tarnel::plausibleHeader(bytes)) break;
        offset += tarnel::parsePacketHeader(bytes).length;
        ++count;
    }
    return count;
}

void findPacketStream(GstTypeFind* find, gpointer) {
    bool endsAfter = false;
    const int fromStart = chainedHeaders(find, 0, endsAfter);
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    if (fromStart >= kCertainChain)
        probability = GST_TYPE_FIND_MAXIMUM;
    else if (endsAfter)  // a whole short file
        probability = fromStart >= 2 ? GST_TYPE_FIND_LIKELY : GST_TYPE_FIND_POSSIBLE;
    else {
        // A stream joined inside a packet, or damaged within its first
        // packets: a long chain a little later.
        const guint8* head = nullptr;
        const guint64 length = gst_type_find_get_length(find);
        gint64 available = length > 0 ? std::min<gint64>(kSearchBytes, gint64(length)) : kSearchBytes;
        while (available > kPacketHeaderBytes && !(head = gst_type_find_peek(find, 0, guint(available))))
            available /= 2;
        for (gint64 offset = 1; head && offset + kPacketHeaderBytes <= available; ++offset) {
            if (!lengthMayBePlausible(head + offset) || !tarnel::plausibleHeader(head + offset)) continue;
            if (chainedHeaders(find, offset, endsAfter) >= kCertainChain) {
                probability = GST_TYPE_FIND_LIKELY;
                break;
            }
        }
    }
    if (probability != GST_TYPE_FIND_NONE) gst_type_find_suggest_empty_simple(find, probability, TARNEL_STREAM_MEDIA_TYPE);
}

}  // namespace

gboolean tarnel_typefind_register(GstPlugin* plugin) {
    GstCaps* caps = gst_caps_new_empty_simple(TARNEL_STREAM_MEDIA_TYPE);
    gboolean registered =
        gst_type_find_register(plugin, "tarnel-packets", GST_RANK_PRIMARY, findPacketStream, "tpk", caps, nullptr, nullptr);
    gst_caps_unref(caps);
    return registered;
}
