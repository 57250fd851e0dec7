// Ranking preview factors and the classic / intent_aware / auto ranking modes.
#include "lumatrove/search/ranking.h"

#include <algorithm>
#include <numeric>

#include "lumatrove/util/errors.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Reorders search results by how well each one's media type fits the intent of the query. The core
// is build_preview, which multiplies every engine score by a factor, sorts on the product and
// records both ranks without moving the entries. apply_mode turns that preview into a reordered
// copy of the results, or returns engine order for the classic mode. Both are templates, so typed
// results and JSON rows share one path once facts_of has reduced them to the same few fields. Mode
// names pass through canonical_mode, and its callers decide whether an unknown name throws or
// falls back.
const std::vector<std::string> kValidRankingModes = {kClassic, kIntentAware, kAuto};

const char* const kRankingPreviewNote =
    "Experimental diagnostic preview only. This does NOT change the actual search result "
    "ordering, BM25 weights, or vector scoring.";
const char* const kRankingModeNote =
    "Experimental ranking mode. \"classic\" is the canonical engine order; \"intent_aware\" and "
    "\"auto\" apply the modality-aware preview order. BM25 weights and vector scoring are never "
    "modified.";

namespace {

// Used only when writing JSON. Sorting and deltas work on the unrounded values, so two entries can
// show the same printed score and still have been ranked by a tiny difference.
double round4(double v) {
  return util::round_half_even(v, 4);
}

// The facts the preview needs from one result, whatever its type.
struct ResultFacts {
  std::int64_t file_id = 0;
  std::string filename;
  double score = 0.0;
  std::optional<std::string> mime_type;
};

// The braces fill ResultFacts by position, so this list must follow the field order of the struct.
ResultFacts facts_of(const SearchResult& r) {
  return {r.file_id, r.filename, r.score, r.mime_type};
}

// Takes a field only if it is present with the expected JSON type; otherwise the default stays. A
// row that is not an object yields all defaults. An id stored as 7.0 is not an integer and leaves
// file_id at 0, while a score may be an integer or a float.
ResultFacts facts_of(const Row& r) {
  ResultFacts f;
  if (!r.is_object()) return f;
  auto it = r.find("file_id");
  if (it != r.end() && it->is_number_integer()) f.file_id = it->get<std::int64_t>();
  it = r.find("filename");
  if (it != r.end() && it->is_string()) f.filename = it->get<std::string>();
  it = r.find("score");
  if (it != r.end() && it->is_number()) f.score = it->get<double>();
  it = r.find("mime_type");
  if (it != r.end() && it->is_string()) f.mime_type = it->get<std::string>();
  return f;
}

std::int64_t file_id_of(const SearchResult& r) {
  return r.file_id;
}
// Goes through facts_of so that a row without a usable id gives the same 0 here as in its entry
// and adjustment.
std::int64_t file_id_of(const Row& r) {
  return facts_of(r).file_id;
}

bool is_visual(const std::string& m) {
  return m == "images" || m == "videos";
}

// Sets the factor and its reason together; the caller computes the preview score afterwards.
// Images and videos count as one group, so a video fully matches an "images" hint. build_preview
// calls this only for queries that are not conservative.
void choose_factor(const std::string& hint, const std::string& modality, double boost,
                   double damping, PreviewEntry& e) {
  if (is_visual(hint)) {
    if (is_visual(modality)) {
      e.diagnostic_boost = boost;
      e.adjustment_reason = "matches visual-scene intent";
    } else if (modality == "documents") {
      // The one case that lowers a score. With high confidence a document scoring 0.8 drops to 0.8
      // * 0.6 = 0.48.
      e.diagnostic_boost = damping;
      e.adjustment_reason = "text-only result for visual-scene query";
    } else {
      e.diagnostic_boost = 1.0;
      e.adjustment_reason = "neutral modality for visual-scene query";
    }
  } else if (hint == "documents") {
    if (modality == "documents") {
      e.diagnostic_boost = boost;
      e.adjustment_reason = "matches document intent";
    } else if (is_visual(modality)) {
      // Unlike documents under a visual hint, visual results under a document hint are not damped;
      // they lose ground only because documents are raised.
      e.diagnostic_boost = 1.0;
      e.adjustment_reason = "image/video result for document-intent query; not boosted";
    } else {
      e.diagnostic_boost = 1.0;
      e.adjustment_reason = "neutral modality for document-intent query";
    }
  } else if (hint == "audio") {
    if (modality == "audio") {
      e.diagnostic_boost = boost;
      e.adjustment_reason = "matches audio intent";
    } else {
      e.diagnostic_boost = 1.0;
      e.adjustment_reason = "non-audio result for audio-intent query";
    }
  } else {
    // Catches a hint outside the groups above. "unknown" and "mixed" do not get here, since
    // build_preview treats them as conservative.
    e.diagnostic_boost = 1.0;
    e.adjustment_reason = "no modality preference for this result";
  }
}

// Works in two passes: the first builds one entry per result in engine order, the second sorts
// indices and writes the ranks back. The entries themselves must not be moved, because apply_mode
// relies on entry i describing result i.
template <class R>
RankingPreview build_preview(std::string_view query, const std::vector<R>& results,
                             const QueryIntent& intent) {
  RankingPreview preview;
  preview.query = std::string(query);
  // Empty intent fields become "unknown" and "low", either of which makes the preview
  // conservative, so a blank intent boosts nothing.
  preview.modality_hint = intent.modality_hint.empty() ? "unknown" : intent.modality_hint;
  preview.confidence = intent.confidence.empty() ? "low" : intent.confidence;
  preview.conservative = preview.modality_hint == "unknown" || preview.modality_hint == "mixed" ||
                         preview.confidence == "low";
  double magnitude = 0.0;
  // High confidence gives magnitude 1.0, hence boost 1.5 and damping 0.6. Any other confidence
  // that is not "low" gives 0.5, hence 1.25 and 0.8. A conservative preview keeps 0.0, which makes
  // both factors 1.0.
  if (!preview.conservative) magnitude = preview.confidence == "high" ? 1.0 : 0.5;
  const double boost = 1.0 + 0.5 * magnitude;
  const double damping = 1.0 - 0.4 * magnitude;

  preview.entries.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ResultFacts f = facts_of(results[i]);
    PreviewEntry e;
    e.file_id = f.file_id;
    e.filename = f.filename;
    e.original_rank = static_cast<std::int64_t>(i + 1);
    e.original_score = f.score;
    e.result_modality = result_modality(f.mime_type);
    e.modality_hint = preview.modality_hint;
    e.modality_match = modality_matches(preview.modality_hint, f.mime_type);
    if (preview.conservative) {
      e.diagnostic_boost = 1.0;
      e.adjustment_reason = "ambiguous query; no strong preview adjustment";
    } else {
      choose_factor(preview.modality_hint, e.result_modality, boost, damping, e);
    }
    // With a factor of 1.0 everywhere, the preview repeats the engine order as long as the results
    // arrive by descending score. The sort below compares scores and uses position only to break
    // ties.
    e.preview_score = e.original_score * e.diagnostic_boost;
    preview.entries.push_back(std::move(e));
  }

