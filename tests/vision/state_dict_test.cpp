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

// The older single-stream form around one float32 storage of four elements whose pickled
// reference claims `numel` elements and whose tensor has the given shape and stride.
std::string legacy_with_storage_claim(const std::string& numel, const std::string& size,
                                      const std::string& stride) {
  using namespace std::string_literals;
  const std::string magic = "\x80\x02\x8a\x0a\x6c\xfc\x9c\x46\xf9\x20\x6a\xa8\x50\x19."s;
  const std::string protocol = "\x80\x02M\xe9\x03."s;
  const std::string facts = "\x80\x02N."s;
  const std::string root = "\x80\x02" "ccollections\nOrderedDict\n)R"
                           "X\x01\x00\x00\x00w" "ctorch._utils\n_rebuild_tensor_v2\n("
                           "(X\x07\x00\x00\x00storage" "ctorch\nFloatStorage\n"
                           "X\x01\x00\x00\x00" "0X\x03\x00\x00\x00" "cpu\x8a\x08"s +
                           numel + "tQK\x00("s + size + "t(" + stride + "t\x89NtRs.";
  const std::string keys = "\x80\x02]X\x01\x00\x00\x00" "0a."s;
  const std::string storage = "\x04\x00\x00\x00\x00\x00\x00\x00"s + std::string(16, '\x01');
  return magic + protocol + facts + root + keys + storage;
}

TEST(StateDict, StorageClaimsThatOverflowAreRefusedNotReadPastTheFile) {
  using namespace std::string_literals;
  const std::string four_elements = "\x04\x00\x00\x00\x00\x00\x00\x00"s;
  // 2^62 float elements: their byte count wraps to 0 in 64 bits.
  const std::string wrapping = "\x00\x00\x00\x00\x00\x00\x00\x40"s;
  const std::string thousand = "M\xe8\x03"s;
  const std::string one = "K\x01"s;
  // A stride of 2^62 elements: three steps of it run past 2^63.
  const std::string huge_stride = "\x8a\x08\x00\x00\x00\x00\x00\x00\x00\x40"s;
  // The well-formed claim reads.
  EXPECT_EQ(parse_state_dict(legacy_with_storage_claim(four_elements, "K\x04", one), "net.pt")
                .at("w").values.size(), 4u);
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"element count whose bytes wrap", legacy_with_storage_claim(wrapping, thousand, one)},
      {"stride whose reach wraps", legacy_with_storage_claim(four_elements, "K\x04", huge_stride)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW(parse_state_dict(c.bytes, "net.pt"), StateDictError);
  }
}

void put(std::string& out, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// An archive that leads to its directory through zip64 records, whose 64-bit offsets are given:
// the zip64 end record's, the directory's in it, and the one entry's local header's.
std::string zip64_archive(std::uint64_t record_at, std::uint64_t directory_at, std::uint64_t local_at) {
  std::string out = "PK\x03\x04";
  out += std::string(26, '\0');
  const std::uint64_t directory = out.size();
  put(out, 0x02014b50, 4);
  out += std::string(6, '\0');
  put(out, 0, 2);            // stored
  out += std::string(4, '\0');
  put(out, 0, 4);            // crc
  put(out, 0xffffffff, 4);   // sizes and offset in the zip64 extra field
  put(out, 0xffffffff, 4);
  put(out, 8, 2);            // name length
  put(out, 28, 2);           // extra length
  put(out, 0, 2);
  out += std::string(8, '\0');
  put(out, 0xffffffff, 4);
  out += "a/data.p";
  put(out, 0x0001, 2);
  put(out, 24, 2);
  put(out, 0, 8);
  put(out, 0, 8);
  put(out, local_at, 8);
  const std::uint64_t record = out.size();
  put(out, 0x06064b50, 4);
  put(out, 44, 8);
  out += std::string(20, '\0');
  put(out, 1, 8);            // entries
  put(out, 0, 8);
  put(out, directory_at == 0 ? directory : directory_at, 8);
  put(out, 0x07064b50, 4);   // the locator
  put(out, 0, 4);
  put(out, record_at == 0 ? record : record_at, 8);
  put(out, 1, 4);
  put(out, 0x06054b50, 4);   // the classic end record, saturated
  out += std::string(4, '\0');
  put(out, 0xffff, 2);
  put(out, 0xffff, 2);
  put(out, 0xffffffff, 4);
  put(out, 0xffffffff, 4);
  put(out, 0, 2);
  return out;
}

TEST(StateDict, Zip64OffsetsThatWrapAreRefusedNotReadPastTheFile) {
  constexpr std::uint64_t near_end = ~std::uint64_t{0} - 15;
  // The sound archive reaches its entry's local header (and finds no pickle there).
  EXPECT_THROW(parse_state_dict(zip64_archive(0, 0, 0), "net.pt"), StateDictError);
  for (const auto& [what, bytes] :
       {std::pair{"end record", zip64_archive(near_end, 0, 0)},
        std::pair{"directory", zip64_archive(0, near_end, 0)},
        std::pair{"local header", zip64_archive(0, 0, near_end)}}) {
    SCOPED_TRACE(what);
    try {
      parse_state_dict(bytes, "net.pt");
      ADD_FAILURE() << "accepted";
    } catch (const StateDictError& e) {
      EXPECT_NE(std::string(e.what()).find("damaged archive"), std::string::npos) << e.what();
    }
  }
}

TEST(StateDict, CyclesAndDeepNestingAreRefusedNotLeakedOrOverflowed) {
  using namespace std::string_literals;
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"list appended to itself", "\x80\x02]2a."s, "inside itself"},
      {"cycle through the memo", "\x80\x02]q\x00]h\x00" "aa."s, "after placing it"},
      {"deeply nested lists",
       "\x80\x02"s + std::string(100000, ']') + std::string(99999, 'a') + ".", "too deeply"},
      {"deeply nested tuples", "\x80\x02N"s + std::string(100000, '\x85') + ".", "too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      parse_state_dict(c.bytes, "net.pt");
      ADD_FAILURE() << "accepted";
    } catch (const StateDictError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace lumatrove::vision
