// Tests of the office document extractor on small generated Word, Excel and PowerPoint packages.
#include "lumatrove/extractors/office_document.h"

#include <gtest/gtest.h>

#include "lumatrove/extractors/office_package.h"
#include "lumatrove/extractors/office_readers.h"
#include "lumatrove/util/fs.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/file_metadata.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::metadata_of;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_zip;
using lumatrove::testing::ZipMember;

// These names depend on the order of kOfficeDocumentMimes: Word, Excel, PowerPoint. Reordering
// that array would hand the packages below to the wrong reader.
constexpr const char* kDocx = kOfficeDocumentMimes[0];
constexpr const char* kXlsx = kOfficeDocumentMimes[1];
constexpr const char* kPptx = kOfficeDocumentMimes[2];

// Namespace declarations for the generated XML. kW and kA bind a prefix, while kS sets the default
// namespace, so spreadsheet elements are written without one.
const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
const std::string kS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
const std::string kA = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";

// The argument goes in as raw XML, without escaping, so callers can pass any markup, including
// runs without text.
std::string word_body(const std::string& paragraphs) {
  return "<?xml version=\"1.0\"?><w:document " + kW + "><w:body>" + paragraphs +
         "</w:body></w:document>";
}

std::string paragraph(const std::string& inner) {
  return "<w:p><w:r>" + inner + "</w:r></w:p>";
}

// Both values are pasted in unescaped and must not contain XML special characters. The creator is
// what the extractor reports as author.
std::string core(const std::string& title, const std::string& creator) {
  return R"(<?xml version="1.0"?><cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:title>)" +
         title + "</dc:title><dc:creator>" + creator + "</dc:creator></cp:coreProperties>";
}

std::string slide(const std::string& text) {
  return "<p:sld xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" " + kA +
         "><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>" + text +
         "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// Offers two views of the same package. The extract methods run the public extractor, whose result
// stays successful and empty when a package is refused. The read methods call the readers
// directly, to show the reason for a refusal and whether text was cut, neither of which the tests
// can see in the metadata.
class OfficeTest : public ::testing::Test {
 protected:
  // The neutral name doc.bin shows that the MIME type, not the file extension, selects the reader.
  models::ExtractResult extract(const std::vector<ZipMember>& members, const char* mime,
                                const models::ScanConfig* config = nullptr) {
    const auto path = dir_ / "doc.bin";
    write_zip(path, members);
    return extract_path(path, mime, config);
  }
  // The path need not exist or be a regular file; some tests pass such paths on purpose.
  models::ExtractResult extract_path(const std::filesystem::path& path, const char* mime,
                                     const models::ScanConfig* config = nullptr) {
    models::HashedRecord rec;
    rec.path = path.string();
    rec.filename = path.filename().string();
    rec.mime_type = mime;
    rec.handler = "document";
    rec.file_id = 11;
    return OfficeDocumentExtractor().extract(rec, config);
  }

  // What the readers make of a package, read as the extractor reads it: why they refuse it (""
  // when they take it) and whether its text ran into the budget of `cap` characters.
  struct Reading {
    std::string refusal;
    bool truncated = false;
  };
  // Opens the file, builds the package over the descriptor, reads the core properties and then
  // runs the reader for the type. Any type other than Word or Excel goes to the PowerPoint reader.
  // Only InvalidPackage becomes a refusal; other exceptions leave the method and fail the test.
  Reading read_path(const std::filesystem::path& path, const char* mime, std::int64_t cap) {
    Reading out;
    // Declared outside the try block so that the truncation state can still be read after a
    // refusal.
    TextBudget budget(cap);
    try {
      const util::FileDescriptor fd = util::open_regular_file(path);
      // The cap on bytes read per part is derived from the text limit, so a small cap also
      // shortens the reading.
      const office::Package package(fd, path.string(), office::part_read_cap(budget.limit()));
      office::read_core_properties(package);
      if (std::string_view(mime) == kDocx) {
        office::read_word(package, budget);
      } else if (std::string_view(mime) == kXlsx) {
        office::read_excel(package, budget);
      } else {
        office::read_powerpoint(package, budget);
      }
    } catch (const office::InvalidPackage& e) {
      out.refusal = e.what();
    }
    out.truncated = budget.truncated();
    return out;
  }
  Reading read(const std::vector<ZipMember>& members, const char* mime, std::int64_t cap) {
    const auto path = dir_ / "read.bin";
    write_zip(path, members);
    return read_path(path, mime, cap);
  }
  static constexpr std::int64_t kDefaultCap = 100000;

  TempDir dir_;
};

// Paragraphs are joined by one line break, so the empty one in the middle leaves a blank line. A
// tab element becomes a tab and a break element a line break. The five words are First, para.,
// Rest, Second and line. The title loses its surrounding blanks.
TEST_F(OfficeTest, WordParagraphsTabsAndCoreProperties) {
  const auto result =
      extract({{"word/document.xml",
                word_body(paragraph("<w:t>First</w:t><w:tab/><w:t>para. Rest</w:t>") + "<w:p/>" +
                          paragraph("<w:t>Second</w:t><w:br/><w:t>line</w:t>"))},
               {"docProps/core.xml", core("  Quarterly plan ", "Ada Lovelace")}},
              kDocx);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.metadata, metadata_of(R"({"title": "Quarterly plan", "author": "Ada Lovelace",
      "extracted_text": "First\tpara. Rest\n\nSecond\nline", "word_count": 5,
      "insight_text": "First\tpara.", "insight_source": "text"})"));
}