  std::vector<std::size_t> order(preview.entries.size());
  std::iota(order.begin(), order.end(), 0);
  // Stable on engine order, so equal preview scores keep their original ranks' order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return preview.entries[a].preview_score > preview.entries[b].preview_score;
  });
  // Here order[pos] is the entry's index and pos + 1 its new rank. Take a document at 0.8 and an
  // image at 0.5 under a confident visual hint: the products are 0.48 and 0.75, so order is {1,
  // 0}. The image gets rank 1 and delta 2 - 1 = 1, the document rank 2 and delta -1.
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    PreviewEntry& e = preview.entries[order[pos]];
    e.preview_rank = static_cast<std::int64_t>(pos + 1);
    e.preview_delta = e.original_rank - e.preview_rank;
  }
  return preview;
}

// Both "intent_aware" and "auto" take the preview path below; the two differ here only in the
// reported ranking_mode. Results and adjustments are filled side by side, so equal positions
// describe the same result.
template <class R>
BasicRankingModeResult<R> apply_mode(std::string_view query, const std::vector<R>& results,
                                     std::optional<std::string_view> mode,
                                     const std::optional<QueryIntent>& given_intent) {
  BasicRankingModeResult<R> out;
  out.ranking_mode = coerce_ranking_mode(mode);

  // Classic returns before any intent is looked at: a given intent is ignored, the query is not
  // classified, and modality_hint and confidence stay empty. The adjustments keep their defaults
  // of delta 0, unchanged and factor 1.0.
  if (out.ranking_mode == kClassic) {
    out.results = results;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const ResultFacts f = facts_of(results[i]);
      RankingAdjustment a;
      a.file_id = f.file_id;
      a.filename = f.filename;
      a.original_rank = a.adjusted_rank = static_cast<std::int64_t>(i + 1);
      a.adjustment_reason = "classic ranking (engine order preserved)";
      a.result_modality = result_modality(f.mime_type);
      out.adjustments.push_back(std::move(a));
    }
    out.applied = false;
    out.conservative = true;
    return out;
  }

  // A given intent saves classifying the query again and keeps this ranking consistent with
  // whatever else the caller derived from it.
  const QueryIntent intent = given_intent ? *given_intent : classify_intent(query);
  const RankingPreview preview = build_preview(query, results, intent);
  // Entries correspond to results by position, so the new order is a permutation of indices;
  // this stays exact even when a file id repeats.
  std::vector<std::size_t> order(results.size());
  std::iota(order.begin(), order.end(), 0);
  // A plain sort is enough because build_preview hands out the ranks 1 to n once each, so there
  // are no ties to keep in order.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return preview.entries[a].preview_rank < preview.entries[b].preview_rank;
  });

  // Copied from the intent itself, so an empty hint stays empty here although the preview turned
  // it into "unknown". The adjustments below follow the same rule.
  out.modality_hint = intent.modality_hint;
  out.confidence = intent.confidence;
  out.conservative = preview.conservative;
  out.results.reserve(results.size());
  for (std::size_t pos = 0; pos < order.size(); ++pos) {
    const PreviewEntry& e = preview.entries[order[pos]];
    out.results.push_back(results[order[pos]]);
    RankingAdjustment a;
    a.file_id = e.file_id;
    a.filename = e.filename;
    a.original_rank = e.original_rank;
    // Equals the entry's preview_rank, since the indices were just sorted by it.
    a.adjusted_rank = static_cast<std::int64_t>(pos + 1);
    a.rank_delta = a.original_rank - a.adjusted_rank;
    a.changed = a.rank_delta != 0;
    a.adjustment_reason = e.adjustment_reason;
    a.diagnostic_boost = e.diagnostic_boost;
    a.result_modality = e.result_modality;
    a.modality_hint = intent.modality_hint;
    // Counts every shifted result, not only the boosted ones. Moving the third result to the top
    // also pushes two others down, which gives 3.
    if (a.changed) ++out.changed_count;
    out.adjustments.push_back(std::move(a));
  }
  // A mode other than classic still reports applied as false when the preview left every result in
  // place.
  out.applied = out.changed_count > 0;
  return out;
}

