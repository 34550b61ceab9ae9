#include <gtest/gtest.h>

#include "refine/pair_record.h"

namespace unroll {
namespace {

// A text gets one index for the run, the empty one 0, and reads back as it was given.
TEST(PairRecord, TextsKeepOneIndexEachAndReadBackWhole) {
    TextTable texts;
    const std::vector<std::string> given = {"no texture in the overlap",
                                            "too little texture in the overlap (RMS 0.123 grey levels)",
                                            "no texture in the overlap", "", "a, \"quoted\"\ntext"};
    std::vector<std::uint32_t> indices;
    for (const std::string& text : given) indices.push_back(texts.index(text));
    EXPECT_EQ(indices[0], indices[2]);
    EXPECT_NE(indices[0], indices[1]);
    EXPECT_EQ(indices[3], 0u);
    EXPECT_EQ(texts.size(), 4u);
    for (size_t i = 0; i < given.size(); ++i) EXPECT_EQ(texts.text(indices[i]), given[i]) << i;
}

}  // namespace
}  // namespace unroll
