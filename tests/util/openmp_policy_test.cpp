/*
 * Checks which command lines count as able to run the vision model, judged from the argument words
 * alone, without the program name.
 */
#include "lumatrove/util/openmp_policy.h"

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

TEST(OpenmpPolicy, OnlyCommandsThatMayRunTheModelStartAgain) {
  // A flag counts only with its command: --enable-vision changes the answer for scan but not for
  // doctor, and --unified changes it for search.
  const struct {
    std::vector<std::string> args;
    bool expected;
  } cases[] = {
      {{}, false},
      {{"--version"}, false},
      {{"status"}, false},
      {{"serve"}, true},
      {{"launch", "--no-browser"}, true},
      {{"enrich", "vision"}, true},
      {{"scan", "/photos"}, false},
      {{"scan", "/photos", "--enable-vision"}, true},
      {{"search", "beach"}, false},
      {{"search", "beach", "--unified"}, true},
      {{"doctor", "--enable-vision"}, false},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(may_run_vision_model(c.args), c.expected) << line;
  }
}

}  // namespace
}  // namespace lumatrove::util