// The package has no word/document.xml, only word/document2.xml, and is still read instead of
// being refused.
TEST_F(OfficeTest, WordFallsBackToAnotherDocumentPart) {
  const auto result =
      extract({{"word/document2.xml", word_body(paragraph("<w:t>Alternate body</w:t>"))}}, kDocx);
  EXPECT_EQ(result.metadata.extracted_text, "Alternate body");
}

TEST_F(OfficeTest, BlankCorePropertiesSetNothing) {
  const auto result = extract({{"word/document.xml", word_body(paragraph("<w:t>x</w:t>"))},
                               {"docProps/core.xml", core("   ", "")}},
                              kDocx);
  EXPECT_FALSE(result.metadata.title.has_value());
  EXPECT_FALSE(result.metadata.author.has_value());
}

// Sheets follow the number in their part name: 2, 3, 10, where sorting as text would put 10 first.
// The name comes from the workbook through the relationship id. sheet3 has no entry there and
// appears without a heading; sheetX has no number and is left out, so "3" occurs once.
TEST_F(OfficeTest, WorkbookSheetsInNumericOrderWithNamesAndSharedStrings) {
  const std::string workbook =
      "<workbook " + kS +
      R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets>)"
      R"(<sheet name="Budget" sheetId="1" r:id="rId1"/><sheet name="Notes" sheetId="2" r:id="rId2"/>)"
      "</sheets></workbook>";
  // Covers both forms of a target: relative to the xl folder, and absolute from the root of the
  // package.
  const std::string rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Target="worksheets/sheet2.xml"/><Relationship Id="rId2" Target="/xl/worksheets/sheet10.xml"/></Relationships>)";
  // The second string is split into the runs "Fo" and "od", which must be joined without a
  // separator to give "Food".
  const std::string shared =
      "<sst " + kS + "><si><t>Rent</t></si><si><r><t>Fo</t></r><r><t>od</t></r></si></sst>";
  // The first row gives "Rent" and 1200.5. The second holds one empty cell and leaves no line. In
  // the third, the index " 1 " is trimmed and finds "Food", index 9 is past the two strings and is
  // dropped without leaving a tab, and the boolean stays "1".
  const std::string sheet2 =
      "<worksheet " + kS +
      R"(><sheetData><row><c t="s"><v>0</v></c><c><v>1200.5</v></c></row><row><c/></row>)"
      R"(<row><c t="s"><v> 1 </v></c><c t="s"><v>9</v></c><c t="b"><v>1</v></c></row></sheetData></worksheet>)";
  const std::string sheet10 =
      "<worksheet " + kS +
      R"(><sheetData><row><c t="inlineStr"><is><t>call bank</t></is></c></row></sheetData></worksheet>)";
  const std::string sheet3 =
      "<worksheet " + kS + R"(><sheetData><row><c><v>3</v></c></row></sheetData></worksheet>)";
  // sheet10 is stored ahead of sheet2, so the expected order cannot come from the order inside the
  // archive.
  const auto result = extract({{"xl/workbook.xml", workbook},
                               {"xl/_rels/workbook.xml.rels", rels},
                               {"xl/sharedStrings.xml", shared},
                               {"xl/worksheets/sheet10.xml", sheet10},
                               {"xl/worksheets/sheet2.xml", sheet2},
                               {"xl/worksheets/sheet3.xml", sheet3},
                               {"xl/worksheets/sheetX.xml", sheet3}},
                              kXlsx);
  EXPECT_EQ(result.metadata.extracted_text, "Budget\nRent\t1200.5\nFood\t1\n3\nNotes\ncall bank");
}

