// Benchmark suite loading and validation.
#include "lumatrove/benchmark/loader.h"

#include <algorithm>
#include <filesystem>

#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"

namespace lumatrove::benchmark {

namespace fs = std::filesystem;

namespace {

std::string modes_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kValidSearchModes.size(); ++i) {
    if (i) out += ", ";
    out += std::string("'") + kValidSearchModes[i] + "'";
  }
  return out + "]";
}

std::string implemented_list() {
  std::string out = "[";
  for (std::size_t i = 0; i < kImplementedSearchModes.size(); ++i) {
    if (i) out += ", ";
    out += std::string("'") + kImplementedSearchModes[i] + "'";
  }
  return out + "]";
}

// A null pointer, meaning an absent key, counts as blank. So does a scalar of another kind, so an
// unquoted 12 is refused as an id or a query.
bool non_blank_text(const YamlValue* v) {
  return v && v->is_text() && !util::trim(v->text).empty();
}

std::string validate_search_mode(const YamlValue& value, const std::string& context) {
  // Unknown values are refused first, which also proves that the value is text before it is
  // compared with "hybrid". That mode gets its own exception type, so callers can tell it from a
  // typing error.
  const bool known =
      value.is_text() && std::any_of(kValidSearchModes.begin(), kValidSearchModes.end(),
                                     [&](const char* m) { return value.text == m; });
  if (!known) {
    throw BenchmarkLoadError(context + ": must be one of " + modes_list() + ", got " +
                             describe_value(value));
  }
  if (value.text == "hybrid") {
    throw UnsupportedSearchModeError(
        context + ": search_mode 'hybrid' is not yet implemented by the search engine (Phase 18A "
                  "supports " + implemented_list() + " only)");
  }
  return value.text;
}

std::int64_t validate_rank(const YamlValue& value, const std::string& context) {
  // The kind is checked before the number, so a quoted "5" is refused as well as 0 and negative
  // ranks.
  if (value.kind != YamlKind::integer || value.integer < 1) {
    throw BenchmarkLoadError(context + ": must be a positive integer, got " +
                             describe_value(value));
  }
  return value.integer;
}

YamlValue text_scalar(const char* text) {
  // Wraps a built-in default as if it had been written in the suite, so it passes through the same
  // validator as a written value.
  YamlValue v;
  v.kind = YamlKind::text;
  v.text = text;
  v.source = text;
  return v;
}

YamlValue integer_scalar(std::int64_t n) {
  YamlValue v;
  v.kind = YamlKind::integer;
  v.integer = n;
  v.source = std::to_string(n);
  return v;
}

}  // namespace

std::int64_t BenchmarkCase::max_acceptable_rank() const {
  // Starting at 0 is safe for the maximum because validated ranks are at least 1. A case built by
  // hand with no expected entries yields 0.
  std::int64_t best = 0;
  for (const auto& e : expected) best = std::max(best, e.acceptable_rank);
  return best;
}

