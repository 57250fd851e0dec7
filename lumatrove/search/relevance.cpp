// The known-target relevance audit.
#include "lumatrove/search/relevance.h"

#include <chrono>
#include <set>

#include "lumatrove/db/benchmark_queries.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::search {

// Seeds a target file and its distractors into a catalog, searches for the target and explains the
// rank it got. The fixture must be seeded before the test runs, because the run only searches
// through the connection it is given and recognises the target by file name. The run builds its
// diagnosis from the term details that the engine returns with the results. The term audit
// bypasses the engine and reads the stored text of given file ids, so it can also show words for a
// file that the search did not return.
const KnownTargetFixture kVisualSceneFixture = {
    "man in orange shirt drinking coffee",
    "target_full_scene.jpg",
    "man wearing orange shirt drinking coffee at a cafe table",
    {{"IMG_4821.jpg", "man in orange shirt standing in park no drinks"},
     {"IMG_4822.jpg", "orange fruit on table background still life"},
     {"IMG_4823.jpg", "cup on wooden table cafe morning steam"},
     {"IMG_4824.jpg", "man wearing blue shirt drinking tea at desk"},
     {"IMG_4825.jpg", "person in orange shirt hiking trail mountains outdoor"}},
    1};

namespace {

const logging::Logger& log() {
  // The function-local static is built on first use, so it does not depend on the initialisation
  // order of other translation units.
  static const logging::Logger logger = logging::named_logger("lumatrove.search.relevance");
  return logger;
}

std::string joined_or_dash(const std::vector<std::string>& terms) {
  return terms.empty() ? std::string("\u2014") : util::join(terms, ", ");
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "'" + names[i] + "'";
  }
  return out + "]";
}

// Unites the matched terms of the result's details before counting, so a term hit by two providers
// counts once. With six different query tokens, one provider hitting two and another hitting three
// with one in common, four distinct hits give 4/6, shown as 67%.
double term_coverage_of(const SearchResult& r, const std::vector<std::string>& tokens) {
  if (tokens.empty()) return 0.0;
  std::set<std::string> hit;
  for (const auto& d : r.term_details) hit.insert(d.matched_terms.begin(), d.matched_terms.end());
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  std::size_t matched = 0;
  for (const auto& t : distinct) matched += hit.count(t);
  return static_cast<double>(matched) / static_cast<double>(tokens.size());
}

}  // namespace

std::string KnownTargetTestResult::summary() const {
  return std::string("[") + (passed ? "PASS" : "FAIL") + "] '" + fixture.query +
         "' \u2192 target='" + fixture.target_filename + "' at " +
         (target_rank ? "rank #" + std::to_string(*target_rank) : std::string("NOT FOUND")) +
         " (max allowed: #" + std::to_string(fixture.expected_target_rank_max) + ")";
}

OrderedMap<std::string, std::int64_t> seed_known_target_fixture(db::Connection& conn,
                                                               const KnownTargetFixture& fixture,
                                                               std::int64_t drive_id,
                                                               std::int64_t scan_id) {
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  OrderedMap<std::string, std::int64_t> ids;
  // The drive, scan and file rows share the single commit at the end. On any exception the
  // rollback discards the uncommitted rows, and the rethrow lets the caller see the original
  // error.
  try {
    db::ensure_fixture_drive_and_scan(conn, drive_id, scan_id, "/fixture", now);
    // The target goes in first, so it also leads the returned map.
    std::vector<std::pair<std::string, std::string>> files = {
        {fixture.target_filename, fixture.target_description}};
    files.insert(files.end(), fixture.distractors.begin(), fixture.distractors.end());
    for (const auto& [name, scene] : files) {
      // A distractor with the same name as an earlier file replaces that name's id in the map, so
      // names within a fixture need to differ for each to keep its own entry.
      ids.insert_or_assign(
          name, db::seed_fixture_file(conn, drive_id, scan_id, {"/fixture/" + name, name, scene}));
    }
    conn.commit();
  } catch (...) {
    conn.rollback();
    throw;
  }
  return ids;
}

