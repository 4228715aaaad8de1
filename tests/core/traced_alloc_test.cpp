/*
 * Checks that tracedFree nulls the caller's pointer and accepts one that is already null, that
 * tracedMalloc answers negative sizes with null, and that sourceBaseName cuts a path down to its
 * file name within a fixed buffer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "traced_alloc.h"

TEST(TracedAlloc, FreeClearsTheVariableAndAcceptsNull) {
    auto* block = static_cast<uint8_t*>(tracedMalloc(64, __FILE__, __LINE__));
    ASSERT_NE(block, nullptr);
    block[63] = 1;  // the whole block is usable
    tracedFree(&block, __FILE__, __LINE__);
    EXPECT_EQ(block, nullptr);
    tracedFree(&block, __FILE__, __LINE__);
    EXPECT_EQ(block, nullptr);
}

TEST(TracedAlloc, SizesTheHeapCannotSupplyGiveNull) {
    EXPECT_EQ(tracedMalloc(-1, __FILE__, __LINE__), nullptr);
    EXPECT_EQ(tracedMalloc(INT32_MIN, __FILE__, __LINE__), nullptr);
}

TEST(TracedAlloc, SourceBaseName) {
    struct Case {
        std::string path, name;
    };
    // A path that ends in its separator gives an empty name. The 300-character one is cut to
    // kSourceBaseNameBytes - 1, which leaves room for the terminating zero.
    const Case cases[] = {
        {"C:\\build\\SourceCode\\AudioDec\\Buffer.cpp", "Buffer.cpp"},
        {"MediaDecoder.cpp", "MediaDecoder.cpp"},
        {"dir\\", ""},
        {"src/audio/buffer.cpp", "buffer.cpp"},  // no backslash: the slash separates
        {"a/b\\c/d.cpp", "c/d.cpp"},             // a backslash, where present, decides
        {std::string(300, 'x'), std::string(kSourceBaseNameBytes - 1, 'x')},
    };
    for (const Case& c : cases) {
        char buffer[kSourceBaseNameBytes];
        sourceBaseName(c.path.c_str(), buffer);
        EXPECT_EQ(buffer, c.name) << c.path;
    }
}
