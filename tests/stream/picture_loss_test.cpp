// The loss rule: which damage took packets, and which pictures after a loss
// or a missing start are corrupted or left out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stream/picture_loss.h"

namespace {

using tarnel::LossWatch;
using tarnel::PictureState;
using tarnel::ReferenceChain;
using tarnel::m4v::VopType;

std::string states(const std::string& vops, size_t lossBefore = std::string::npos) {
    ReferenceChain chain;
    std::string out;
    for (size_t i = 0; i < vops.size(); ++i) {
        if (i == lossBefore) chain.noteLoss();
        PictureState state = chain.follow(VopType(vops[i]));
        out += state == PictureState::Good ? 'g' : state == PictureState::Corrupted ? 'c' : '-';
    }
    return out;
}

// Coded VOPs in decode order; g good, c corrupted, - left out.
TEST(ReferenceChain, LeavesOutWhatNeverHadItsReferenceAndMarksWhatALossSpoiled) {
    struct Case {
        const char* vops;
        size_t lossBefore;
        const char* expected;
    };
    const Case cases[] = {
        {"IPBBPBB", std::string::npos, "ggggggg"},
        // Cut inside a group of pictures: P-VOPs before the first I-VOP, and
        // the B-VOPs behind the I-VOP that still need the P-VOP before it.
        {"PBBIBBPBB", std::string::npos, "---g--ggg"},
        {"PPIPP", std::string::npos, "--ggg"},
        // A loss: corrupted until the next I-VOP; the B-VOPs right after it
        // refer to the P-VOP before it too.
        {"IPPPIPP", 2, "ggccggg"},
        {"IPBBPBBIBBP", 4, "ggggcccgccg"},
        // A loss before any reference spoils nothing more.
        {"PPIP", 1, "--gg"},
    };
    for (const Case& test : cases) EXPECT_EQ(states(test.vops, test.lossBefore), test.expected) << test.vops;
}

tarnel::PacketHeader tagged(uint32_t tag) {
    tarnel::PacketHeader header;
    header.tag = tag;
    return header;
}

// Packets with these tags, damage of `skipped` bytes before the last one:
// whether the watch calls it a loss.
bool lossBeforeLast(const std::vector<uint32_t>& tags, uint64_t skipped) {
    LossWatch watch;
    bool loss = false;
    for (size_t i = 0; i < tags.size(); ++i)
        loss = watch.follow(tagged(tags[i]), {}, i + 1 == tags.size() ? skipped : 0);
    return loss;
}

TEST(LossWatch, TheTagsDecideWhenTheyStepSteadilyElseTheLength) {
    struct Case {
        const char* what;
        std::vector<uint32_t> tags;
        uint64_t skipped;
        bool loss;
    };
    const Case cases[] = {
        {"no damage", {0, 1, 2, 3}, 0, false},
        {"junk between packets counted by their tags", {0, 1, 2, 3}, 5000, false},
        {"a packet missing from the count", {0, 1, 2, 4}, 5000, true},
        {"junk between packets tagged in ms", {0, 40, 80, 120}, 5000, false},
        {"ms tags rounded to whole ms", {0, 33, 67, 100}, 5000, false},
        {"a picture missing from ms tags", {0, 40, 80, 160}, 5000, true},
        {"constant tags, a stretch that could hold a packet", {0, 0, 0, 0}, 32, true},
        {"constant tags, a stretch too short for a packet", {0, 0, 0, 0}, 31, false},
        {"tags that start over tell nothing", {10, 11, 12, 0}, 5000, true},
        {"damage at the start", {7}, 5000, true},
        {"the length is unknown: a host told only of a break", {0, 1, 2, 3}, LossWatch::kUnknownLength, false},
        {"the length is unknown, no tags to tell", {5, 5, 5}, LossWatch::kUnknownLength, true},
    };
    for (const Case& test : cases) EXPECT_EQ(lossBeforeLast(test.tags, test.skipped), test.loss) << test.what;
}

// Without steady tags, the VOP times of a stream without B-pictures tell:
// the picture after the damage one step on loses nothing.
TEST(LossWatch, VopTimesDecideWithoutSteadyTags) {
    tarnel::m4v::VolHeader vol;
    vol.lowDelay = true;
    vol.timeIncrementResolution = 25;
    vol.timeIncrementBits = 5;
    auto scanAt = [&](int tick, bool withVol) {
        tarnel::m4v::PayloadScan scan;
        if (withVol) scan.vol = vol;
        tarnel::m4v::Vop vop{};
        vop.end = 100;
        vop.type = VopType::P;
        vop.codingType = VopType::P;
        vop.timeIncrement = tick;
        scan.vops.push_back(vop);
        return scan;
    };
    for (const auto& [next, loss] : {std::pair{4, false}, std::pair{7, true}}) {
        LossWatch watch;
        for (int tick = 0; tick < 4; ++tick) EXPECT_FALSE(watch.follow(tagged(0), scanAt(tick, tick == 0), 0));
        EXPECT_EQ(watch.follow(tagged(0), scanAt(next, false), 5000), loss) << "next at tick " << next;
    }
}

}  // namespace