// The totals are 3, 6 and 9, so "ghi" is the last string kept and "jkl" is not stored.
TEST_F(OfficeTest, SharedStringsStopPastFourTimesTheCap) {
  // Cap 2: reading stops after the string that takes the total past 8 characters.
  const std::string shared = "<sst " + kS +
                             "><si><t>abc</t></si><si><t>def</t></si><si><t>ghi</t></si>"
                             "<si><t>jkl</t></si></sst>";
  // The first cell asks for the missing string 3 and yields nothing; the second asks for "ghi",
  // which the budget of 2 cuts to "gh". Had "jkl" been kept, the text would begin with "jk".
  const std::string sheet = "<worksheet " + kS +
                            R"(><sheetData><row><c t="s"><v>3</v></c><c t="s"><v>2</v></c></row>)"
                            "</sheetData></worksheet>";
  models::ScanConfig cap2{.max_extracted_text_chars = 2};
  const std::vector<ZipMember> book = {{"xl/sharedStrings.xml", shared},
                                       {"xl/worksheets/sheet1.xml", sheet}};
  const auto result = extract(book, kXlsx, &cap2);
  EXPECT_EQ(result.metadata.extracted_text, "gh");
  EXPECT_TRUE(read(book, kXlsx, 2).truncated);
}

TEST_F(OfficeTest, EndlessRowsAndStringsAreCutAtTheCap) {
  // One shared string of many runs, one row of many cells: each is cut where the whole would be.
  std::string runs, cells;
  // The accented letter takes two bytes, so each run adds two characters in three bytes. That
  // makes a cut by bytes visible.
  for (int i = 0; i < 2000; ++i) {
    runs += "<r><t>\xC3\xA9x</t></r>";
    cells += R"(<c t="inlineStr"><is><t>cd</t><t>e</t></is></c>)";
  }
  const std::string shared = "<sst " + kS + "><si>" + runs + "</si></sst>";
  const auto sheet = [](const std::string& row) {
    return "<worksheet " + kS + "><sheetData><row>" + row + "</row></sheetData></worksheet>";
  };
  // Five characters of the repeated pair end on the accented letter, which must come out whole
  // although the text is 8 bytes long.
  models::ScanConfig cap5{.max_extracted_text_chars = 5};
  EXPECT_EQ(extract({{"xl/sharedStrings.xml", shared},
                     {"xl/worksheets/sheet1.xml", sheet(R"(<c t="s"><v>0</v></c>)")}},
                    kXlsx, &cap5)
                .metadata.extracted_text,
            "\xC3\xA9x\xC3\xA9x\xC3\xA9");
  // Separators count too: 3 + 1 + 3 + 1 + 2 gives "cde", tab, "cde", tab, "cd". The two text
  // elements of a cell are joined directly.
  models::ScanConfig cap10{.max_extracted_text_chars = 10};
  const auto row = extract({{"xl/worksheets/sheet1.xml", sheet(cells)}}, kXlsx, &cap10);
  EXPECT_EQ(row.metadata.extracted_text, "cde\tcde\tcd");
  EXPECT_TRUE(read({{"xl/worksheets/sheet1.xml", sheet(cells)}}, kXlsx, 10).truncated);
}

