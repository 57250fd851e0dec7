// Why one ranked result ranked where it did, from the fused scores and the stored text.
#include "lumatrove/search/explanation.h"

#include <algorithm>
#include <map>
#include <set>

#include "lumatrove/search/tokens.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Turns one fused search result and the file's stored texts into an account of why the file
// matched. build_explanation gathers the providers that scored or are listed as matched sources,
// walks them in the order given here and has build_contribution compare the query tokens with the
// text behind the provider. The match profile and the summary sentence are derived from the
// finished contributions, so they have to come last. unavailable_explanation fills the same
// structure when there is nothing to analyse. A provider missing from this list gets no
// contribution, though matched_sources is copied unfiltered.
const std::vector<std::string> kProviderOrder = {"filename", "ocr",     "gps",
                                                 "audio",    "archive", "vision"};

namespace {

// The source is the key handed to MatchSources::field and need not equal the provider's name: ocr
// reads "text" and gps reads "location". Vision has an empty source because its contribution is
// built without any stored text.
struct ProviderRow {
  const char* name;
  ProviderMeta meta;
  const char* source;
};

const std::vector<ProviderRow>& provider_table() {
  static const std::vector<ProviderRow> table = {
      {"filename", {"filename", "token_fraction", "Filename"}, "filename"},
      {"ocr", {"text", "bm25_rank", "OCR / extracted text"}, "text"},
      {"gps", {"location", "bm25_rank", "Location (GPS)"}, "location"},
      {"audio", {"metadata", "token_fraction", "Audio metadata"}, "audio"},
      {"archive", {"metadata", "member_rank", "Archive members"}, "archive"},
      {"vision", {"semantic", "cosine_similarity", "Vision (semantic)"}, ""},
  };
  return table;
}

// Their scores are reciprocal ranks, so the rank position can be read back.
bool is_rank_based(std::string_view provider) {
  // Archive is included although its score kind is "member_rank"; filename and audio scores are
  // token fractions, where 1/score would give a meaningless position.
  return provider == "gps" || provider == "ocr" || provider == "archive";
}

// Keys of the separate texts that are examined for ocr in addition to its main "text" source.
// Their order here is the order of the entries in field_breakdown.
const std::vector<std::pair<std::string, std::string>> kTextSubfieldLabels = {
    {"text_extracted", "document / OCR text (extracted_text)"},
    {"text_title", "title"},
    {"text_insight", "vision caption (insight_text)"},
};

const char* kVisionNote =
    "Matched holistically by image-embedding similarity; individual query words are not matched "
    "literally.";
const char* kIndexedNote =
    "Matched through the full-text index, but the query token does not appear verbatim in this "
    "field's stored text (it may have matched via stemming or another indexed field).";

// Expects lower-cased input, since an upper-case letter would count as a boundary. Bytes of
// multi-byte UTF-8 characters are boundaries too: in "café" the token "caf" stands as a whole
// word.
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Keeps the order of first appearance, which a set would lose. The linear scan suits the short
// lists of terms and phrases used here.
void add_once(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

Json string_list(const std::vector<std::string>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

std::string collapse_whitespace(std::string_view text) {
  return util::join(util::split_whitespace(text), " ");
}

// Builds one provider's part by classifying the tokens against its source text and deriving the
// match type, phrases, rank and snippet from that. The scores stay unrounded here;
// Contribution::to_json rounds them.
Contribution build_contribution(const std::string& provider, double score, double weight,
                                const std::vector<std::string>& tokens,
                                const std::vector<std::string>& phrases,
                                const MatchSources& field_texts,
                                const std::vector<std::string>& engine_phrases) {
  const ProviderMeta meta = provider_meta(provider);
  Contribution c;
  c.provider = provider;
  c.category = meta.category;
  c.label = meta.label;
  c.score = score;
  c.weight = weight;
  c.weighted_score = score * weight;
  c.score_kind = meta.score_kind;
  // An embedding match has no words to compare, so all query tokens and phrases are credited to
  // it. Returning here leaves the exact, partial and missing lists empty and the snippet and rank
  // position unset.
  if (provider == "vision") {
    c.match_field = "vision_embedding";
    c.match_type = "semantic";
    c.matched_terms = tokens;
    c.phrases_matched = phrases;
    c.note = kVisionNote;
    return c;
  }
  const std::string source = provider_source(provider);
  const std::string& text = field_texts.field(source);
  const TermClasses classes = classify_terms(tokens, text);
  c.exact_terms = classes.exact;
  c.partial_terms = classes.partial;
  c.missing_terms = classes.missing;
  c.matched_terms = classes.exact;
  // Exact terms come before partial ones, so the order can differ from the query. For the tokens
  // "cat" and "sun" and the text "category sun", matched_terms is "sun", "cat" and the type is
  // "mixed".
  c.matched_terms.insert(c.matched_terms.end(), classes.partial.begin(), classes.partial.end());
  if (!classes.exact.empty() && !classes.partial.empty()) {
    c.match_type = "mixed";
  } else if (!classes.exact.empty()) {
    c.match_type = "exact";
  } else if (!classes.partial.empty()) {
    // No token was found in the text from here on. For ocr and gps the full-text index may still
    // have matched, for example through stemming, so they are reported as "indexed" with a note;
    // the remaining providers get "none".
    c.match_type = "partial";
  } else if (provider == "ocr" || provider == "gps") {
    c.match_type = "indexed";
    c.note = kIndexedNote;
  } else {
    c.match_type = "none";
  }
  // Phrases found in the stored text come first, followed by those the engine reported that are
  // not listed yet.
  for (const auto& phrase : phrases_present(phrases, text)) add_once(c.phrases_matched, phrase);
  for (const auto& phrase : engine_phrases) add_once(c.phrases_matched, phrase);
  // A score of 1/rank is inverted to get the rank: 0.25 gives 4, and a slightly inexact 0.333
  // gives 3.003, which rounds to 3. The test for a positive score prevents a division by zero,
  // because a provider known just from matched_sources arrives with 0.0.
  if (is_rank_based(provider) && score > 0.0) {
    c.rank_position = static_cast<std::int64_t>(util::round_half_even(1.0 / score));
  }
  // Shows which of the separate texts holds the terms. A text that is empty or contains none of
  // the tokens gets no entry, so the breakdown can stay empty even when the ocr provider took
  // part.
  if (provider == "ocr") {
    for (const auto& [field, label] : kTextSubfieldLabels) {
      const std::string& part = field_texts.field(field);
      if (part.empty()) continue;
      const TermClasses sub = classify_terms(tokens, part);
      if (sub.exact.empty() && sub.partial.empty()) continue;
      std::vector<std::string> matched = sub.exact;
      matched.insert(matched.end(), sub.partial.begin(), sub.partial.end());
      c.field_breakdown.push_back(Json{{"field", field},
                                       {"label", label},
                                       {"matched_terms", string_list(matched)},
                                       {"exact_terms", string_list(sub.exact)},
                                       {"partial_terms", string_list(sub.partial)}});
    }
  }
  // The provider's own name stands in when the table has no source key for it.
  c.match_field = source.empty() ? provider : source;
  const std::string collapsed = collapse_whitespace(text);
  if (!collapsed.empty()) {
    // The snippet is the start of the text, not the surroundings of a match. Counting code points
    // rather than bytes keeps the cut from splitting a UTF-8 character, and trimming removes a
    // space left just before the ellipsis.
    c.snippet = util::cp_count(collapsed) > 160
                    ? util::trim(util::cp_cut(collapsed, 160)) + "\u2026"
                    : collapsed;
  }
  return c;
}

// Reduces the contributions to the set of categories that carry evidence: semantic ones count as
// they are, others need at least one matched term. An ocr match through the index alone beside a
// vision match therefore gives "vector_only".
std::string match_profile(const std::vector<Contribution>& contributions) {
  std::set<std::string> categories;
  for (const auto& c : contributions) {
    if (c.category == "semantic" || !c.matched_terms.empty()) categories.insert(c.category);
  }
  // Without any such evidence all contributions count, so a lone "indexed" ocr match still yields
  // "text_only" instead of "none".
  if (categories.empty()) {
    for (const auto& c : contributions) categories.insert(c.category);
  }
  if (categories.empty()) return "none";
  // Categories are counted, not providers: audio and archive together share "metadata" and still
  // give "metadata_only".
  if (categories.size() > 1) return "mixed";
  const std::string& only = *categories.begin();
  if (only == "semantic") return "vector_only";
  if (only == "text") return "text_only";
  if (only == "filename") return "filename_only";
  if (only == "location") return "location_only";
  if (only == "metadata") return "metadata_only";
  return "mixed";
}

// Reads the contributions, scores, rank and match_profile of `e`, so these must be set before the
// call. A typical result is "Matched on filename (2 terms); vision (semantic). Combined score
// 0.812. Ranked #3."
std::string summarise(const MatchExplanation& e) {
  if (e.contributions.empty()) return kNoProviderMatched;
  std::vector<std::string> parts;
  for (const auto& c : e.contributions) {
    if (c.provider == "vision") {
      parts.emplace_back("vision (semantic)");
      continue;
    }
    const std::string label = util::to_lower(c.label);
    if (c.match_type == "indexed") {
      parts.push_back(label + " (index-only)");
      continue;
    }
    const std::size_t n = c.matched_terms.size();
    std::string detail = std::to_string(n) + " term" + (n == 1 ? "" : "s");
    // The exact count is added for mixed matches alone; otherwise the terms are all of one kind
    // and the number would tell nothing more.
    if (!c.exact_terms.empty() && !c.partial_terms.empty()) {
      detail += ", " + std::to_string(c.exact_terms.size()) + " exact";
    }
    if (c.rank_position) detail += ", BM25 rank #" + std::to_string(*c.rank_position);
    parts.push_back(label + " (" + detail + ")");
  }
  std::string summary = "Matched on " + util::join(parts, "; ") + ". Combined score " +
                        util::format_fixed(e.final_score, 3);
  // The boost is a factor, so 1.0 means no effect. The tolerance keeps a tiny floating-point
  // difference from being reported as a boost.
  if (std::abs(e.coverage_boost - 1.0) > 1e-9) {
    summary += " (term-coverage boost " + util::format_fixed(e.coverage_boost, 2) + ")";
  }
  summary += ".";
  if (e.rank) summary += " Ranked #" + std::to_string(*e.rank) + ".";
  if (e.match_profile == "vector_only") {
    summary += " Matched by image embedding only (no text signal).";
  } else if (e.match_profile == "text_only") {
    summary += " Matched by text signals only (no image embedding).";
  }
  return summary;
}

// The terms follow the order of the contributions, not the order in which the providers are named
// in the call. A term matched by two providers appears once, at its first place.
std::vector<std::string> matches_of(const std::vector<Contribution>& contributions,
                                    std::initializer_list<std::string_view> providers) {
  std::vector<std::string> out;
  for (const auto& c : contributions) {
    if (std::find(providers.begin(), providers.end(), c.provider) == providers.end()) continue;
    for (const auto& term : c.matched_terms) add_once(out, term);
  }
  return out;
}

}  // namespace

ProviderMeta provider_meta(std::string_view provider) {
  for (const auto& row : provider_table()) {
    if (row.name == provider) return row.meta;
  }
  // An unknown provider still gets a usable label, its own name, instead of an error.
  return {"other", "normalised", std::string(provider)};
}

std::string provider_source(std::string_view provider) {
  for (const auto& row : provider_table()) {
    if (row.name == provider) return row.source;
  }
  return {};
}

TermClasses classify_terms(const std::vector<std::string>& tokens, std::string_view text) {
  TermClasses out;
  if (tokens.empty()) return out;
  const std::string haystack = util::to_lower(text);
  for (const std::string& token : tokens) {
    // An empty token would be found at every position, so it is left out of all three lists.
    if (token.empty()) continue;
    const std::string needle = util::to_lower(token);
    std::size_t at = haystack.find(needle);
    if (at == std::string::npos) {
      out.missing.push_back(token);
      continue;
    }
    bool exact = false;
    // One whole-word occurrence is enough, so the search goes on past partial hits. For "art" in
    // "party art" the hit at 1 follows the letter "p" and fails; the hit at 6 has a space before
    // it and the end of the text after it, so the token is exact.
    for (; at != std::string::npos; at = haystack.find(needle, at + 1)) {
      const std::size_t end = at + needle.size();
      const bool open_before = at == 0 || !is_word_char(haystack[at - 1]);
      const bool open_after = end >= haystack.size() || !is_word_char(haystack[end]);
      if (open_before && open_after) {
        exact = true;
        break;
      }
    }
    (exact ? out.exact : out.partial).push_back(token);
  }
  return out;
}

Json Contribution::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["category"] = category;
  out["label"] = label;
  out["score"] = util::round_half_even(score, 4);
  out["weight"] = util::round_half_even(weight, 4);
  out["weighted_score"] = util::round_half_even(weighted_score, 4);
  out["score_kind"] = score_kind;
  // Absent optionals are written as null, so the key is present in the output either way.
  out["rank_position"] = util::or_null(rank_position);
  out["match_field"] = match_field;
  out["match_type"] = match_type;
  out["matched_terms"] = string_list(matched_terms);
  out["exact_terms"] = string_list(exact_terms);
  out["partial_terms"] = string_list(partial_terms);
  out["missing_terms"] = string_list(missing_terms);
  out["phrases_matched"] = string_list(phrases_matched);
  Json breakdown = Json::array();
  for (const auto& entry : field_breakdown) breakdown.push_back(entry);
  out["field_breakdown"] = std::move(breakdown);
  out["snippet"] = util::or_null(snippet);
  out["note"] = util::or_null(note);
  return out;
}

// The match lists are computed from the contributions on each call, unlike summary and
// match_profile, which are stored and do not follow later changes to the contributions.
std::vector<std::string> MatchExplanation::keyword_matches() const {
  return matches_of(contributions, {"filename", "ocr", "gps", "audio", "archive"});
}
std::vector<std::string> MatchExplanation::semantic_matches() const {
  return matches_of(contributions, {"vision"});
}
std::vector<std::string> MatchExplanation::ocr_matches() const {
  return matches_of(contributions, {"ocr"});
}
std::vector<std::string> MatchExplanation::filename_matches() const {
  return matches_of(contributions, {"filename"});
}
std::vector<std::string> MatchExplanation::metadata_matches() const {
  return matches_of(contributions, {"audio", "archive"});
}
std::vector<std::string> MatchExplanation::location_matches() const {
  return matches_of(contributions, {"gps"});
}

std::vector<std::string> MatchExplanation::providers_participated() const {
  std::vector<std::string> out;
  for (const auto& c : contributions) out.push_back(c.provider);
  return out;
}

Json MatchExplanation::to_json() const {
  Json out = Json::object();
  out["query"] = query;
  out["file_id"] = util::or_null(file_id);
  out["filename"] = filename;
  out["path"] = path;
  out["mime_type"] = mime_type;
  out["rank"] = util::or_null(rank);
  out["in_results"] = in_results;
  out["available"] = available;
  out["match_profile"] = match_profile;
  out["final_score"] = util::round_half_even(final_score, 4);
  // The percentage is taken from the unrounded score, so 0.876 becomes 88.
  out["score_pct"] = static_cast<std::int64_t>(util::round_half_even(final_score * 100.0));
  out["coverage_boost"] = util::round_half_even(coverage_boost, 4);
  out["matched_sources"] = string_list(matched_sources);
  out["providers_participated"] = string_list(providers_participated());
  Json parts = Json::array();
  for (const auto& c : contributions) parts.push_back(c.to_json());
  out["contributions"] = std::move(parts);
  out["query_tokens"] = string_list(query_tokens);
  out["query_phrases"] = string_list(query_phrases);
  out["keyword_matches"] = string_list(keyword_matches());
  out["semantic_matches"] = string_list(semantic_matches());
  out["ocr_matches"] = string_list(ocr_matches());
  out["filename_matches"] = string_list(filename_matches());
  out["metadata_matches"] = string_list(metadata_matches());
  out["location_matches"] = string_list(location_matches());
  out["summary"] = summary;
  out["reason"] = util::or_null(reason);
  return out;
}

MatchExplanation build_explanation(std::string_view query, const SearchResult& result,
                                   const MatchSources& field_texts,
                                   const std::optional<SearchWeights>& weights,
                                   std::optional<std::int64_t> rank) {
  const SearchWeights w = weights.value_or(SearchWeights{});
  MatchExplanation e;
  e.query = std::string(query);
  e.query_tokens = tokenize(query);
  e.query_phrases = extract_phrases(query);
  // Scored providers go in first. A source that is listed as matched but has no score is then
  // added with 0.0, so it still gets a contribution, without a rank position.
  std::vector<std::pair<std::string, double>> fired;
  for (const auto& [provider, score] : result.per_provider_scores)
    fired.emplace_back(provider, score);
  for (const auto& source : result.matched_sources) {
    const bool known = std::any_of(fired.begin(), fired.end(),
                                   [&](const auto& entry) { return entry.first == source; });
    if (!known) fired.emplace_back(source, 0.0);
  }
  std::map<std::string, std::vector<std::string>> engine_phrases;
  for (const auto& detail : result.term_details) {
    // Several details of the same provider are merged into one list without repeats.
    auto& list = engine_phrases[detail.provider];
    for (const auto& phrase : detail.phrases_matched) add_once(list, phrase);
  }
  for (const std::string& provider : kProviderOrder) {
    const auto it = std::find_if(fired.begin(), fired.end(),
                                 [&](const auto& entry) { return entry.first == provider; });
    if (it == fired.end()) continue;
    // Indexing the map gives an empty phrase list for a provider that reported no term details.
    e.contributions.push_back(build_contribution(provider, it->second, w.weight_for(provider),
                                                 e.query_tokens, e.query_phrases, field_texts,
                                                 engine_phrases[provider]));
  }
  e.file_id = result.file_id;
  e.filename = result.filename;
  e.path = result.path;
  e.final_score = result.score;
  e.coverage_boost = result.coverage_boost;
  e.mime_type = field_texts.mime_type;
  e.rank = rank;
  e.in_results = true;
  e.available = !e.contributions.empty();
  e.matched_sources = result.matched_sources;
  // The profile must be set before summarise runs, because the closing sentence of the summary
  // depends on it. The final score, boost and rank above are needed there as well.
  e.match_profile = match_profile(e.contributions);
  e.summary = summarise(e);
  // With no contributions, summarise has returned the same text, so summary and reason agree and
  // available is false.
  if (e.contributions.empty()) e.reason = kNoProviderMatched;
  return e;
}

// The query is still tokenised so that a reader sees what was asked. Members not set here keep
// their defaults, among them match_profile "none" and an absent rank.
MatchExplanation unavailable_explanation(std::optional<std::string> query,
                                         std::optional<std::int64_t> file_id, std::string filename,
                                         std::string path, std::string reason, bool in_results) {
  MatchExplanation e;
  e.query = query.value_or("");
  e.file_id = file_id;
  e.filename = std::move(filename);
  e.path = std::move(path);
  e.in_results = in_results;
  e.available = false;
  e.final_score = 0.0;
  e.coverage_boost = 1.0;
  e.query_tokens = tokenize(e.query);
  e.query_phrases = extract_phrases(e.query);
  // The copy must precede the move below, which leaves `reason` without a dependable value.
  e.summary = reason;
  e.reason = std::move(reason);
  return e;
}

}  // namespace lumatrove::search
