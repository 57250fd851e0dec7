// Tests of UTF-8 decoding, repair, code-point counting and the white-space definition.
#include "lumatrove/util/utf8.h"

#include <unicode/uchar.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

// "a", e-acute (2 bytes), a CJK character (3 bytes), U+1F600 (4 bytes), "z".
const std::string kMixed = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";

TEST(Utf8Test, CountAndCutByCodePoint) {
  EXPECT_EQ(cp_count(kMixed), 5u);
  const std::vector<std::pair<std::size_t, std::string>> cuts = {
      {0, ""},
      {1, "a"},
      {2, "a\xc3\xa9"},
      {3, "a\xc3\xa9\xe6\x97\xa5"},
      {4, "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {5, kMixed},
      {99, kMixed},
  };
  for (const auto& [n, expected] : cuts) {
    SCOPED_TRACE(n);
    const std::string cut = cp_cut(kMixed, n);
    EXPECT_EQ(cut, expected);
    EXPECT_TRUE(is_valid_utf8(cut));
  }
}

TEST(Utf8Test, StrayBytesCountAsOneAndAreNeverJoinedToNeighbours) {
  const std::string broken = "x\xe6\x97y";  // truncated three-byte sequence
  EXPECT_EQ(cp_count(broken), 4u);
  EXPECT_EQ(cp_cut(broken, 2), "x\xe6");
  EXPECT_FALSE(is_valid_utf8(broken));
  EXPECT_EQ(sanitize_utf8(broken), "x\xef\xbf\xbd\xef\xbf\xbdy");
}

TEST(Utf8Test, PaddingCountsCodePoints) {
  EXPECT_EQ(cp_pad_right("\xc3\xa9t\xc3\xa9", 5), "\xc3\xa9t\xc3\xa9  ");
  EXPECT_EQ(cp_pad_left("\xf0\x9f\x98\x80", 3), "  \xf0\x9f\x98\x80");
  EXPECT_EQ(cp_pad_right("longer", 3), "longer");
  EXPECT_EQ(cp_pad_left("longer", 3), "longer");
}

TEST(Utf8Test, UnicodeSpaceIsWhiteSpacePlusTheInformationSeparators) {
  // One definition for every splitter and trimmer: ICU's White_Space plus U+001C..U+001F.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const bool expected = u_isUWhiteSpace(static_cast<UChar32>(cp)) || (cp >= 0x1C && cp <= 0x1F);
    ASSERT_EQ(is_unicode_space(cp), expected) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Utf8Test, SequenceLengthRejectsMalformedSequences) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"a", 1},
      {"\xc3\xa9", 2},
      {"\xf0\x9f\x98\x80", 4},
      {"\xc0\xaf", 0},          // overlong "/"
      {"\xed\xa0\x80", 0},      // surrogate
      {"\xf4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xe6\x97", 0},          // cut short
      {"\x80", 0},              // stray continuation byte
  };
  for (const auto& [bytes, len] : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(utf8_sequence_length(bytes, 0), len);
  }
  EXPECT_EQ(utf8_decode_at("\xf0\x9f\x98\x80", 0, 4), U'\U0001F600');
}

TEST(Utf8Test, DecodeReplacingUsesOneReplacementPerMaximalBadSubsequence) {
  EXPECT_EQ(decode_utf8_replacing("ok"), "ok");
  // A four-byte character cut after three bytes is one bad subsequence, a lone 0xFF another.
  EXPECT_EQ(decode_utf8_replacing("a\xf0\x9f\x98\xff"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(decode_utf8_replacing("\xe0\x80\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace lumatrove::util