TEST_F(OfficeTest, EmptySharedStringsCountTowardsTheStop) {
  // Cap 2 stops the list past 8 characters; countless empty strings must stop it as well.
  std::string empties;
  for (int i = 0; i < 1000; ++i) empties += "<si/>";
  const std::string shared = "<sst " + kS + ">" + empties + "<si><t>late</t></si></sst>";
  // Index 1000 points at "late", behind the thousand empty strings. If those counted for nothing,
  // the list would be read to its end and the result would begin with "la". As it is, the lookup
  // fails and only the 7 remains.
  const std::string sheet = "<worksheet " + kS +
                            R"(><sheetData><row><c t="s"><v>1000</v></c><c><v>7</v></c></row>)"
                            "</sheetData></worksheet>";
  models::ScanConfig cap2{.max_extracted_text_chars = 2};
  const auto result = extract(
      {{"xl/sharedStrings.xml", shared}, {"xl/worksheets/sheet1.xml", sheet}}, kXlsx, &cap2);
  EXPECT_EQ(result.metadata.extracted_text, "7");
}

TEST_F(OfficeTest, PartOfEndlessMarkupIsCutAtTheReadCap) {
  // Runs without text add nothing to the budget: only the cap on bytes read ends the part.
  std::string body;
  const std::string run = "<w:r/>";
  // Reserves the whole size at once, with room for the opening and closing markup, because the
  // loop below appends a very short run many times.
  body.reserve(office::kMinPartReadBytes + 1024);
  body += "<?xml version=\"1.0\"?><w:document " + kW + "><w:body>" + paragraph("<w:t>head</w:t>");
  while (body.size() <= office::kMinPartReadBytes) body += run;
  // This text and the closing tags lie past the read cap. The reader therefore sees a document
  // that stops in the middle, and must keep "head" instead of refusing the part as malformed.
  body += paragraph("<w:t>tail</w:t>") + "</w:body></w:document>";
  const auto result = extract({{"word/document.xml", body}}, kDocx);
  EXPECT_EQ(result.metadata.extracted_text, "head");
  // Four characters are nowhere near the budget of 100000, so the mark can only come from the cap
  // on bytes.
  EXPECT_TRUE(read({{"word/document.xml", body}}, kDocx, kDefaultCap).truncated);
}

TEST_F(OfficeTest, LongTitleIsCutAndOrdinaryDocumentsAreNotTruncated) {
  // As long as kDefaultCap on purpose. If the title were charged to the text budget, the four
  // characters of the body would overflow it and the last check would fail. The title has its own
  // limit of 500 characters.
  const std::string title(100000, 't');
  const std::vector<ZipMember> doc = {
      {"docProps/core.xml", core(title, "Ann")},
      {"word/document.xml", word_body(paragraph("<w:t>body</w:t>"))}};
  const auto result = extract(doc, kDocx);
  EXPECT_EQ(result.metadata.title, title.substr(0, 500));
  EXPECT_EQ(result.metadata.author, "Ann");
  EXPECT_FALSE(read(doc, kDocx, kDefaultCap).truncated);
}

