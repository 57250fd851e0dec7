// Search diagnostics and the per-term explainer.
#include "lumatrove/search/diagnostics.h"

#include <algorithm>
#include <set>

#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

namespace {

// Shows why a search ranked its results as it did. SearchDiagnostics::run asks the providers one
// by one, then runs the engine on the same request and joins the two by file id into a
// DiagnosticsReport. The report prints itself, while TermMatchExplainer reads a finished report
// and adds term coverage and the position of a named file. The explainer tokenizes its own query
// string, so it should be built with the query the report was made for, or its totals will not fit
// the term details.
const std::string kRule56 = [] {
  std::string s;
  for (int i = 0; i < 56; ++i) s += "\u2500";
  return s;
}();
// Built by appending because U+2500 takes several bytes in UTF-8 and cannot be repeated as a
// single char.
const std::string kRule60 = [] {
  std::string s;
  for (int i = 0; i < 60; ++i) s += "\u2500";
  return s;
}();

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.diagnostics");
  return logger;
}

std::string join_lines(const std::vector<std::string>& lines) {
  return util::join(lines, "\n");
}

// ['a', 'b']: each item quoted as a value in messages.
std::string bracketed(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += util::py_repr(items[i]);
  }
  return out + "]";
}

}  // namespace

// The caller's provider list sets the order and number of the pairs; a name without a stored score
// prints as 0.00.
std::string DiagnosticResult::format_terminal(std::size_t rank,
                                              const std::vector<std::string>& providers) const {
  std::vector<std::string> lines{std::to_string(rank) + ". " + filename};
  std::vector<std::string> pairs;
  for (const auto& name : providers) {
    const double* score = provider_scores.find(name);
    pairs.push_back(name + " score: " + util::format_fixed(score ? *score : 0.0, 2));
  }
  // Groups the pairs by three, padding each towards 22 code points so the columns line up. Seven
  // providers give lines of 3, 3 and 1.
  for (std::size_t i = 0; i < pairs.size(); i += 3) {
    std::string line = "   ";
    for (std::size_t j = i; j < pairs.size() && j < i + 3; ++j) {
      if (j > i) line += "   ";
      line += util::cp_pad_right(pairs[j], 22);
    }
    lines.push_back(line);
  }
  lines.push_back("   final score: " + util::format_fixed(final_score, 2));
  return join_lines(lines);
}

// A blank entry follows each result block, so a report with results ends in a newline.
std::string DiagnosticsReport::format_terminal() const {
  std::vector<std::string> lines{"Query: \"" + query + "\""};
  if (query_cut) {
    lines.push_back("Query cut to " + std::to_string(kMaxQueryTerms) + " distinct terms and " +
                    std::to_string(kMaxQueryChars) +
                    " characters: " + std::to_string(dropped_terms) + " distinct terms dropped");
  }
  lines.push_back(kRule56);
  if (weights_used) {
    const SearchWeights& w = *weights_used;
    lines.push_back("Weights: filename=" + util::py_float_repr(w.filename) +
                    "  ocr=" + util::py_float_repr(w.ocr) + "  gps=" + util::py_float_repr(w.gps) +
                    "  audio=" + util::py_float_repr(w.audio) + "  vision=" +
                    util::py_float_repr(w.vision) + "  archive=" + util::py_float_repr(w.archive));
    lines.push_back(kRule56);
  }
  if (results.empty()) {
    lines.push_back("No results.");
  } else {
    for (std::size_t i = 0; i < results.size(); ++i) {
      lines.push_back(results[i].format_terminal(i + 1, providers_active));
      lines.push_back("");
    }
  }
  return join_lines(lines);
}

