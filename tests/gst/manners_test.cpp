// Pipelines put together wrongly fail with a message that says how to put
// them right, rather than "not-negotiated" or a count of rejected packets.
#include <gtest/gtest.h>

#include "element_runner.h"

namespace tarnel_gst_test {
namespace {

struct WrongPipeline {
    const char* name;
    std::string description;
    const char* named;  // what the error must name
};

TEST(Manners, WrongPipelinesFailNamingTheWayOut) {
    initGstreamer();
    const std::string copy = " name=d d.video ! queue ! mux.video_%u d.audio ! queue ! mux.audio_%u";
    const std::vector<WrongPipeline> cases{
        {"tarneldec without the parser", "filesrc location=" + sample("mulaw") + " ! tarneldec ! fakesink",
         "put tarnelparse before it"},
        {"tarneldemux without the parser", "filesrc location=" + sample("mulaw") + " ! tarneldemux ! fakesink",
         "put tarnelparse before it"},
        {"G.721 into Matroska",
         "matroskamux name=mux ! fakesink filesrc location=" + sample("g721") + " ! tarnelparse ! tarneldemux" + copy,
         "tarnelg721dec"},
        {"mu-law into MP4",
         "mp4mux name=mux ! fakesink filesrc location=" + sample("mulaw") + " ! tarnelparse ! tarneldemux" + copy,
         "matroskamux"},
    };
    for (const WrongPipeline& test : cases) {
        SCOPED_TRACE(test.name);
        Ending ending = launchAsGstLaunch(test.description);
        EXPECT_FALSE(ending.timedOut);
        EXPECT_FALSE(ending.eos);
        EXPECT_NE(ending.error.find(test.named), std::string::npos) << ending.error;
    }
}

}  // namespace
}  // namespace tarnel_gst_test