// Stored as 10, 1, 2 and expected as 1, 2, 10, with a blank line between slides.
TEST_F(OfficeTest, SlidesReadInNumericOrder) {
  const auto result = extract({{"ppt/slides/slide10.xml", slide("Ten")},
                               {"ppt/slides/slide1.xml", slide("One")},
                               {"ppt/slides/slide2.xml", slide("Two")}},
                              kPptx);
  EXPECT_EQ(result.metadata.extracted_text, "One\n\nTwo\n\nTen");
}

TEST_F(OfficeTest, BudgetCutsAtTheCapAndMarksTruncation) {
  const std::vector<ZipMember> doc = {
      {"word/document.xml",
       word_body(paragraph("<w:t>abcdef</w:t>") + paragraph("<w:t>ghijkl</w:t>"))}};
  // The line break between paragraphs is charged as well: 6 + 1 + 2 reaches 9, so two letters of
  // the second paragraph fit.
  models::ScanConfig cap9{.max_extracted_text_chars = 9};
  const auto cut = extract(doc, kDocx, &cap9);
  EXPECT_EQ(cut.metadata.extracted_text, "abcdef\ngh");
  EXPECT_TRUE(read(doc, kDocx, 9).truncated);

  // With a cap of 0 the text is absent, not an empty string, and the document still counts as
  // truncated.
  models::ScanConfig cap0{.max_extracted_text_chars = 0};
  const auto none = extract(doc, kDocx, &cap0);
  EXPECT_FALSE(none.metadata.extracted_text.has_value());
  EXPECT_TRUE(read(doc, kDocx, 0).truncated);

  EXPECT_FALSE(read(doc, kDocx, kDefaultCap).truncated);
}

// A refused package is not an error: the extraction succeeds but stores no metadata at all. Core
// properties that could be read are dropped too, as in the first case, where a title is present
// but the main part is not.
TEST_F(OfficeTest, InvalidPackagesAreExtractedWithoutMetadata) {
  const auto not_zip = dir_.write(".docx", "an old binary Word file, renamed");
  const auto renamed = extract_path(not_zip, kDocx);
  EXPECT_TRUE(renamed.success);
  EXPECT_TRUE(renamed.metadata.empty()) << renamed.metadata.to_json().dump();
  EXPECT_EQ(read_path(not_zip, kDocx, kDefaultCap).refusal, "Not a zip archive");

  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    const char* mime;
    // The expected beginning of the refusal, not the whole of it, because the XML parser's message
    // continues after the line number.
    std::string note;
  } cases[] = {
      {"no main part",
       {{"docProps/core.xml", core("Kept?", "No")}},
       kDocx,
       "no word/document.xml part"},
      {"no worksheet", {{"xl/workbook.xml", "<workbook/>"}}, kXlsx, "no worksheet parts"},
      {"no slide", {{"ppt/presentation.xml", "<p/>"}}, kPptx, "no slide parts"},
      {"malformed XML",
       {{"word/document.xml", "<w:document " + kW + "><w:body>"}},
       kDocx,
       "no element found: line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract(c.members, c.mime);
    ASSERT_TRUE(result.success);
    EXPECT_TRUE(result.metadata.empty()) << result.metadata.to_json().dump();
    const std::string refusal = read(c.members, c.mime, kDefaultCap).refusal;
    // A match at position 0 means that the refusal starts with the note.
    EXPECT_EQ(refusal.rfind(c.note, 0), 0u) << refusal;
  }
}

// Unlike a refused package, a path that is no regular file makes the extraction fail, with the
// same message whatever kind of path it is.
TEST_F(OfficeTest, PathThatIsNoRegularFileFailsWithoutBlocking) {
  for (const auto& [name, path] : lumatrove::testing::make_hostile_paths(dir_.path())) {
    SCOPED_TRACE(name);
    const auto result = extract_path(path, kDocx);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error_type, "OSError");
    EXPECT_EQ(result.error, "No such file: " + path.string());
  }
}

