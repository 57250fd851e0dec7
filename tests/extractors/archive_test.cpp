// Tests of the archive extractor: ZIP and TAR listings, never-opened types and failures.
#include "lumatrove/extractors/archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/text.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/file_metadata.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::make_hostile_paths;
using lumatrove::testing::metadata_of;
using lumatrove::testing::TempDir;
using lumatrove::testing::write_bzip2_tar_of_zeros;
using lumatrove::testing::write_tar;
using lumatrove::testing::write_zip;

// Builds the record from the path alone without touching the disk, so it also serves paths that
// cannot be opened. The MIME type is passed in because it, and not the file name, selects how the
// archive is read.
models::HashedRecord record_for(const std::filesystem::path& path, std::string mime) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.mime_type = std::move(mime);
  rec.handler = "archive";
  rec.file_id = 3;
  return rec;
}

// A null config leaves the extractor's default text cap in force, and the default limits are those
// of the extractor itself.
models::ExtractResult extract(const std::filesystem::path& path, const std::string& mime,
                              const models::ScanConfig* config = nullptr,
                              ArchiveListingLimits limits = {}) {
  return ArchiveMetadataExtractor(std::move(limits)).extract(record_for(path, mime), config);
}

TEST(ArchiveMetadataExtractor, ZipListsFoldersWithTrailingSlash) {
  TempDir dir;
  const auto path = dir / "photos.zip";
  // The folder is an entry of its own, so it counts as a member: one folder and two files give 3.
  write_zip(path, {{"photos/"}, {"photos/a.jpg", "x"}, {"photos/b.jpg", "y"}});
  const auto result = extract(path, "application/zip");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.metadata, metadata_of(R"({"archive_member_count": 3,
      "archive_member_list": "photos/ photos/a.jpg photos/b.jpg",
      "extracted_text": "photos/ photos/a.jpg photos/b.jpg"})"));
}

TEST(ArchiveMetadataExtractor, EncryptedZipStillListsNames) {
  TempDir dir;
  const auto path = dir / "secret.zip";
  // ZIP encryption of this kind covers the contents and leaves the names readable, so listing
  // needs no password.
  write_zip(path, {{"plans.txt", "top secret"}, {"notes.txt", "more"}}, "hunter2");
  const auto result = extract(path, "application/zip");
  EXPECT_EQ(result.metadata.archive_member_list, "plans.txt notes.txt");
}

TEST(ArchiveMetadataExtractor, TarIsListedWhateverItsCompression) {
  TempDir dir;
  const auto plain = dir / "plain.tar";
  const auto packed = dir / "packed.tar";  // gzip inside, named .tar
  write_tar(plain, {"docs/", "docs/caf\xC3\xA9.txt"});
  // Both files are passed with the same plain TAR type, so the compression has to be recognised
  // from the content.
  write_tar(packed, {"docs/", "docs/caf\xC3\xA9.txt"}, /*gzip=*/true);
  for (const auto& path : {plain, packed}) {
    SCOPED_TRACE(path.filename().string());
    const auto result = extract(path, "application/x-tar");
    EXPECT_EQ(result.metadata.archive_member_count, 2);
    // Non-ASCII names survive (they come back empty in the C locale).
    EXPECT_EQ(result.metadata.archive_member_list, "docs/ docs/caf\xC3\xA9.txt");
  }
}

TEST(ArchiveMetadataExtractor, NeverOpenedTypesAnswerAtOnce) {
  TempDir dir;
  const auto path = dir / "a.tar.gz";
  // A valid archive on purpose: had it been opened, inside.txt would show up in the metadata.
  // Empty metadata with a duration of 0 therefore shows that it was left alone.
  write_tar(path, {"inside.txt"}, /*gzip=*/true);
  for (const char* mime : kArchiveUnopenedMimes) {
    SCOPED_TRACE(mime);
    const auto result = extract(path, mime);
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.metadata.empty());
    EXPECT_EQ(result.duration_ms, 0);
  }
}

