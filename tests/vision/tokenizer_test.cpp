// The byte-pair tokenizer on a tiny merges table: word splitting, merges, markers, truncation.
#include "lumatrove/vision/tokenizer.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/vision/tiny_clip.h"

namespace lumatrove::vision {
namespace {

using testing::kTinyMerges;

// Encodes the text and turns each id back into its token text, so that expected results can be
// written as readable pieces. A piece ending in `</w>` closes a word; encode adds no start or end
// marker here, which is why empty text gives an empty list.
std::vector<std::string> pieces(const BpeTokenizer& tokenizer, const std::string& text) {
  std::vector<std::string> out;
  for (std::int64_t id : tokenizer.encode(text)) out.push_back(tokenizer.token_text(id));
  return out;
}

TEST(TokenizerTest, VocabularyIsBytesThenWordEndsThenMergesThenMarkers) {
  const BpeTokenizer tokenizer(kTinyMerges);
  // 256 bytes, 256 word-ending bytes, 12 merges and 2 markers make 526 ids: merges take 512 to
  // 523, the start marker 524 and the end marker 525.
  EXPECT_EQ(tokenizer.vocab_size(), 512u + testing::kTinyMergeCount + 2);
  EXPECT_EQ(tokenizer.token_text(0), "!");
  EXPECT_EQ(tokenizer.token_text(256), "!</w>");
  // The first merge sits directly after the bytes, so the `#version` header line takes no id.
  EXPECT_EQ(tokenizer.token_text(512), "he");
  EXPECT_EQ(tokenizer.start_id(), 512 + testing::kTinyMergeCount);
  EXPECT_EQ(tokenizer.end_id(), tokenizer.start_id() + 1);
}

TEST(TokenizerTest, SplitsWordsAndMergesByRank) {
  const BpeTokenizer tokenizer(kTinyMerges);
  struct Case {
    const char* text;
    std::vector<std::string> expected;
  };
  // "hello" goes h e l l o</w>, he l l o</w>, he ll o</w>, hell o</w>, hello</w>. In "we'll" the
  // two letters stay apart, because the merge is for `l l` and the last piece is `l</w>`. A run of
  // punctuation forms one word, while each digit is a word of its own.
  const std::vector<Case> cases = {
      {"hello", {"hello</w>"}},
      {"  Hello,\t\nWORLD!  ", {"hello</w>", ",</w>", "w", "o", "r", "l", "d</w>", "!</w>"}},
      {"a photo of a cat", {"a</w>", "photo</w>", "o", "f</w>", "a</w>", "cat</w>"}},
      {"it's", {"i", "t</w>", "'", "s</w>"}},
      {"don't we'll", {"do", "n</w>", "'", "t</w>", "w", "e</w>", "'", "l", "l</w>"}},
      {"cat...dog?!", {"cat</w>", ".", ".", ".</w>", "dog</w>", "?", "!</w>"}},
      {"42", {"4</w>", "2</w>"}},
      {"cat &amp; dog", {"cat</w>", "&</w>", "dog</w>"}},
      {"CAFÉ", {"ca", "f", "Ã", "©</w>"}},  // lower-cased, then its UTF-8 bytes
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(pieces(tokenizer, c.text), c.expected);
  }
}

TEST(TokenizerTest, CleaningDecodesReferencesTwiceComposesAndCollapsesSpace) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each pass peels one level: `&amp;amp;amp;` becomes `&amp;amp;`, then `&amp;`, and stays so.
  // Numeric references also decode without a semicolon, but a name such as `&hellip` needs one
  // unless it is a legacy name.
  const std::vector<Case> cases = {
      {"cat &amp; dog", "cat & dog"},
      {"&amp;amp; &amp;amp;amp;", "& &amp;"},  // twice, not more
      {"caf&eacute; &Eacute;t&#xE9; &#233;", "café été é"},
      {"it&#39;s &#39", "it's '"},
      {"&#128;5 &#x9C;uvre", "€5 œuvre"},  // C1 references read as Windows-1252
      {"a&#0;b &#x110000; &#xD800;", "a\uFFFDb \uFFFD \uFFFD"},
      {"a&#1;b&#x7F;c", "abc"},           // control characters are dropped
      {"&copy 2024 &ampx", "© 2024 &x"},  // legacy names need no semicolon
      {"&hellip &notit; &NotAName;", "&hellip ¬it; &notaname;"},
      {"AT&T & co &# &#x; &", "at&t & co &# &#x; &"},
      {"e\u0301 e&#769;", "\u00e9 \u00e9"},  // composed (NFC)
      {"  a \t\n b\u00a0c&nbsp;d  ", "a b c d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(clean_text(c.text), c.expected);
  }
  const BpeTokenizer tokenizer(kTinyMerges);
  // encode cleans its input itself, so a reference, a capital and a combining accent all end in
  // the same ids.
  EXPECT_EQ(tokenizer.encode("CAF&Eacute;"), tokenizer.encode("caf\u00e9"));
  EXPECT_EQ(tokenizer.encode("cafe\u0301"), tokenizer.encode("caf\u00e9"));
}

TEST(TokenizerTest, UnprintableBytesMapToStandInsAboveTheByteRange) {
  const BpeTokenizer tokenizer(kTinyMerges);
  const std::vector<std::int64_t> ids = tokenizer.encode("€");  // E2 82 AC
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(tokenizer.token_text(ids[0]), "â");       // 0xE2 is printable: itself
  // Unprintable bytes are numbered upwards from U+0100. 33 + 1 + 2 = 36 of them come before 0x82,
  // and 36 is 0x24, hence U+0124.
  EXPECT_EQ(tokenizer.token_text(ids[1]), "\u0124");  // 0x82: after 0x00-0x20, 0x7F, 0x80, 0x81
  EXPECT_EQ(tokenizer.token_text(ids[2]), "¬</w>");
}

TEST(TokenizerTest, RowsHaveMarkersPaddingAndKeepTheEndMarkerWhenCut) {
  const BpeTokenizer tokenizer(kTinyMerges);
  const std::vector<std::int64_t> empty = tokenizer.tokenize("", 77);
  ASSERT_EQ(empty.size(), 77u);
  EXPECT_EQ(empty[0], tokenizer.start_id());
  EXPECT_EQ(empty[1], tokenizer.end_id());
  // Padding is id 0, which is also the id of "!", so the end marker is what shows where the text
  // stops.
  EXPECT_EQ(empty[2], 0);

  std::string long_text;
  // Each "cat" is one token, so 100 of them plus two markers overflow the row: 75 are kept at
  // indexes 1 to 75, and index 76 holds the end marker.
  for (int i = 0; i < 100; ++i) long_text += "cat ";
  const std::vector<std::int64_t> cut = tokenizer.tokenize(long_text, 77);
  ASSERT_EQ(cut.size(), 77u);
  EXPECT_EQ(cut.front(), tokenizer.start_id());
  EXPECT_EQ(cut[75], tokenizer.encode("cat")[0]);
  EXPECT_EQ(cut.back(), tokenizer.end_id());

  // A marker written in the text stays one token.
  EXPECT_EQ(tokenizer.encode("<|endoftext|>"), std::vector<std::int64_t>{tokenizer.end_id()});
}

TEST(TokenizerTest, ReadsGzipAndPlainFilesAndRefusesAnEmptyTable) {
  testing::TempDir dir;
  testing::write_gzip(dir / "merges.txt.gz", kTinyMerges);
  dir.write("merges.txt", kTinyMerges);
  for (const char* name : {"merges.txt.gz", "merges.txt"}) {
    SCOPED_TRACE(name);
    const BpeTokenizer tokenizer = BpeTokenizer::from_file(dir / name);
    // An equal size for both files shows that the compressed one was unpacked before its merges
    // were read.
    EXPECT_EQ(tokenizer.vocab_size(), 512u + testing::kTinyMergeCount + 2);
  }
  // The constructor takes the table's text, not a path; a header with no merges after it is
  // refused.
  EXPECT_THROW(BpeTokenizer("#version: 0.2\n"), ValueError);
  EXPECT_THROW(BpeTokenizer::from_file(dir / "absent.txt.gz"), OsError);
}

}  // namespace
}  // namespace lumatrove::vision
