// Tests of the text document extractor: encodings, line ends, HTML, titles, the cap.
#include "lumatrove/extractors/text_document.h"

#include <gtest/gtest.h>

#include <optional>

#include "lumatrove/util/text.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::TempDir;

// The MIME type comes from the caller and is not derived from the file name, so a test can have
// the same file read as HTML, Markdown or plain text. The first test expects the id 7 and the
// handler "document" to come back unchanged in the result.
models::HashedRecord record_for(const std::filesystem::path& path, std::string mime) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.mime_type = std::move(mime);
  rec.handler = "document";
  rec.file_id = 7;
  return rec;
}

TEST(TextDocumentExtractor, ReadsTextTitlesAndInsights) {
  // The two lengths sit on either side of the title limit. In the 80 row the line also ends in two
  // blanks, which makes 82 characters, yet it still gives a title, because trailing blanks go
  // before the length is judged.
  const std::string title80(80, 't');
  const std::string title81(81, 't');
  // An empty optional means the field must be absent, not that it is unchecked. The insight ends
  // at the first sentence mark or is the trimmed text cut to 120 code points. The row with 81
  // letters has 81 + 2 + 4 = 87 characters, so that cut leaves it whole.
  struct Case {
    const char* name;
    const char* mime;
    std::string bytes;
    std::optional<std::string> text;
    std::optional<std::string> title;
    std::optional<std::string> insight;
  } cases[] = {
      {"byte-order mark dropped", "text/plain", "\xEF\xBB\xBFHello there. Bye", "Hello there. Bye",
       std::nullopt, "Hello there."},
      {"latin-1 letter becomes U+FFFD", "text/plain", "caf\xE9 au lait", "caf\xEF\xBF\xBD au lait",
       std::nullopt, "caf\xEF\xBF\xBD au lait"},
      {"CR LF and lone CR become LF", "text/plain", "a\r\nb\rc", "a\nb\nc", std::nullopt,
       "a\nb\nc"},
      {"html keeps only visible text", "text/html",
       "<html><head><title>T</title><style>p{color:red}</style><SCRIPT>var x = 1;</SCRIPT></head>"
       "<body><p>Hello&amp;   <b>world</b></p>\n<p>Next</p></body></html>",
       "T Hello& world Next", std::nullopt, "T Hello& world Next"},
      {"markdown heading gives the title", "text/markdown",
       "#hashtag line\n\n  ## Trip notes ##\nbody", "#hashtag line\n\n  ## Trip notes ##\nbody",
       "Trip notes ##", "#hashtag line\n\n  ## Trip notes ##\nbody"},
      {"markdown without heading", "text/markdown", "#hashtag\nplain", "#hashtag\nplain",
       std::nullopt, "#hashtag\nplain"},
      {"first line of 80 characters is a title", "text/plain", title80 + "  \n\nbody",
       title80 + "  \n\nbody", title80, title80 + "  \n\nbody"},
      {"first line of 81 characters is not", "text/plain", title81 + "\n\nbody",
       title81 + "\n\nbody", std::nullopt, util::cp_cut(title81 + "\n\nbody", 120)},
      {"no blank second line, no title", "text/x-python", "Title\nbody\n", "Title\nbody\n",
       std::nullopt, "Title\nbody"},
      {"json is stored verbatim without title", "application/json", "{\"a\": 1}\n\nmore",
       "{\"a\": 1}\n\nmore", std::nullopt, "{\"a\": 1}\n\nmore"},
  };
  TempDir dir;
  TextDocumentExtractor extractor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case goes under the same name, so a differing result can come only from the bytes and
    // the MIME type.
    const auto path = dir.write("case.txt", c.bytes);
    // Null settings stand for the defaults, whose text cap is far above the length of these
    // samples.
    const auto result = extractor.extract(record_for(path, c.mime), nullptr);
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.file_id, 7);
    EXPECT_EQ(result.handler, "document");
    EXPECT_EQ(result.metadata.extracted_text, c.text);
    EXPECT_EQ(result.metadata.title, c.title);
    EXPECT_EQ(result.metadata.insight_text, c.insight);
    if (c.insight) {
      EXPECT_EQ(result.metadata.insight_source, "text");
    }
  }
}