// Separates "not given" from "not known": a missing or blank mode yields the default, while an
// unrecognised name yields nullopt and leaves the reaction to the caller. For example, " Auto "
// becomes "auto".
std::optional<std::string> canonical_mode(std::optional<std::string_view> mode) {
  if (!mode) return std::string(kDefaultRankingMode);
  const std::string cleaned = util::to_lower_ascii(util::trim(*mode));
  if (cleaned.empty()) return std::string(kDefaultRankingMode);
  for (const std::string& valid : kValidRankingModes) {
    if (cleaned == valid) return valid;
  }
  return std::nullopt;
}

}  // namespace

Json PreviewEntry::to_json() const {
  Json d = Json::object();
  d["file_id"] = file_id;
  d["filename"] = filename;
  d["original_rank"] = original_rank;
  d["original_score"] = round4(original_score);
  d["result_modality"] = result_modality;
  d["modality_hint"] = modality_hint;
  // The match has three states, and an unset one is written as null so that it is not mistaken for
  // false.
  d["modality_match"] = modality_match ? Json(*modality_match) : Json(nullptr);
  d["diagnostic_boost"] = round4(diagnostic_boost);
  d["preview_score"] = round4(preview_score);
  d["preview_rank"] = preview_rank;
  d["preview_delta"] = preview_delta;
  d["adjustment_reason"] = adjustment_reason;
  d["experimental"] = true;
  return d;
}

OrderedMap<std::int64_t, PreviewEntry> RankingPreview::by_file_id() const {
  OrderedMap<std::int64_t, PreviewEntry> m;
  for (const PreviewEntry& e : entries) m.insert_or_assign(e.file_id, e);
  return m;
}

// Sorts pointers rather than entries, which avoids copying them and leaves the stored engine order
// alone. The pointers live only within this call.
std::vector<std::int64_t> RankingPreview::original_order() const {
  std::vector<const PreviewEntry*> sorted;
  for (const PreviewEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->original_rank < b->original_rank; });
  std::vector<std::int64_t> ids;
  for (const PreviewEntry* e : sorted) ids.push_back(e->file_id);
  return ids;
}

// Ranks must already be set. If they are all still 0, the stable sort simply returns the stored
// order.
std::vector<std::int64_t> RankingPreview::preview_order() const {
  std::vector<const PreviewEntry*> sorted;
  for (const PreviewEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->preview_rank < b->preview_rank; });
  std::vector<std::int64_t> ids;
  for (const PreviewEntry* e : sorted) ids.push_back(e->file_id);
  return ids;
}