TEST_F(OfficeTest, OtherTypesAreUnsupported) {
  // The file does not exist, yet the call succeeds, so the type is checked before the file is
  // opened.
  const auto odt = extract_path(dir_ / "gone.odt", "application/vnd.oasis.opendocument.text");
  EXPECT_TRUE(odt.success);
  EXPECT_TRUE(odt.unsupported);
}

// Tidying trims each line and reduces a run of blank lines to one. An insight ends at a mark
// followed by white space or the end of the text, so the point in 2.5 and the first one in "e.g."
// are passed over. Without any mark the first line is used.
TEST(OfficeText, TidyAndInsightRules) {
  EXPECT_EQ(tidy_office_text("\n\n  first  \r\n\n \n\nsecond\t\n\n"), "first\n\nsecond");
  struct Case {
    const char* text;
    const char* insight;
  } cases[] = {
      {"Use tools e.g. hammers. Then rest.", "Use tools e.g."},
      {"Version 2.5 is out! Get it", "Version 2.5 is out!"},
      {"No marks here\nsecond line", "No marks here"},
      {"Ends with a mark.", "Ends with a mark."},
      {"   ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(office_insight(c.text), c.insight);
  }
}

TEST(OfficeText, BudgetAcceptsEmptyPiecesUntilTruncated) {
  TextBudget budget(3);
  EXPECT_TRUE(budget.add(""));
  EXPECT_TRUE(budget.add("ab"));
  // One character of room is left after "ab", so only the accented letter fits, whole, and the
  // call returns false.
  EXPECT_FALSE(budget.add("\xC3\xA9xyz"));  // cut by characters, not bytes
  EXPECT_EQ(budget.text(), "ab\xC3\xA9");
  EXPECT_TRUE(budget.truncated());
  // Once the budget is cut even an empty piece is refused, so a reader can stop as soon as add
  // returns false.
  EXPECT_FALSE(budget.add(""));
}

}  // namespace
}  // namespace lumatrove::extractors

namespace lumatrove::extractors {
namespace {

// Rewrites the compressed size recorded for every member, in local and central headers alike.
void claim_compressed_size(const std::filesystem::path& path, std::uint32_t size) {
  std::string bytes = lumatrove::util::read_file(path).value();
  // Walks over the occurrences of a signature and overwrites four bytes at a fixed distance from
  // it. The search resumes behind the signature, so it cannot find the same one again.
  const auto patch = [&](const std::string& signature, std::size_t field) {
    for (std::size_t at = bytes.find(signature); at != std::string::npos;
         at = bytes.find(signature, at + 4)) {
      // Zip stores numbers with the lowest byte first: 536870913 is 0x20000001 and is written as
      // 01 00 00 20.
      for (int i = 0; i < 4; ++i)
        bytes[at + field + i] = static_cast<char>((size >> (8 * i)) & 0xFF);
    }
  };
  // The central header has one more two-byte field in front, so the same size sits at offset 20
  // there and at 18 in the local header.
  patch(std::string("PK\x03\x04", 4), 18);
  patch(std::string("PK\x01\x02", 4), 20);
  lumatrove::testing::write_bytes(path, bytes);
}

TEST_F(OfficeTest, ImplausiblyLargePartIsRefusedBeforeReading) {
  const auto path = dir_ / "huge.docx";
  write_zip(path, {{"word/document.xml", word_body(paragraph("<w:t>hello</w:t>"))}});
  // One byte more than 512 MiB, and only claimed: the real part is tiny, so the refusal must rest
  // on the recorded size and not on data that was read.
  claim_compressed_size(path, 536870913);
  const auto result = extract_path(path, kDocx);
  EXPECT_TRUE(result.success);
  EXPECT_TRUE(result.metadata.empty()) << result.metadata.to_json().dump();
  EXPECT_EQ(read_path(path, kDocx, kDefaultCap).refusal,
            "part word/document.xml is implausibly large");
}

}  // namespace
}  // namespace lumatrove::extractors
