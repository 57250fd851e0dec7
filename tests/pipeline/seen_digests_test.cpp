// Tests of the hash stage's per-scan digest record.
#include "lumatrove/pipeline/seen_digests.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace lumatrove::pipeline {
namespace {

TEST(SeenDigests, KeepsTheFirstFilePerDigestAndRemovesItsScratchFile) {
  std::filesystem::path file;
  {
    SeenDigests seen;
    file = seen.file();
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_FALSE(seen.first("aa"));
    seen.remember("aa", 7);
    seen.remember("aa", 9);  // a later file never replaces the first
    seen.remember("bb", 3);
    EXPECT_EQ(seen.first("aa"), 7);
    EXPECT_EQ(seen.first("bb"), 3);
    EXPECT_FALSE(seen.first("AA"));
    // Past a commit boundary the record still answers.
    for (int i = 0; i < 3000; ++i) seen.remember("d" + std::to_string(i), 100 + i);
    EXPECT_EQ(seen.first("d0"), 100);
    EXPECT_EQ(seen.first("d2999"), 3099);
    EXPECT_EQ(seen.first("aa"), 7);
  }
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace lumatrove::pipeline
