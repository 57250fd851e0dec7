// Benchmark suite files: the records a suite yields, its validation, and the rule by which an
// expected entry matches a search result. Reads only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/benchmark/yaml_data.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/util/errors.h"

namespace lumatrove::benchmark {

inline constexpr const char* kDefaultSearchMode = "text";
inline constexpr std::int64_t kDefaultAcceptableRank = 5;
// The modes the format accepts, sorted; "hybrid" is refused at load time.
inline constexpr std::array<const char*, 3> kValidSearchModes = {"hybrid", "text", "vision"};
// The modes a run can execute.
inline constexpr std::array<const char*, 2> kImplementedSearchModes = {"text", "vision"};

// A structurally invalid suite; the message begins with the path as the caller gave it.
class BenchmarkLoadError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "BenchmarkLoadError"; }
};

// A suite that asks for the accepted but unimplemented mode "hybrid".
class UnsupportedSearchModeError : public BenchmarkLoadError {
 public:
  using BenchmarkLoadError::BenchmarkLoadError;
  const char* kind() const noexcept override { return "UnsupportedSearchModeError"; }
};

struct ExpectedResult {
  std::string file;  // a bare file name or a path suffix, as written
  std::int64_t acceptable_rank = kDefaultAcceptableRank;
};

struct BenchmarkCase {
  std::string id;
  std::string query;
  std::string search_mode = kDefaultSearchMode;
  std::vector<ExpectedResult> expected;  // never empty
  std::optional<std::string> notes;

  // The largest acceptable rank among the expected entries.
  std::int64_t max_acceptable_rank() const;
};

struct BenchmarkSuite {
  std::string suite;
  std::optional<YamlValue> description;
  std::optional<YamlValue> created;
  std::vector<BenchmarkCase> cases;
  std::string source_path;  // absolute and normalised, links not resolved
};

// Loads and validates the suite at `path`. Throws FileNotFoundError ("Benchmark suite file not
// found: <path>") when it is not an existing regular file, UnsupportedSearchModeError for "hybrid",
// BenchmarkLoadError for every other structural fault. Writes nothing.
BenchmarkSuite load_suite(const std::string& path);
// Each path in order; the first failure is thrown.
std::vector<BenchmarkSuite> load_suites(const std::vector<std::string>& paths);

// Validates suite text as load_suite would the file: messages name `display_path`, the record's
// source path is `source_path`. Throws BenchmarkLoadError / UnsupportedSearchModeError.
BenchmarkSuite parse_suite_text(std::string_view text, const std::string& display_path,
                                const std::string& source_path);

// The match rule: the result's file name equals `expected_file`, or its path ends with it
// (case-sensitive, no separator needed before the suffix).
bool is_match(const search::SearchResult& result, std::string_view expected_file);

}  // namespace lumatrove::benchmark