// Fills the report in stages, so an early return or a failed engine search still leaves a
// printable one.
DiagnosticsReport SearchDiagnostics::run(db::Connection& conn, const std::string& query,
                                         std::int64_t limit, bool enable_vision) {
  DiagnosticsReport report;
  report.query = query;
  // Set before the blank-query return, so that report still carries the weights.
  report.weights_used = engine_.weights();
  if (util::trim(query).empty()) return report;

  BoundedQuery bounded = bound_query(query);
  report.query_cut = bounded.cut;
  report.dropped_terms = bounded.dropped_terms;
  // The shortened query replaces the original, so the report shows the text that was really
  // searched.
  report.query = std::move(bounded.query);

  SearchRequest request;
  request.query = report.query;
  request.limit = limit;
  request.enable_vision = enable_vision;
  // Starts at the top, so position i in the fused list is rank i + 1.
  request.offset = 0;

  OrderedMap<std::string, FileScores> separate;
  for (const auto& provider : engine_.providers()) {
    if (!provider) continue;
    const std::string name = provider->name();
    // Recorded before the enabled test, so a provider that is switched off still gets its 0.0
    // column.
    report.providers_active.push_back(name);
    if (!request.provider_enabled(name)) continue;
    FileScores scores = run_provider_search(*provider, conn, request);
    if (!scores.empty()) separate.insert_or_assign(name, std::move(scores));
  }

  std::vector<SearchResult> fused;
  try {
    // Uses the same request as the single runs, which keeps the separate and fused scores
    // comparable.
    fused = engine_.search(conn, request);
  } catch (...) {
    util::log_swallowed_failure(log(), "engine search", "no fused results");
    fused.clear();
  }

  // Clamped before the cast: a limit of -1 would otherwise become a huge unsigned number and let
  // all hits through.
  const std::size_t take = static_cast<std::size_t>(std::max<std::int64_t>(0, limit));
  for (std::size_t i = 0; i < fused.size() && i < take; ++i) {
    const SearchResult& hit = fused[i];
    DiagnosticResult row;
    row.file_id = hit.file_id;
    row.filename = hit.filename;
    row.path = hit.path;
    row.final_score = hit.score;
    for (const auto& name : report.providers_active) {
      // Two lookups may miss: the provider found nothing at all, or it did not score this file.
      // Both give 0.0, so the row has an entry for every active name.
      const FileScores* scores = separate.find(name);
      const double* score = scores ? scores->find(hit.file_id) : nullptr;
      row.provider_scores.insert_or_assign(name, score ? *score : 0.0);
    }
    row.matched_sources = hit.matched_sources;
    // These are the engine's own per-provider figures, kept apart from the scores of the single
    // runs above.
    row.per_provider_scores = hit.per_provider_scores;
    row.term_details = hit.term_details;
    row.coverage_boost = hit.coverage_boost;
    report.results.push_back(std::move(row));
  }
  return report;
}

// Members are initialized in declaration order. query_ must stay declared first, since the other
// two read it after the parameter has been moved from.
TermMatchExplainer::TermMatchExplainer(std::string query)
    : query_(std::move(query)), tokens_(tokenize(query_)), phrases_(extract_phrases(query_)) {}