TEST(ArchiveMetadataExtractor, OtherTypesTryTarThenZip) {
  TempDir dir;
  const auto jar = dir / "app.jar";
  // Not a TAR, so this passes through the failed first attempt before it is read as a ZIP.
  write_zip(jar, {{"META-INF/MANIFEST.MF", "x"}});
  EXPECT_EQ(extract(jar, "application/java-archive").metadata.archive_member_list,
            "META-INF/MANIFEST.MF");
  const auto tar = dir / "bundle.cbt";
  write_tar(tar, {"page1.png"});
  EXPECT_EQ(extract(tar, "application/x-cbt").metadata.archive_member_list, "page1.png");
}

TEST(ArchiveMetadataExtractor, FailuresGiveNoMembersAndNoError) {
  TempDir dir;
  const auto fake = dir.write("fake.zip", "this is not an archive at all");
  const auto tar = dir / "cut.tar";
  write_tar(tar, {"a.txt", "b.txt", "c.txt"});
  // TAR headers are 512 bytes long, so the cut comes 188 bytes into the second one. The first
  // member was readable, yet a damaged archive reports no members, unlike one stopped by a budget,
  // which keeps what it found.
  std::filesystem::resize_file(tar, 700);  // cut inside the second header
  const auto empty = dir.write("empty.zip", "");
  struct Case {
    const char* name;
    std::filesystem::path path;
    const char* mime;
  } cases[] = {
      {"zip that is no zip", fake, "application/zip"},
      {"tar that is no tar", fake, "application/x-tar"},
      {"truncated tar", tar, "application/x-tar"},
      {"empty file", empty, "application/zip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract(c.path, c.mime);
    // An unreadable listing is no failed extraction: the file itself could be read, so the result
    // is a success with nothing in it.
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.unsupported);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_TRUE(result.metadata.empty()) << result.metadata.to_json().dump();
  }
}

TEST(ArchiveMetadataExtractor, HugeArchiveCountsEveryMemberAndCapsTheText) {
  TempDir dir;
  const auto path = dir / "many.tar";
  std::vector<std::string> names;
  names.reserve(200000);
  char name[32];
  for (int i = 0; i < 200000; ++i) {
    // Fixed-width names of 11 characters make the joined length predictable: 200000 names with
    // their spaces come to 2399999 characters, far above the cap.
    std::snprintf(name, sizeof name, "m%06d.txt", i);
    names.emplace_back(name);
  }
  write_tar(path, names, /*gzip=*/true);
  const auto result = extract(path, "application/x-tar");
  // The count has to go on after the text is full; stopping at the cap would report too few
  // members.
  EXPECT_EQ(result.metadata.archive_member_count, 200000);
  const std::string text = result.metadata.archive_member_list.value_or("");
  EXPECT_EQ(util::cp_count(text), 100000u);
  // Two names of 11 characters and the space between them make 23.
  EXPECT_EQ(text.substr(0, 23), "m000000.txt m000001.txt");
  EXPECT_EQ(result.metadata.extracted_text, text);
}

TEST(ArchiveMetadataExtractor, SmallCapCutsTheJoinedNames) {
  TempDir dir;
  const auto path = dir / "few.zip";
  write_zip(path, {{"alpha.txt", "1"}, {"beta.txt", "2"}});
  // Twelve characters hold "alpha.txt" (9), a space and "be". The cut falls inside a name, and
  // both members are still counted.
  models::ScanConfig config{.max_extracted_text_chars = 12};
  const auto result = extract(path, "application/zip", &config);
  EXPECT_EQ(result.metadata.archive_member_count, 2);
  EXPECT_EQ(result.metadata.archive_member_list, "alpha.txt be");
}