// Stops at the first fault, checking the top level and defaults before the cases in order.
// append_case_to_suite runs its new text through here as well, so a rule added here also limits
// what can be captured.
BenchmarkSuite parse_suite_text(std::string_view text, const std::string& path,
                                const std::string& source_path) {
  YamlValue doc;
  try {
    doc = parse_yaml(text);
  } catch (const YamlSyntaxError& e) {
    throw BenchmarkLoadError("Invalid YAML in " + path + ": " + e.what());
  }
  if (!doc.is_map()) {
    throw BenchmarkLoadError(path + ": top level must be a mapping, got " + kind_name(doc));
  }
  BenchmarkSuite suite;
  const YamlValue* name = doc.find("suite");
  if (!non_blank_text(name)) {
    throw BenchmarkLoadError(path + ": 'suite' is required and must be a non-empty string");
  }
  suite.suite = name->text;
  // Kept as parsed values because any kind is accepted, for instance an unquoted date. An explicit
  // null counts as absent.
  if (const YamlValue* d = doc.find("description"); d && !d->is_null()) suite.description = *d;
  if (const YamlValue* c = doc.find("created"); c && !c->is_null()) suite.created = *c;

  YamlValue defaults;
  // An empty mapping lets the lookups below find nothing and fall back to the built-in defaults,
  // with no separate case for a missing `defaults` key.
  defaults.kind = YamlKind::map;
  if (const YamlValue* d = doc.find("defaults"); d && !d->empty_value()) {
    if (!d->is_map()) throw BenchmarkLoadError(path + ": 'defaults' must be a mapping if present");
    defaults = *d;
  }
  const YamlValue* mode_value = defaults.find("search_mode");
  // Checked even if no case relies on it, so a default of "hybrid" refuses the whole suite
  // although each case may name "text".
  const std::string default_mode =
      validate_search_mode(mode_value ? *mode_value : text_scalar(kDefaultSearchMode),
                           path + ": defaults.search_mode");
  const YamlValue* rank_value = defaults.find("acceptable_rank");
  const YamlValue default_rank = rank_value ? *rank_value : integer_scalar(kDefaultAcceptableRank);
  // Called only for its check. The value stays a YamlValue, because entries without their own rank
  // pass it to validate_rank again.
  validate_rank(default_rank, path + ": defaults.acceptable_rank");

  const YamlValue* cases = doc.find("cases");
  // An empty list is refused here, while append_case_to_suite accepts one as its starting point,
  // since the text it validates already holds the new case.
  if (!cases || !cases->is_list() || cases->list.empty()) {
    throw BenchmarkLoadError(path + ": 'cases' is required and must be a non-empty list");
  }
  std::vector<std::string> seen;
  for (std::size_t idx = 0; idx < cases->list.size(); ++idx) {
    const YamlValue& raw = cases->list[idx];
    // Positions count from zero and identify a case until its id is known. Later messages use the
    // id instead.
    const std::string at = path + ": cases[" + std::to_string(idx) + "]";
    if (!raw.is_map()) throw BenchmarkLoadError(at + " must be a mapping");
    const YamlValue* id = raw.find("id");
    if (!non_blank_text(id)) {
      throw BenchmarkLoadError(at + ".id is required and must be a non-empty string");
    }
    // The comparison is exact, so ids that differ only in letter case are distinct.
    if (std::find(seen.begin(), seen.end(), id->text) != seen.end()) {
      throw BenchmarkLoadError(path + ": duplicate case id '" + id->text + "'");
    }
    seen.push_back(id->text);
    BenchmarkCase c;
    c.id = id->text;
    const std::string named = path + ": case '" + c.id + "'";
    const YamlValue* query = raw.find("query");
    if (!non_blank_text(query)) {
      throw BenchmarkLoadError(named + ".query is required and must be a non-empty string");
    }
    c.query = query->text;
    const YamlValue* case_mode = raw.find("search_mode");
    // The case's own mode wins over the default. The default was validated above, so checking it
    // again cannot fail.
    c.search_mode = case_mode ? validate_search_mode(*case_mode, named + ".search_mode")
                              : validate_search_mode(text_scalar(default_mode.c_str()),
                                                     named + ".search_mode");
    const YamlValue* expected = raw.find("expected");
    if (!expected || !expected->is_list() || expected->list.empty()) {
      throw BenchmarkLoadError(named + ".expected is required and must be a non-empty list");
    }
    for (std::size_t e_idx = 0; e_idx < expected->list.size(); ++e_idx) {
      const YamlValue& entry = expected->list[e_idx];
      const std::string e_at = named + ".expected[" + std::to_string(e_idx) + "]";
      if (!entry.is_map()) throw BenchmarkLoadError(e_at + " must be a mapping");
      const YamlValue* file = entry.find("file");
      if (!non_blank_text(file)) {
        throw BenchmarkLoadError(e_at + ".file is required and must be a non-empty string");
      }
      const YamlValue* own_rank = entry.find("acceptable_rank");
      // With a default rank of 10, an entry that states 3 gets 3 and an entry without a rank gets
      // 10. Each entry is resolved on its own, so one case can mix ranks.
      const std::int64_t rank =
          validate_rank(own_rank ? *own_rank : default_rank, e_at + ".acceptable_rank");
      c.expected.push_back({file->text, rank});
    }
    if (const YamlValue* notes = raw.find("notes"); notes && !notes->is_null()) {
      // A null note counts as absent, but a number or a list is refused and not converted to text.
      if (!notes->is_text()) throw BenchmarkLoadError(named + ".notes must be a string if present");
      c.notes = notes->text;
    }
    suite.cases.push_back(std::move(c));
  }
  suite.source_path = source_path;
  return suite;
}

BenchmarkSuite load_suite(const std::string& path) {
  std::error_code ec;
  // The error_code overload returns false on an error, so an unreachable path is reported as
  // missing, and so is a directory.
  if (!fs::is_regular_file(path, ec)) {
    throw FileNotFoundError("Benchmark suite file not found: " + path);
  }
  std::optional<std::string> text;
  try {
    text = read_yaml_file(path);
  } catch (const YamlSyntaxError& e) {
    // Turns a syntax error raised while reading into the same type and wording that
    // parse_suite_text uses, so callers handle one kind of invalid YAML.
    throw BenchmarkLoadError("Invalid YAML in " + path + ": " + e.what());
  }
  if (!text) throw FileNotFoundError("Benchmark suite file not found: " + path);
  // Normalising is purely textual: "suites/../a.yaml" becomes "a.yaml" under the current folder.
  const std::string absolute = fs::absolute(path).lexically_normal().string();
  return parse_suite_text(*text, path, absolute);
}

std::vector<BenchmarkSuite> load_suites(const std::vector<std::string>& paths) {
  std::vector<BenchmarkSuite> out;
  // An exception discards the suites already loaded, so the caller gets all of them or none.
  for (const auto& p : paths) out.push_back(load_suite(p));
  return out;
}

bool is_match(const search::SearchResult& result, std::string_view expected_file) {
  if (result.filename == expected_file) return true;
  // The length test comes first because the subtraction is unsigned and would wrap for a path
  // shorter than the suffix. "b/cat.jpg" matches the path "/a/b/cat.jpg", and "cat.jpg" also
  // matches "/a/bobcat.jpg".
  return result.path.size() >= expected_file.size() &&
         std::string_view(result.path).substr(result.path.size() - expected_file.size()) ==
             expected_file;
}

}  // namespace lumatrove::benchmark
