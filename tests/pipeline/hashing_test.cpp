/*
 * Checks fingerprint_file on real files in a fresh temporary directory per test. A call takes a
 * path, a size and a threshold, and returns both digests, a partial flag and, on failure, an error
 * text. The digests are compared with fixed values, with outside tools, or with those of a second
 * file built to match the first sample. The size argument only picks between whole and partial
 * hashing, so some tests pass a size that differs from the file's.
 */
#include "lumatrove/pipeline/hashing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "lumatrove/system/constants.h"
#include "tests/support/reference_digest.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using testing::TempDir;

// 2^62 lies above every size passed in these tests, so a call with this threshold hashes the whole
// file.
constexpr std::int64_t kNoPartial = std::int64_t{1} << 62;

// The fixed seed gives the same bytes on every run, so a digest mismatch can be reproduced.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// A sparse file of `size` bytes, zero except for `tail` at its very end.
std::filesystem::path sparse_file(const std::filesystem::path& p, std::int64_t size,
                                  const std::string& tail = "") {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  // Growing the file this way writes no data: the gap reads back as zeros.
  EXPECT_EQ(::ftruncate(fd, size), 0);
  if (!tail.empty()) {
    // The offset counts back from the end, so for "tail" the write starts at size - 4 and the file
    // keeps its length.
    EXPECT_EQ(::pwrite(fd, tail.data(), tail.size(), size - static_cast<off_t>(tail.size())),
              static_cast<ssize_t>(tail.size()));
  }
  ::close(fd);
  return p;
}

TEST(Fingerprint, KnownDigests) {
  TempDir dir;
  struct Case {
    std::string content, blake3, sha256;
  };
  const Case cases[] = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto p = dir.write("f.bin", c.content);
    const models::HashResult r =
        fingerprint_file(p.string(), static_cast<std::int64_t>(c.content.size()), kNoPartial);
    EXPECT_TRUE(r.success());
    EXPECT_EQ(r.blake3, c.blake3);
    EXPECT_EQ(r.sha256, c.sha256);
    EXPECT_FALSE(r.is_partial);
    EXPECT_EQ(r.file_id, 0);
  }
}

TEST(Fingerprint, MatchesTheReferenceProgramsOverSeveralReads) {
  TempDir dir;
  // Not a multiple of the read size, so the last read is short.
  const auto p = dir.write("big.bin", random_bytes(3 * kHashReadSize + 12345, 7));
  // Size 0 is passed for a file of more than three reads, yet the digests must cover all of it:
  // reading goes on to the end of the file.
  const models::HashResult r = fingerprint_file(p.string(), 0, kNoPartial);
  ASSERT_TRUE(r.success());
  bool compared = false;
  for (const auto& [tool, digest] :
       {std::pair<std::string, std::string>{"b3sum", r.blake3}, {"sha256sum", r.sha256}}) {
    const std::string expected = testing::reference_digest(tool, p);
    // An empty reference digest means there is nothing to compare with; the test is skipped only
    // if that holds for both tools.
    if (expected.empty()) continue;
    EXPECT_EQ(expected, digest) << tool;
    compared = true;
  }
  if (!compared) GTEST_SKIP() << "neither b3sum nor sha256sum is installed";
}

TEST(Fingerprint, PartialFromTheThresholdOn) {
  TempDir dir;
  const std::string content = "0123456789";
  const auto p = dir.write("f.bin", content);
  const models::HashResult whole = fingerprint_file(p.string(), 10, 11);
  // The threshold is inclusive: size 10 is whole against 11 and partial against 10.
  const models::HashResult at = fingerprint_file(p.string(), 10, 10);
  EXPECT_FALSE(whole.is_partial);
  EXPECT_TRUE(at.is_partial);
  // A file shorter than the sample is read whole either way.
  EXPECT_EQ(at.blake3, whole.blake3);
  EXPECT_EQ(at.sha256, whole.sha256);
}

TEST(Fingerprint, PartialCoversExactlyTheFirstSample) {
  TempDir dir;
  // The only nonzero bytes are the last four, well past the sample, so the first sample equals
  // head.bin byte for byte.
  const auto big = sparse_file(dir / "big.bin", kPartialHashSampleBytes + 4096, "tail");
  const auto head = sparse_file(dir / "head.bin", kPartialHashSampleBytes);
  const auto big_size = kPartialHashSampleBytes + 4096;
  const models::HashResult partial = fingerprint_file(big.string(), big_size, big_size);
  const models::HashResult full = fingerprint_file(big.string(), big_size, big_size + 1);
  const models::HashResult of_head =
      fingerprint_file(head.string(), kPartialHashSampleBytes, kNoPartial);
  EXPECT_TRUE(partial.is_partial);
  EXPECT_EQ(partial.blake3, of_head.blake3);
  EXPECT_EQ(partial.sha256, of_head.sha256);
  EXPECT_NE(full.blake3, partial.blake3);
}

TEST(Fingerprint, FailuresCarryEmptyDigestsAndTheText) {
  TempDir dir;
  const auto missing = (dir / "gone.bin").string();
  // Size 5 is over threshold 1, so the result is flagged partial although nothing could be read.
  const models::HashResult r = fingerprint_file(missing, 5, 1);
  ASSERT_FALSE(r.success());
  EXPECT_TRUE(r.blake3.empty());
  EXPECT_TRUE(r.sha256.empty());
  EXPECT_TRUE(r.is_partial);
  EXPECT_EQ(*r.error, "No such file or directory: '" + missing + "'");

  const auto folder = dir / "folder";
  std::filesystem::create_directory(folder);
  EXPECT_FALSE(fingerprint_file(folder.string(), 0, kNoPartial).success());
}

TEST(Fingerprint, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  TempDir dir;
  const auto fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a pipe for reading waits for a writer, and none ever comes here, so a
  // regression would show as a hang.
  const models::HashResult r = fingerprint_file(fifo.string(), 0, kNoPartial);
  ASSERT_FALSE(r.success());
  EXPECT_EQ(*r.error, "Not a regular file: '" + fifo.string() + "'");
}

}  // namespace
}  // namespace lumatrove::pipeline