TEST(ArchiveMetadataExtractor, UnreadablePathFailsAsOSErrorWithoutBlocking) {
  TempDir dir;
  auto cases = make_hostile_paths(dir.path());
  const auto locked = dir / "locked.zip";
  write_zip(locked, {{"a.txt", "x"}});
  ::chmod(locked.c_str(), 0);
  // Root ignores the permission bits, so the locked file would open normally and the case would
  // not hold.
  if (::geteuid() != 0) cases.emplace_back("permission refused", locked);
  for (const auto& [name, path] : cases) {
    // The three types take different roads, ZIP, TAR and trying both, and each must report the
    // failed open in the same way.
    for (const char* mime : {"application/zip", "application/x-tar", "application/x-cbt"}) {
      SCOPED_TRACE(name + " as " + mime);
      const auto result = extract(path, mime);
      EXPECT_FALSE(result.success);
      // Failing to open the file is a real error, in contrast to a readable file that is no
      // archive.
      EXPECT_EQ(result.error_type, kOsErrorKind);
      EXPECT_TRUE(result.error && result.error->starts_with("[Errno "))
          << result.error.value_or("");
      EXPECT_TRUE(result.metadata.empty());
    }
  }
}

TEST(ArchiveMetadataExtractor, CompressedTarStopsAtTheByteBudgetKeepingWhatItFound) {
  TempDir dir;
  const auto path = dir / "zeros.tar";  // bzip2 inside: a few KB for 16 MB of zeros
  // The second header lies behind 16 MB of unpacked data, so reaching it means walking through all
  // of that.
  write_bzip2_tar_of_zeros(path, {{"first.bin", 16u << 20}, {"after.bin", 1}});
  // Makes sure the packed file is far smaller than the 1 MB budget, so a stop can only come from
  // counting unpacked bytes.
  ASSERT_LT(std::filesystem::file_size(path), 64u * 1024);
  // The name first.bin is read from its header before its data is walked, so it is kept when the
  // budget runs out inside that data.
  const auto result = extract(path, "application/x-tar", nullptr, {.max_walked_bytes = 1u << 20});
  EXPECT_EQ(result.metadata, metadata_of(R"({"archive_member_count": 1,
      "archive_member_list": "first.bin", "extracted_text": "first.bin"})"));
  // Calls the lister directly because the reason for stopping does not appear in the extracted
  // metadata.
  const auto cut =
      list_tar_members(util::open_regular_file(path), 100000, {.max_walked_bytes = 1u << 20});
  ASSERT_TRUE(cut);
  EXPECT_STREQ(cut->truncated_reason, kListingByteBudget);

  // Within the budget the same archive lists in full and says nothing of truncation.
  const auto whole = extract(path, "application/x-tar");
  EXPECT_EQ(whole.metadata.archive_member_list, "first.bin after.bin");
  const auto full = list_tar_members(util::open_regular_file(path), 100000);
  ASSERT_TRUE(full);
  // A null reason marks a complete listing.
  EXPECT_EQ(full->truncated_reason, nullptr);
}

TEST(ArchiveMetadataExtractor, ListingStopsWhenItsTimeIsSpent) {
  TempDir dir;
  std::vector<std::string> names;
  for (int i = 0; i < 50; ++i) names.push_back("m" + std::to_string(i));
  const auto plain = dir / "plain.tar";
  const auto packed = dir / "packed.tar";
  write_tar(plain, names);
  write_tar(packed, names, /*gzip=*/true);
  for (const auto& path : {plain, packed}) {
    SCOPED_TRACE(path.filename().string());
    // Every look at the clock costs a second; the budget is five.
    auto now = std::chrono::steady_clock::time_point{};
    ArchiveListingLimits limits{.max_time = std::chrono::seconds(5),
                                .clock = [&now] { return now += std::chrono::seconds(1); }};
    const auto result = extract(path, "application/x-tar", nullptr, limits);
    const std::int64_t count = result.metadata.archive_member_count.value_or(0);
    // The bounds are loose because the number of members listed depends on how often the clock is
    // read, which may change.
    EXPECT_GT(count, 0);
    EXPECT_LT(count, 50);
    // Starting again from the same time gives the second listing the same clock readings, and thus
    // the same count as the extractor's.
    now = {};
    const auto listing = list_tar_members(util::open_regular_file(path), 100000, limits);
    ASSERT_TRUE(listing);
    EXPECT_STREQ(listing->truncated_reason, kListingTimeBudget);
    EXPECT_EQ(listing->count, count);
  }
}

}  // namespace
}  // namespace lumatrove::extractors