// Merges the term lists of all details into sets, so a term found by several providers counts once
// in the overall line.
std::string TermMatchExplainer::explain_result(const DiagnosticResult& result) const {
  std::vector<std::string> lines{result.filename +
                                 "  [score=" + util::format_fixed(result.final_score, 3) +
                                 ", boost=" + util::format_fixed(result.coverage_boost, 2) + "]"};
  std::set<std::string> matched;
  std::set<std::string> missing;
  // Without term details the raw scores are listed instead and both sets stay empty, so the
  // overall line counts 0 matched terms.
  if (result.term_details.empty()) {
    for (const auto& [name, score] : result.provider_scores) {
      lines.push_back("  " + name + ": " + util::format_fixed(score, 3));
    }
  } else {
    for (const auto& detail : result.term_details) {
      lines.push_back("  [" + detail.provider + "] [" + detail.match_field + "]");
      if (!detail.matched_terms.empty()) {
        lines.push_back("    \u2713 matched : " + util::join(detail.matched_terms, ", "));
      }
      if (!detail.missing_terms.empty()) {
        lines.push_back("    \u2717 missing : " + util::join(detail.missing_terms, ", "));
      }
      if (!detail.phrases_matched.empty()) {
        std::vector<std::string> quoted;
        for (const auto& phrase : detail.phrases_matched) quoted.push_back("\"" + phrase + "\"");
        lines.push_back("    \u2295 phrases : " + util::join(quoted, ", "));
      }
      lines.push_back("    coverage: " + util::format_percent(detail.coverage_fraction()));
      matched.insert(detail.matched_terms.begin(), detail.matched_terms.end());
      missing.insert(detail.missing_terms.begin(), detail.missing_terms.end());
    }
  }
  // With four tokens, one detail matching "red" and "car" and another "car" and "park" give 3/4, a
  // ratio of 0.75. A query without tokens gives 0 instead of dividing by zero.
  const double ratio =
      tokens_.empty() ? 0.0
                      : static_cast<double>(matched.size()) / static_cast<double>(tokens_.size());
  lines.push_back("  OVERALL: " + std::to_string(matched.size()) + "/" +
                  std::to_string(tokens_.size()) + " terms matched (" +
                  util::format_percent(ratio) + " coverage)");
  // A term missing in one detail may be matched in another. If one misses "park" and "blue" and
  // another matches "park", only "blue" is absent.
  std::vector<std::string> absent;
  for (const auto& term : missing) {
    if (!matched.count(term)) absent.push_back(term);  // std::set keeps them sorted
  }
  if (!absent.empty()) lines.push_back("  ABSENT  : " + util::join(absent, ", "));
  return join_lines(lines);
}

std::string TermMatchExplainer::explain_report(const DiagnosticsReport& report) const {
  std::vector<std::string> lines{"Debug query: \"" + report.query + "\"",
                                 "Tokens : " + bracketed(tokens_),
                                 "Phrases: " + bracketed(phrases_), kRule60};
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    lines.push_back("");
    lines.push_back(std::to_string(i + 1) + ". " + explain_result(report.results[i]));
  }
  return join_lines(lines);
}

// Searches from the best result down and stops at the first match. The path test is a plain suffix
// test that need not start at a folder boundary, so "cat.png" also fits "pics/bobcat.png"; a
// longer piece of the path narrows it.
std::string TermMatchExplainer::rank_analysis(const DiagnosticsReport& report,
                                              const std::string& target_filename) const {
  // Ranks count from 1, which leaves 0 free to mean not found.
  std::size_t rank = 0;
  for (std::size_t i = 0; i < report.results.size(); ++i) {
    const auto& r = report.results[i];
    if (r.filename == target_filename || r.path.ends_with(target_filename)) {
      rank = i + 1;
      break;
    }
  }
  if (rank == 0) {
    // The count is the number of results in the report, which may be below the limit asked for.
    // The causes are fixed hints, not checked against this file.
    return join_lines(
        {"'" + target_filename + "' was NOT found in the top-" +
             std::to_string(report.results.size()) + " results.",
         "Possible causes:", "  \u2022 No provider matched any query terms for this file.",
         "  \u2022 The file lacks extracted text, insight_text, or FTS index entry.",
         "  \u2022 Vision embeddings not generated for this file.", ""});
  }
  const DiagnosticResult& target = report.results[rank - 1];
  std::vector<std::string> lines{"Target '" + target_filename + "' ranked #" + std::to_string(rank),
                                 "  score=" + util::format_fixed(target.final_score, 4) +
                                     "  boost=" + util::format_fixed(target.coverage_boost, 3),
                                 "  sources: " + util::join(target.matched_sources, ", ")};
  if (rank > 1) {
    lines.push_back("");
    lines.push_back("Files ranked above it:");
    // Stops just before the target: rank 3 lists #1 and #2.
    for (std::size_t i = 0; i + 1 < rank; ++i) {
      const auto& r = report.results[i];
      lines.push_back("  #" + std::to_string(i + 1) + ": " + r.filename +
                      "  score=" + util::format_fixed(r.final_score, 4) +
                      "  boost=" + util::format_fixed(r.coverage_boost, 3) +
                      "  sources=" + bracketed(r.matched_sources));
    }
  }
  return join_lines(lines);
}

}  // namespace lumatrove::search