// Runs the query, finds the target's position, then writes the report from the same result list. A
// target that ranks below `limit` is reported as not found, since only the returned results are
// examined.
KnownTargetTestResult run_known_target_test(SearchFusionEngine& engine, db::Connection& conn,
                                            const KnownTargetFixture& fixture, std::int64_t limit,
                                            bool enable_vision) {
  KnownTargetTestResult out;
  out.fixture = fixture;
  SearchRequest request;
  request.query = fixture.query;
  request.limit = limit;
  request.enable_vision = enable_vision;
  // Set explicitly, so the audit does not depend on the request's default. Switches not set here
  // keep their defaults.
  request.enable_coverage_boost = true;
  try {
    out.results = engine.search(conn, request);
  } catch (const std::exception& e) {
    // The early return leaves the rank empty, the results empty and `passed` false, so the
    // exception text is the whole diagnosis. Exceptions not derived from std::exception still
    // propagate.
    out.diagnostics = std::string("Engine raised exception: ") + e.what();
    return out;
  }
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    // Matching is by name alone and stops at the first hit, so a file of the same name in another
    // folder would count as the target.
    if (out.results[i].filename == fixture.target_filename) {
      out.target_rank = static_cast<std::int64_t>(i + 1);
      break;
    }
  }
  // An empty rank makes this false before it is dereferenced. Rank 2 with a maximum of 1 fails,
  // while rank 1 passes.
  out.passed = out.target_rank && *out.target_rank <= fixture.expected_target_rank_max;
  const std::vector<std::string> tokens = tokenize(fixture.query);

  std::vector<std::string> lines;
  lines.push_back("Query: \"" + fixture.query + "\"");
  lines.push_back("Target: " + fixture.target_filename);
  lines.push_back("Expected rank: \u2264 #" + std::to_string(fixture.expected_target_rank_max));
  lines.push_back("Actual rank  : " +
                  (out.target_rank ? "#" + std::to_string(*out.target_rank) : "NOT FOUND"));
  lines.push_back(std::string("Result       : ") + (out.passed ? "PASS \u2713" : "FAIL \u2717"));
  lines.emplace_back();
  lines.push_back("Full ranking:");
  for (std::size_t i = 0; i < out.results.size(); ++i) {
    const SearchResult& r = out.results[i];
    // Padding counts code points rather than bytes, so accented names do not shift the columns
    // after them.
    std::string line = "  #" + util::cp_pad_left(std::to_string(i + 1), 2) + "  " +
                       util::cp_pad_right(r.filename, 45) + "  score=" +
                       util::format_fixed(r.score, 4) + "  " +
                       (r.coverage_boost != 1.0 ? "boost=" + util::format_fixed(r.coverage_boost, 2)
                                                : std::string()) +
                       "  sources=" + quoted_list(r.matched_sources);
    // Ranks start at 1 and the index at 0, hence the added one.
    if (out.target_rank && static_cast<std::size_t>(*out.target_rank) == i + 1) {
      line += " \u2190 TARGET";
    }
    lines.push_back(line);
    for (const auto& d : r.term_details) {
      lines.push_back(std::string(9, ' ') + "[" + d.provider + "/" + d.match_field +
                      "] hit=" + joined_or_dash(d.matched_terms) +
                      " | miss=" + joined_or_dash(d.missing_terms));
    }
  }
  // A diagnosis is added only on failure, and the two causes are kept apart: the target is absent,
  // or it is present but too low. A passing run ends with the ranking.
  if (!out.target_rank) {
    lines.emplace_back();
    lines.push_back("DIAGNOSIS: Target file was not found in results at all.");
    lines.push_back("Check that the file has been seeded with insight_text containing");
    lines.push_back("the expected scene description, and that FTS indexing ran.");
  } else if (!out.passed) {
    // The rank is at least 1 here, so the subtraction cannot go below zero. Rank 3 gives 2, and
    // the loop lists the results at indexes 0 and 1.
    const auto above = static_cast<std::size_t>(*out.target_rank - 1);
    lines.emplace_back();
    lines.push_back("DIAGNOSIS: " + std::to_string(above) + " file(s) ranked above the target:");
    for (std::size_t i = 0; i < above; ++i) {
      const SearchResult& r = out.results[i];
      lines.push_back("  " + r.filename + "  coverage=" +
                      util::format_fixed(term_coverage_of(r, tokens) * 100.0, 0) + "%  boost=" +
                      util::format_fixed(r.coverage_boost, 2) + "  score=" +
                      util::format_fixed(r.score, 4));
    }
  }
  out.diagnostics = util::join(lines, "\n");
  return out;
}

// Gives one entry per requested id, in the same order, with repeated ids audited again. Tokens and
// phrases are taken from the query once and reused for every file.
std::vector<TermAudit> per_query_term_audit(db::Connection& conn, const std::string& query,
                                            const std::vector<std::int64_t>& file_ids) {
  const std::vector<std::string> tokens = tokenize(query);
  const std::vector<std::string> phrases = extract_phrases(query);
  std::vector<TermAudit> out;
  for (std::int64_t id : file_ids) {
    db::StoredText stored;
    try {
      stored = db::stored_text_of(conn, id);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "term audit read", std::to_string(id),
                                  "counted as missing", logging::Level::WARNING);
      // Clearing the record makes a failed read look like a file without text, so its entry still
      // appears under a placeholder name such as "file_12".
      stored = {};
    }
    TermAudit a;
    a.file_id = id;
    a.filename = stored.filename ? *stored.filename : "file_" + std::to_string(id);
    // The name is searched along with the text, so a word that occurs only in the file name counts
    // as matched. The placeholder name is searched in the same way.
    const std::string searched = stored.text + " " + a.filename;
    auto [matched, missing] = term_coverage(tokens, searched);
    a.matched_terms = std::move(matched);
    a.missing_terms = std::move(missing);
    // A query without tokens gives 0.0 instead of dividing by zero. Five matched terms out of six
    // tokens give 83.3.
    a.coverage_pct = tokens.empty() ? 0.0
                                    : util::round_half_even(
                                          100.0 * static_cast<double>(a.matched_terms.size()) /
                                              static_cast<double>(tokens.size()),
                                          1);
    a.phrases_matched = phrases_present(phrases, util::to_lower(searched));
    // The cut comes before the trim, so the snippet holds at most 120 code points and may be
    // shorter when the cut falls on a space.
    a.text_snippet = util::trim(util::cp_cut(searched, 120));
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace lumatrove::search
