// The packet stream typefinder: certain of whole packet streams, likely for
// a stream joined mid-packet, silent on other formats' files.
#include <gtest/gtest.h>

#include <gst/base/gsttypefindhelper.h>

#include <random>

#include "element_runner.h"
#include "support/packets.h"
#include "tool_runner.h"

namespace tarnel_gst_test {
namespace {

// Carries state through the typefinder's C callbacks, which get it back as a bare pointer. It
// borrows the bytes, so both have to outlive the factory call in ownProbability. The probability
// starts at 0, so a typefinder that suggests nothing reads as GST_TYPE_FIND_NONE.
struct Data {
    const Bytes* bytes;
    guint probability = 0;
};

// What the plugin's typefinder alone says of `bytes`.
guint ownProbability(const Bytes& bytes) {
    initGstreamer();
    GstTypeFindFactory* factory = GST_TYPE_FIND_FACTORY(
        gst_registry_find_feature(gst_registry_get(), "tarnel-packets", GST_TYPE_TYPE_FIND_FACTORY));
    EXPECT_NE(factory, nullptr);
    // EXPECT_NE records the failure but goes on, and the fatal ASSERT macros do not compile in a
    // function that returns a value, so a null factory is turned away here.
    if (!factory) return 0;
    Data data{&bytes};
    GstTypeFind find{};
    find.data = &data;
    // The callbacks capture nothing, as a lambda must to become a plain C function pointer; what
    // they need comes through data.
    find.peek = [](gpointer data, gint64 offset, guint size) -> const guint8* {
        const Bytes& bytes = *static_cast<Data*>(data)->bytes;
        // A peek is answered whole or not at all: of 100 bytes, 8 at offset 96 would end at 104
        // and get null. Negative offsets, which GStreamer counts from the end, are refused too.
        if (offset < 0 || guint64(offset) + size > bytes.size()) return nullptr;
        return bytes.data() + offset;
    };
    find.suggest = [](gpointer data, guint probability, GstCaps* caps) {
        EXPECT_STREQ(gst_structure_get_name(gst_caps_get_structure(caps, 0)), "application/x-tarnel-stream");
        // A typefinder may suggest more than once in a call; the strongest suggestion is kept.
        static_cast<Data*>(data)->probability = std::max(static_cast<Data*>(data)->probability, probability);
    };
    find.get_length = [](gpointer data) -> guint64 { return static_cast<Data*>(data)->bytes->size(); };
    gst_type_find_factory_call_function(factory, &find);
    gst_object_unref(factory);
    return data.probability;
}

// What GStreamer's typefinding as a whole calls `bytes` when reading them
// as a file of that size named .tpk, the way typefind does after filesrc.
const Bytes* rangeBytes = nullptr;

std::string typeOf(const Bytes& bytes, GstTypeFindProbability& probability) {
    initGstreamer();
    // The range callback is given no user data and cannot capture, so the bytes reach it through
    // this global, which has to be set before the helper runs.
    rangeBytes = &bytes;
    // The fakesrc is not started; it is just the object the helper asks for. Sinking its floating
    // reference makes the unref below release it.
    GstObject* reader = GST_OBJECT(gst_object_ref_sink(gst_element_factory_make("fakesrc", nullptr)));
    auto getRange = [](GstObject*, GstObject*, guint64 offset, guint length, GstBuffer** buffer) {
        if (offset >= rangeBytes->size()) return GST_FLOW_EOS;
        // A read across the end is cut short: of 100 bytes, 4096 asked for at 90 give 10. The
        // minimum is taken in 64 bits before it is narrowed.
        length = guint(std::min<guint64>(length, rangeBytes->size() - offset));
        *buffer = gst_buffer_new_memdup(rangeBytes->data() + offset, length);
        return GST_FLOW_OK;
    };
    GstCaps* caps = nullptr;
    gst_type_find_helper_get_range_full(reader, nullptr, getRange, bytes.size(), "tpk", &caps, &probability);
    gst_object_unref(reader);
    if (!caps) return "";
    // Copied before the caps are released, since the structure's name belongs to them.
    std::string name = gst_structure_get_name(gst_caps_get_structure(caps, 0));
    gst_caps_unref(caps);
    return name;
}

Bytes fileBytes(const std::string& path) {
    std::string text = tarnel_test::readFile(path);
    return Bytes(text.begin(), text.end());
}

struct StreamCase {
    const char* name;
    Bytes bytes;
    GstTypeFindProbability expected;
};

TEST(Typefind, PacketStreamsAreFoundByChainedHeaders) {
    std::vector<Bytes> packets = filePackets(sample("mp2"));
    std::string hd = tarnel_test::packFixture("video/xvid_1280x720.m4v", "audio/mulaw_8k.ulaw", "mulaw");
    Bytes joinedMidPacket = joined(packets);
    joinedMidPacket.erase(joinedMidPacket.begin(), joinedMidPacket.begin() + 1000);
    std::vector<StreamCase> cases;
    for (const char* codec : {"mulaw", "g721", "mp2"})
        cases.push_back({codec, fileBytes(sample(codec)), GST_TYPE_FIND_MAXIMUM});
    cases.push_back({"1280x720", fileBytes(hd), GST_TYPE_FIND_MAXIMUM});
    cases.push_back({"joined mid-packet", joinedMidPacket, GST_TYPE_FIND_LIKELY});
    Bytes damagedEarly = joined(packets);
    // The noise goes in at the boundary behind the second packet, so two headers chain before the
    // third is missing from where the second packet ends.
    damagedEarly.insert(damagedEarly.begin() + ptrdiff_t(packets[0].size() + packets[1].size()), 3000, 0xA5);
    cases.push_back({"damaged after two packets", damagedEarly, GST_TYPE_FIND_LIKELY});
    // As the packet reader goes on past damage at the start, however long:
    // here more than the 64 KiB the typefinder once looked through.
    Bytes damagedAhead = joined(packets);
    damagedAhead.insert(damagedAhead.begin(), 200 * 1024, 0xA5);
    cases.push_back({"200 KiB of damage ahead", damagedAhead, GST_TYPE_FIND_LIKELY});
    cases.push_back({"two packets", joined({packets[0], packets[1]}), GST_TYPE_FIND_LIKELY});
    cases.push_back({"one packet", packets[0], GST_TYPE_FIND_POSSIBLE});
    for (const StreamCase& test : cases) {
        SCOPED_TRACE(test.name);
        // First the plugin's answer alone, then its contest with the other registered typefinders,
        // which must not outbid it.
        EXPECT_EQ(ownProbability(test.bytes), guint(test.expected));
        GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
        EXPECT_EQ(typeOf(test.bytes, probability), "application/x-tarnel-stream");
        EXPECT_EQ(probability, test.expected);
    }
}

// A WAV file of 16-bit mono PCM around the given samples.
Bytes wavFile(const Bytes& pcm) {
    Bytes wav;
    auto text = [&](const char* four) { wav.insert(wav.end(), four, four + 4); };
    auto le = [&](uint32_t value, int bytes) {
        // Low byte first: le(8000, 4), which is 0x1F40, appends 40 1F 00 00.
        for (int i = 0; i < bytes; ++i) wav.push_back(uint8_t(value >> (8 * i)));
    };
    text("RIFF");
    le(uint32_t(36 + pcm.size()), 4);
    text("WAVEfmt ");
    le(16, 4);
    le(1, 2);         // PCM
    le(1, 2);         // mono
    le(8000, 4);      // rate
    le(16000, 4);     // bytes per second
    le(2, 2);         // block
    le(16, 2);        // bits
    text("data");
    le(uint32_t(pcm.size()), 4);
    wav.insert(wav.end(), pcm.begin(), pcm.end());
    return wav;
}

TEST(Typefind, OtherFormatsAreNotClaimed) {
    Bytes noise(200000);
    // The seed is fixed and mt19937's sequence is set by the C++ standard, so a failure on this
    // noise can be repeated.
    std::mt19937 random(17);
    for (uint8_t& byte : noise) byte = uint8_t(random());
    struct Other {
        const char* name;
        Bytes bytes;
    };
    for (const Other& test : {Other{"m4v", readFixture("video/mpeg4_352x288.m4v")},
                              Other{"mp2", readFixture("audio/mp2_16k.mp2")},
                              Other{"wav", wavFile(readFixture("audio/mulaw_8k.ref.s16"))},
                              Other{"mu-law", readFixture("audio/mulaw_8k.ulaw")}, Other{"random", noise},
                              Other{"zeros", Bytes(100000, 0)}}) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ownProbability(test.bytes), 0u);
        GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
        // Another format's name passes, and so does the empty string typeOf returns when nothing
        // was recognised.
        EXPECT_NE(typeOf(test.bytes, probability), "application/x-tarnel-stream");
    }
}

}  // namespace
}  // namespace tarnel_gst_test