TEST(TextDocumentExtractor, HtmlGetsNoTitleAndOneLine) {
  TempDir dir;
  // As plain text the first line, followed by a blank one, would qualify as a title. HTML has its
  // white space collapsed to single spaces, so no line structure is left and the four words end up
  // on one line.
  const auto path = dir.write("page.html", "Title line\n\n<p>first</p>\n\n<p>second</p>");
  const auto result = TextDocumentExtractor().extract(record_for(path, "text/html"), nullptr);
  EXPECT_EQ(result.metadata.extracted_text, "Title line first second");
  EXPECT_FALSE(result.metadata.title.has_value());
  EXPECT_EQ(result.metadata.word_count, 4);
}

// Each recorded parse error used to copy the whole open-element stack: a 60 KB page of unclosed
// tags took gigabytes of memory and most of a minute.
TEST(TextDocumentExtractor, PageOfThousandsOfUnclosedTagsKeepsItsText) {
  std::string html;
  // 20000 tags of three bytes each, none of them closed, so the parser still has every one open
  // when it reaches the text. No time limit is asserted: a return of the old cost would show as a
  // slow or memory-hungry run.
  for (int i = 0; i < 20000; ++i) html += "<i>";
  EXPECT_EQ(html_visible_text(html + "deep <div>inside</div>"), "deep inside");
}

TEST(TextDocumentExtractor, WhiteSpaceOnlyFileStoresNothing) {
  TempDir dir;
  TextDocumentExtractor extractor;
  // Blank text is no failure: the extraction succeeds, but not even an empty string or a word
  // count of zero is stored.
  const auto spaces =
      extractor.extract(record_for(dir.write("s.txt", "    \n  "), "text/plain"), nullptr);
  ASSERT_TRUE(spaces.success);
  EXPECT_TRUE(spaces.metadata.empty()) << spaces.metadata.to_json().dump();
}

TEST(TextDocumentExtractor, CutsToExactlyTheCap) {
  TempDir dir;
  // The cap of 15 falls inside the first word. The count of one word shows that words are counted
  // after the cut, since the whole file has two.
  const auto path = dir.write("long.txt", std::string(100, 'x') + " tail");
  models::ScanConfig config{.max_extracted_text_chars = 15};
  const auto result = TextDocumentExtractor().extract(record_for(path, "text/plain"), &config);
  EXPECT_EQ(result.metadata.extracted_text, std::string(15, 'x'));
  EXPECT_EQ(result.metadata.word_count, 1);
}

TEST(TextDocumentExtractor, ReadsCapPlusOneBytesAndNeverSplitsACharacter) {
  TempDir dir;
  // Each euro sign takes three bytes, so both reads below end inside a character. The long run of
  // letters makes the file much longer than either read, so reading too far would show in the
  // result.
  const auto path =
      dir.write("prefix.txt", "\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC" + std::string(1000, 'b'));
  // Five bytes read: one euro sign and the head of the next, which becomes a single U+FFFD.
  EXPECT_EQ(read_text_prefix(path.string(), 4), "\xE2\x82\xAC\xEF\xBF\xBD");
  // Two bytes read: the cut character itself is the one U+FFFD.
  EXPECT_EQ(read_text_prefix(path.string(), 1), "\xEF\xBF\xBD");
}

TEST(TextDocumentExtractor, MissingFileFailsAsOSError) {
  TempDir dir;
  // The error comes back in the result and is not thrown. Its text holds the error number, the
  // system's message and the quoted full path, and callers may rely on that form.
  const auto result =
      TextDocumentExtractor().extract(record_for(dir / "gone.txt", "text/plain"), nullptr);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.error_type, "OSError");
  EXPECT_EQ(result.error,
            "[Errno 2] No such file or directory: '" + (dir / "gone.txt").string() + "'");
  EXPECT_TRUE(result.metadata.empty());
}

TEST(TextDocumentExtractor, PathThatIsNoRegularFileFailsWithoutBlocking) {
  TempDir dir;
  // A call that blocked would hang this test and not fail an expectation, as no time limit is set
  // here.
  for (const auto& [name, path] : lumatrove::testing::make_hostile_paths(dir.path())) {
    SCOPED_TRACE(name);
    const auto result = TextDocumentExtractor().extract(record_for(path, "text/plain"), nullptr);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error_type, "OSError");
    // Only the start of the message is compared, so the error number may differ from one kind of
    // path to another. The test for a present error comes first because the optional is
    // dereferenced after it.
    EXPECT_TRUE(result.error && result.error->starts_with("[Errno ")) << result.error.value_or("");
  }
}

}  // namespace
}  // namespace lumatrove::extractors
