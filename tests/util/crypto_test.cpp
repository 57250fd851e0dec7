// Tests of the SHA-256 digests, the secret comparison and the random bytes.
#include "lumatrove/util/crypto.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

namespace lumatrove::util {
namespace {

TEST(CryptoTest, Sha256MatchesTheStandardVectorsWholeOrInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The digest so far leaves the running state usable: more bytes give the digest of them all.
  Sha256 digest;
  digest.update("a", 1);
  EXPECT_EQ(digest.hex(), sha256_hex("a"));
  digest.update("bc", 2);
  EXPECT_EQ(digest.hex(), sha256_hex("abc"));
}

TEST(CryptoTest, SecretsMatchOnlyWhenEqualAndNotEmpty) {
  struct Case {
    const char* given;
    const char* expected;
    bool matches;
  };
  for (const Case& c : {Case{"0123abcd", "0123abcd", true}, Case{"0123abcd", "0123abce", false},
                        Case{"0123abc", "0123abcd", false}, Case{"0123abcd", "0123abc", false},
                        Case{"", "", false}, Case{"", "0123abcd", false}}) {
    EXPECT_EQ(secrets_match(c.given, c.expected), c.matches) << c.given << " / " << c.expected;
  }
}

TEST(CryptoTest, RandomBytesFillTheWholeBufferAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::array<unsigned char, 300> bytes{};  // over the 256 bytes of one guaranteed read
    random_bytes(bytes.data(), bytes.size());
    const std::string tail(bytes.begin() + 256, bytes.end());
    EXPECT_NE(tail, std::string(tail.size(), '\0'));
    seen.emplace(bytes.begin(), bytes.end());
  }
  EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace lumatrove::util
