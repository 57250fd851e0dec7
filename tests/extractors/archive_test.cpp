// Tests of the archive extractor: ZIP and TAR listings, never-opened types and failures.
#include "lumatrove/extractors/archive.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "lumatrove/util/text.h"
#include "tests/support/document_fixtures.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::extractors {
namespace {

using lumatrove::testing::TempDir;
using lumatrove::testing::write_tar;
using lumatrove::testing::write_zip;

models::HashedRecord record_for(const std::filesystem::path& path, std::string mime) {
  models::HashedRecord rec;
  rec.path = path.string();
  rec.filename = path.filename().string();
  rec.mime_type = std::move(mime);
  rec.handler = "archive";
  rec.file_id = 3;
  return rec;
}

models::ExtractResult extract(const std::filesystem::path& path, const std::string& mime,
                              const models::ScanConfig* config = nullptr) {
  return ArchiveMetadataExtractor().extract(record_for(path, mime), config);
}

TEST(ArchiveMetadataExtractor, ZipListsFoldersWithTrailingSlash) {
  TempDir dir;
  const auto path = dir / "photos.zip";
  write_zip(path, {{"photos/"}, {"photos/a.jpg", "x"}, {"photos/b.jpg", "y"}});
  const auto result = extract(path, "application/zip");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.metadata, Row::parse(R"({"archive_member_count": 3,
      "archive_member_list": "photos/ photos/a.jpg photos/b.jpg",
      "extracted_text": "photos/ photos/a.jpg photos/b.jpg"})"));
}

TEST(ArchiveMetadataExtractor, EncryptedZipStillListsNames) {
  TempDir dir;
  const auto path = dir / "secret.zip";
  write_zip(path, {{"plans.txt", "top secret"}, {"notes.txt", "more"}}, "hunter2");
  const auto result = extract(path, "application/zip");
  EXPECT_EQ(result.metadata["archive_member_list"], "plans.txt notes.txt");
}

TEST(ArchiveMetadataExtractor, TarIsListedWhateverItsCompression) {
  TempDir dir;
  const auto plain = dir / "plain.tar";
  const auto packed = dir / "packed.tar";  // gzip inside, named .tar
  write_tar(plain, {"docs/", "docs/caf\xC3\xA9.txt"});
  write_tar(packed, {"docs/", "docs/caf\xC3\xA9.txt"}, /*gzip=*/true);
  for (const auto& path : {plain, packed}) {
    SCOPED_TRACE(path.filename().string());
    const auto result = extract(path, "application/x-tar");
    EXPECT_EQ(result.metadata["archive_member_count"], 2);
    // Non-ASCII names survive (they come back empty in the C locale).
    EXPECT_EQ(result.metadata["archive_member_list"], "docs/ docs/caf\xC3\xA9.txt");
  }
}

TEST(ArchiveMetadataExtractor, NeverOpenedTypesAnswerAtOnce) {
  TempDir dir;
  const auto path = dir / "a.tar.gz";
  write_tar(path, {"inside.txt"}, /*gzip=*/true);
  for (const char* mime : ARCHIVE_UNOPENED_MIMES) {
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
  write_zip(jar, {{"META-INF/MANIFEST.MF", "x"}});
  EXPECT_EQ(extract(jar, "application/java-archive").metadata["archive_member_list"],
            "META-INF/MANIFEST.MF");
  const auto tar = dir / "bundle.cbt";
  write_tar(tar, {"page1.png"});
  EXPECT_EQ(extract(tar, "application/x-cbt").metadata["archive_member_list"], "page1.png");
}

TEST(ArchiveMetadataExtractor, FailuresGiveNoMembersAndNoError) {
  TempDir dir;
  const auto fake = dir.write("fake.zip", "this is not an archive at all");
  const auto tar = dir / "cut.tar";
  write_tar(tar, {"a.txt", "b.txt", "c.txt"});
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
      {"missing file", dir / "gone.zip", "application/zip"},
      {"folder", dir.path(), "application/x-tar"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = extract(c.path, c.mime);
    EXPECT_TRUE(result.success);
    EXPECT_FALSE(result.unsupported);
    EXPECT_FALSE(result.error.has_value());
    EXPECT_TRUE(result.metadata.empty()) << result.metadata.dump();
  }
}

TEST(ArchiveMetadataExtractor, HugeArchiveCountsEveryMemberAndCapsTheText) {
  TempDir dir;
  const auto path = dir / "many.tar";
  std::vector<std::string> names;
  names.reserve(200000);
  char name[32];
  for (int i = 0; i < 200000; ++i) {
    std::snprintf(name, sizeof name, "m%06d.txt", i);
    names.emplace_back(name);
  }
  write_tar(path, names, /*gzip=*/true);
  const auto result = extract(path, "application/x-tar");
  EXPECT_EQ(result.metadata["archive_member_count"], 200000);
  const std::string text = result.metadata["archive_member_list"];
  EXPECT_EQ(util::cp_count(text), 100000u);
  EXPECT_EQ(text.substr(0, 23), "m000000.txt m000001.txt");
  EXPECT_EQ(result.metadata["extracted_text"], text);
}

TEST(ArchiveMetadataExtractor, SmallCapCutsTheJoinedNames) {
  TempDir dir;
  const auto path = dir / "few.zip";
  write_zip(path, {{"alpha.txt", "1"}, {"beta.txt", "2"}});
  models::ScanConfig config{.max_extracted_text_chars = 12};
  const auto result = extract(path, "application/zip", &config);
  EXPECT_EQ(result.metadata["archive_member_count"], 2);
  EXPECT_EQ(result.metadata["archive_member_list"], "alpha.txt be");
}

}  // namespace
}  // namespace lumatrove::extractors
