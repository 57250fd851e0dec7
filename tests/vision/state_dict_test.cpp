// The state-dict reader: both forms torch saves read back exactly, and anything that is not a
// plain state dict (a foreign global, a damaged archive, a short storage) is refused with a reason.
#include "lumatrove/vision/state_dict.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace lumatrove::vision {
namespace {

StateDict sample() {
  StateDict dict;
  dict["conv1.weight"] = {"float32", {2, 1, 2, 2}, {0.5f, -1.25f, 3.0f, 1e-7f, -0.0f, 2.5f, 7.0f, -8.0f}};
  dict["conv1.bias"] = {"float32", {2}, {0.25f, -0.75f}};
  dict["bn.num_batches_tracked"] = {"int64", {}, {12345.0f}};
  return dict;
}

TEST(StateDict, BothSavedFormsReadBackExactly) {
  for (const StateDictFormat format : {StateDictFormat::zip, StateDictFormat::legacy}) {
    SCOPED_TRACE(format == StateDictFormat::zip ? "zip" : "legacy");
    testing::TempDir dir;
    write_state_dict(dir / "net.pt", sample(), format);
    const StateDict read = read_state_dict(dir / "net.pt");
    ASSERT_EQ(read.size(), 3u);
    for (const auto& [name, tensor] : sample()) {
      const StoredTensor& got = read.at(name);
      EXPECT_EQ(got.dtype, tensor.dtype) << name;
      EXPECT_EQ(got.shape, tensor.shape) << name;
      EXPECT_EQ(got.values, tensor.values) << name;
    }
    EXPECT_TRUE(read.at("conv1.bias").is_floating());
    EXPECT_FALSE(read.at("bn.num_batches_tracked").is_floating());
  }
}

std::string with_byte(std::string bytes, std::size_t at, char value) {
  bytes[at] = value;
  return bytes;
}

TEST(StateDict, RefusesWhatIsNotAPlainStateDict) {
  const std::string zip = state_dict_bytes(sample(), StateDictFormat::zip);
  const std::string legacy = state_dict_bytes(sample(), StateDictFormat::legacy);
  // A pickle that would call os.system when unpickled by Python.
  const std::string code = "\x80\x02" "cos\nsystem\nX\x02\x00\x00\x00lsR.";
  // The first value of conv1.bias (0.25f) inside its storage record.
  const std::size_t stored_byte = zip.find(std::string("\x00\x00\x80\x3e", 4)) + 2;
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"foreign global", code, "os.system"},
      {"neither form", "hello, not a model", "neither a torch archive"},
      {"truncated archive", zip.substr(0, zip.size() / 2), "damaged archive"},
      {"flipped stored byte", with_byte(zip, stored_byte, '\x7f'), "checksum"},
      {"truncated single stream", legacy.substr(0, legacy.size() - 3), "ends in the middle of a storage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_state_dict(c.bytes, "net.pt");
      ADD_FAILURE() << "accepted";
    } catch (const StateDictError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("net.pt"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumatrove::vision