Json RankingPreview::to_json() const {
  std::vector<const PreviewEntry*> sorted;
  for (const PreviewEntry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](auto* a, auto* b) { return a->preview_rank < b->preview_rank; });
  Json d = Json::object();
  d["query"] = query;
  d["modality_hint"] = modality_hint;
  d["confidence"] = confidence;
  d["conservative"] = conservative;
  d["experimental"] = experimental;
  d["note"] = note;
  d["count"] = entries.size();
  d["original_order"] = original_order();
  d["preview_order"] = preview_order();
  Json list = Json::array();
  for (const PreviewEntry* e : sorted) list.push_back(e->to_json());
  d["entries"] = list;
  return d;
}

Json RankingAdjustment::to_json() const {
  Json d = Json::object();
  d["file_id"] = file_id;
  d["filename"] = filename;
  d["original_rank"] = original_rank;
  d["adjusted_rank"] = adjusted_rank;
  d["rank_delta"] = rank_delta;
  d["changed"] = changed;
  d["adjustment_reason"] = adjustment_reason;
  d["diagnostic_boost"] = round4(diagnostic_boost);
  d["result_modality"] = result_modality;
  d["modality_hint"] = modality_hint;
  return d;
}

template <class R>
OrderedMap<std::int64_t, RankingAdjustment> BasicRankingModeResult<R>::by_file_id() const {
  OrderedMap<std::int64_t, RankingAdjustment> m;
  for (const RankingAdjustment& a : adjustments) m.insert_or_assign(a.file_id, a);
  return m;
}

// The file_id_of overload is picked by R, which lets one body serve both result types.
template <class R>
std::vector<std::int64_t> BasicRankingModeResult<R>::result_order() const {
  std::vector<std::int64_t> ids;
  for (const R& r : results) ids.push_back(file_id_of(r));
  return ids;
}

template <class R>
Json BasicRankingModeResult<R>::to_json() const {
  Json d = Json::object();
  d["ranking_mode"] = ranking_mode;
  d["applied"] = applied;
  d["modality_hint"] = modality_hint;
  d["confidence"] = confidence;
  d["conservative"] = conservative;
  d["changed_count"] = changed_count;
  d["count"] = results.size();
  d["experimental"] = experimental;
  d["note"] = note;
  Json list = Json::array();
  for (const RankingAdjustment& a : adjustments) list.push_back(a.to_json());
  d["adjustments"] = list;
  return d;
}

// The member bodies live in this source file, so other source files can link only against the
// types instantiated here. A new result type needs its own line, placed after the member
// definitions, plus facts_of and file_id_of overloads.
template struct BasicRankingModeResult<SearchResult>;
template struct BasicRankingModeResult<Row>;

RankingPreview build_ranking_preview(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     const QueryIntent& intent) {
  return build_preview(query, results, intent);
}

RankingPreview build_ranking_preview(std::string_view query, const std::vector<Row>& results,
                                     const QueryIntent& intent) {
  return build_preview(query, results, intent);
}

// Stricter than normalize_ranking_mode: a missing or blank mode is not valid here, although it
// normalizes to the default there.
bool is_valid_ranking_mode(std::optional<std::string_view> mode) {
  if (!mode) return false;
  const std::string cleaned = util::to_lower_ascii(util::trim(*mode));
  return std::find(kValidRankingModes.begin(), kValidRankingModes.end(), cleaned) !=
         kValidRankingModes.end();
}

std::string normalize_ranking_mode(std::optional<std::string_view> mode) {
  if (auto canonical = canonical_mode(mode)) return *canonical;
  // Dereferencing mode is fine at this point, because canonical_mode returns a value whenever mode
  // is absent.
  throw ValueError("Unknown ranking_mode " + util::py_repr(*mode) +
                   ". Valid modes: " + util::join(kValidRankingModes, ", ") + ".");
}

// An unrecognised name such as "fast" ends up as the default mode, with no sign to the caller
// beyond the returned name.
std::string coerce_ranking_mode(std::optional<std::string_view> mode) {
  return canonical_mode(mode).value_or(kDefaultRankingMode);
}

RankingModeResult apply_ranking_mode(std::string_view query,
                                     const std::vector<SearchResult>& results,
                                     std::optional<std::string_view> mode,
                                     const std::optional<QueryIntent>& intent) {
  return apply_mode(query, results, mode, intent);
}

RowRankingModeResult apply_ranking_mode(std::string_view query, const std::vector<Row>& results,
                                        std::optional<std::string_view> mode,
                                        const std::optional<QueryIntent>& intent) {
  return apply_mode(query, results, mode, intent);
}

}  // namespace lumatrove::search
