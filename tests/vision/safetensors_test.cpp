// The weight-file reader: values round-trip, half floats widen, and damaged headers are refused
// with their reason before any tensor is read.
#include "lumatrove/vision/safetensors.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace lumatrove::vision {
namespace {

using testing::TempDir;

// A file of the format from its raw parts: the declared header length (default: the header's),
// the header text and the data section.
fs::path raw_file(const TempDir& dir, const std::string& header, const std::string& data,
                  std::optional<std::uint64_t> declared = std::nullopt) {
  const fs::path path = dir / "raw.safetensors";
  std::ofstream out(path, std::ios::binary);
  // A given length replaces the true one in the prefix only. The header text is still written
  // whole, so a test can make the two disagree.
  const std::uint64_t length = declared.value_or(header.size());
  // The length is stored as eight bytes, lowest first: 4096 is 0x1000 and becomes 00 10 followed
  // by six zero bytes. The stream is flushed and closed when the function returns, so callers can
  // open the file at once.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>(length >> (8 * i)));
  out << header << data;
  return path;
}

TEST(SafetensorsTest, WrittenTensorsReadBackWithTheirShapesAndMetadata) {
  TempDir dir;
  const fs::path path = dir / "w.safetensors";
  write_safetensors(path, {{"a", {2, 3}, {1, 2, 3, 4, 5, 6}}, {"scalar", {}, {0.5f}}},
                    {{"note", "tiny"}});
  const SafetensorsFile file(path);
  ASSERT_EQ(file.tensors().size(), 2u);
  EXPECT_EQ(file.tensors().at("a").shape, (std::vector<std::int64_t>{2, 3}));
  // An empty shape means a scalar. The product of no dimensions is 1, so it still holds one value.
  EXPECT_EQ(file.tensors().at("scalar").shape, std::vector<std::int64_t>{});
  EXPECT_EQ(file.read_floats("a"), (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(file.read_floats("scalar"), std::vector<float>{0.5f});
  EXPECT_EQ(file.metadata().at("note"), "tiny");
  EXPECT_THROW(file.read_floats("missing"), LookupError);
}

TEST(SafetensorsTest, HalfAndBrainFloatsWidenToFloat) {
  TempDir dir;
  // F16: 1.0 = 0x3c00, -2.0 = 0xc000, 2^-24 (smallest subnormal) = 0x0001;
  // BF16: 1.5 = 0x3fc0.
  const std::string data("\x00\x3c\x00\xc0\x01\x00\xc0\x3f", 8);
  // Three F16 values take bytes 0 to 6 and the single BF16 value takes bytes 6 to 8, filling the
  // data section exactly.
  const fs::path path = raw_file(dir,
                                 R"({"h":{"dtype":"F16","shape":[3],"data_offsets":[0,6]},)"
                                 R"("b":{"dtype":"BF16","shape":[1],"data_offsets":[6,8]}})",
                                 data);
  const SafetensorsFile file(path);
  const std::vector<float> half = file.read_floats("h");
  // Every half float has an exact float equivalent, so plain equality is right here. The subnormal
  // is compared with a rounded decimal, hence the looser check.
  EXPECT_EQ(half[0], 1.0f);
  EXPECT_EQ(half[1], -2.0f);
  EXPECT_FLOAT_EQ(half[2], 5.9604645e-08f);
  EXPECT_EQ(file.read_floats("b"), std::vector<float>{1.5f});
}

TEST(SafetensorsTest, DamagedFilesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    std::string header;
    std::string data;
    std::optional<std::uint64_t> declared;
    const char* reason;
  };
  // Sixteen zero bytes are room for four F32 values.
  const std::string four(16, '\0');
  // Each entry aims at one rule. Shape [3] needs 12 bytes but its range covers 16, and [0,32] runs
  // past the 16 present. The overlapping pair has correct sizes and stays inside the data, so only
  // the shared bytes 4 to 8 can be refused.
  const std::vector<Case> cases = {
      {"header longer than the file", "{}", "", 4096, "exceeds the file"},
      {"not JSON", "{oops", "", std::nullopt, "not a JSON object"},
      {"unknown dtype", R"({"a":{"dtype":"Q7","shape":[1],"data_offsets":[0,1]}})", four,
       std::nullopt, "unknown dtype Q7"},
      {"range past the data", R"({"a":{"dtype":"F32","shape":[8],"data_offsets":[0,32]}})", four,
       std::nullopt, "outside the file"},
      {"size not shape x dtype", R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,16]}})", four,
       std::nullopt, "does not match its shape"},
      {"negative dimension", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", four,
       std::nullopt, "invalid shape"},
      {"begin after end", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,4]}})", four,
       std::nullopt, "outside the file"},
      {"overlapping tensors",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},)"
       R"("b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       four, std::nullopt, "overlaps"},
      {"no offsets", R"({"a":{"dtype":"F32","shape":[1]}})", four, std::nullopt,
       "no valid data_offsets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path path = raw_file(dir, c.header, c.data, c.declared);
    try {
      // Construction alone must throw. No tensor is requested, so a check delayed until reading
      // would fail this test.
      SafetensorsFile file(path);
      ADD_FAILURE() << "accepted";
    } catch (const SafetensorsError& e) {
      // Matching the reason keeps a case from passing because the file was refused for something
      // else.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

TEST(SafetensorsTest, TooShortAndMissingFilesAreRefused) {
  TempDir dir;
  // Three bytes cannot even hold the eight-byte length prefix.
  const fs::path short_file = dir.write("short.safetensors", "abc");
  // The braces matter: with parentheses this statement would declare a new variable called
  // short_file instead of opening the file.
  EXPECT_THROW(SafetensorsFile{short_file}, SafetensorsError);
  // A file that cannot be opened is a system error, kept apart from the format error for damaged
  // content.
  EXPECT_THROW(SafetensorsFile{dir / "absent.safetensors"}, OsError);
}

}  // namespace
}  // namespace lumatrove::vision
