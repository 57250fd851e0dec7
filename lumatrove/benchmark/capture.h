// Case capture: appends one case to an existing suite file while the rest of the hand-written
// file keeps its comments, blank lines, key order and quoting.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lumatrove/benchmark/loader.h"
#include "lumatrove/db/connection.h"

namespace lumatrove::benchmark {

// Every capture failure other than a missing suite file.
class CaptureError : public ValueError {
 public:
  using ValueError::ValueError;
  const char* kind() const noexcept override { return "CaptureError"; }
};

struct CaptureRequest {
  std::string suite_path;
  std::string query;
  std::string expected_file;
  std::int64_t acceptable_rank = kDefaultAcceptableRank;
  std::optional<std::string> case_id;
  std::optional<std::string> search_mode;
  std::optional<std::string> notes;
};

// Appends the case and returns its id (given or generated). Captures of one suite are serialised
// by an advisory lock on the file, held from the read to the rename, so captures from several
// threads or processes never lose a case. The new text is written to a temporary file in the
// suite's folder, validated with the loader's rules, and only then renamed over the suite, so the
// suite is never half-written. Throws FileNotFoundError for a missing suite, YamlSyntaxError when
// the suite is not valid YAML, CaptureError as its messages say; the suite is unchanged on every
// failure.
std::string append_case_to_suite(const CaptureRequest& req);

// "<mode>-<slug>-<NNN>" with the smallest sequence number from 001 that is not in `existing_ids`.
std::string generate_case_id(std::string_view query, std::string_view search_mode,
                             const std::set<std::string>& existing_ids);

// The first `max_words` runs of letters and digits of the lower-cased text joined by "-"; "case"
// when there are none.
std::string slugify(std::string_view text, std::size_t max_words = 4);

// The catalog file name of `file_id`. Throws CaptureError when no row has the id or its name is
// empty.
std::string resolve_filename_for_file_id(db::Connection& conn, std::int64_t file_id);

// The suite text with one case appended (the editing step of append_case_to_suite, without
// files). `cases_nonempty` says whether the list already holds elements.
std::string append_case_text(std::string_view text, const std::string& case_id,
                             const CaptureRequest& req, bool cases_nonempty);

// A scalar as the appender writes it: plain when it reads back as the same text, else in double
// quotes with escapes.
std::string yaml_scalar_text(std::string_view value);

}  // namespace lumatrove::benchmark
