// Tests of message-style quoting.
#include "lumatrove/util/quote.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace lumatrove::util {
namespace {

// A text is wrapped in single quotes unless it holds a single quote and no double quote. With
// both, single quotes stay and the inner one is escaped. Valid UTF-8 passes through; a stray byte
// becomes a hex escape.
TEST(QuoteTest, PyReprQuotesAndEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"line\nbreak\ttab\r", "'line\\nbreak\\ttab\\r'"},
      {"bell\x07", "'bell\\x07'"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "'caf\xc3\xa9 \xf0\x9f\x98\x80'"},
      {"bad\xff", "'bad\\xff'"},
      {"", "''"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(out);
    EXPECT_EQ(py_repr(in), out);
  }
}

TEST(QuoteTest, OsErrorTextQuotesThePath) {
  // The apostrophe in the path switches the quoting to double quotes.
  EXPECT_EQ(os_error_text(ENOENT, "/a/it's"), "No such file or directory: \"/a/it's\"");
}

}  // namespace
}  // namespace lumatrove::util
