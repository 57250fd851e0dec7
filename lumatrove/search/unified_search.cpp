// The unified search as one typed pass over the page's rows.
#include "lumatrove/search/unified_search.h"
#include "lumatrove/search/unified_search_internal.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/result_page_rows.h"
#include "lumatrove/models/media_categories.h"
#include "lumatrove/search/content_class.h"
#include "lumatrove/search/diagnostics.h"
#include "lumatrove/search/facet_state.h"
#include "lumatrove/search/match_context.h"
#include "lumatrove/search/photo_first.h"
#include "lumatrove/search/type_facets.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/search/weak_visual.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Runs one search and shapes its outcome into a page of rows with categories, explanations, facets
// and counts. run_unified_search takes either the diagnostics report or the engine's ranked
// results, and both become UnifiedRow values that go through the same later steps. Rows are
// annotated first, because ranking, explanations and the category view read what annotate sets.
// They are then ordered and explained, and after that only narrowed or merged: by type and
// within-set, by file id, by the weak-visual gate and by the category view, with a count taken
// after each stage. The map of catalog rows, read once per search, is shared by the steps that
// need file facts.
const std::vector<std::string> kUnifiedProviderOrder = {"filename", "ocr",     "gps",
                                                        "audio",    "archive", "vision"};

namespace {

const logging::Logger& log() {
  // The logger is created on first use, so it does not depend on the order in which static objects
  // are initialized.
  static const logging::Logger logger = logging::named_logger("lumatrove.search.unified");
  return logger;
}

double round4(double value) {
  return util::round_half_even(value, 4);
}

double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  // The steady clock is not moved by changes to the system time, so the span cannot come out
  // negative.
  const std::chrono::duration<double, std::milli> spent = std::chrono::steady_clock::now() - start;
  return util::round_half_even(spent.count(), 1);
}

bool has_source(const UnifiedRow& row, std::string_view source) {
  return std::find(row.matched_sources.begin(), row.matched_sources.end(), source) !=
         row.matched_sources.end();
}

// The facts members of a row; a file without a catalog row keeps the defaults ("MISSING").
void add_facts(UnifiedRow& row, const db::ResultFacts* facts) {
  if (!facts) return;
  row.has_preview = facts->has_preview;
  row.preview_status = facts->preview_status;
  row.repo_display_name = facts->repo_display_name;
  row.repo_root_path = facts->repo_root_path;
  row.repo_location = facts->repo_location;
  row.repository_status = facts->repository_status;
}

// The size of a known file, else the engine's.
std::int64_t size_of(const db::ResultFacts* facts, std::int64_t fallback) {
  // The test is for presence, not for a non-zero value: a catalog size of 0 still wins over the
  // fallback.
  return facts && facts->size_bytes ? *facts->size_bytes : fallback;
}

// The vision status of the engine's run; a request that wanted vision from an engine without a
// vision provider reports the provider as unavailable.
VisionRunStatus run_vision_status(const SearchFusionEngine& engine, bool vision_requested) {
  const bool has_vision = std::any_of(engine.providers().begin(), engine.providers().end(),
                                      [](const auto& p) { return p && p->name() == "vision"; });
  // A missing provider is reported only when vision was asked for; otherwise the status of the
  // engine's last run stands.
  if (vision_requested && !has_vision) {
    return VisionRunStatus::from_record(vision_status_with_reason("provider_unavailable"));
  }
  return VisionRunStatus::from_record(engine.last_vision_status());
}

// Content class, match context, media category and the photo-first members of every row.
void annotate(std::vector<UnifiedRow>& rows,
              const std::map<std::int64_t, db::ResultRow>& catalog_rows) {
  for (UnifiedRow& row : rows) {
    // Only the content class needs the catalog row. Everything below works from the row itself, so
    // a file missing from the catalog still gets its categories.
    if (const auto it = catalog_rows.find(row.file_id); it != catalog_rows.end()) {
      const db::ResultRow& c = it->second;
      row.content_class = classify_content(c.mime_type, c.filename, content_meta(c));
    }
    row.match_context = describe_match_sources(row.matched_sources);
    row.media_category = models::categorize_media(
        row.mime_type ? std::optional<std::string_view>(*row.mime_type) : std::nullopt,
        row.filename, row.path);
    // This must be set before the refinement below, which takes it as an argument together with
    // the content class.
    row.apple_photos_kind = apple_photos_kind(row.path);
    const std::string base = result_category(row.path, row.mime_type);
    const auto refined =
        refine_photo_category(base, row.path, row.content_class, util::or_null(row.width),
                              util::or_null(row.height), row.apple_photos_kind);
    row.result_category = refined.first;
    row.is_internal_resource = is_internal_resource(row.path);
    // The group comes from the refined category, not from the base one, so it agrees with the
    // result_category stored above.
    row.result_group = group_for_category(refined.first);
    row.display_filename = display_filename(row.path, Json(row.filename));
  }
}

// A stable re-sort by score plus the path's photo-first bias, highest first.
void photo_first_ranking(std::vector<UnifiedRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const UnifiedRow& a, const UnifiedRow& b) {
    // The bias affects the order only and is not written into the score that is shown. If one path
    // had a bias of 0.1 and another none, a score of 0.50 would rank above 0.55. Equal sums keep
    // the order they came in.
    return a.score + ranking_bias(a.path) > b.score + ranking_bias(b.path);
  });
}

// The members the explanations read of a row.
Json why_item(const UnifiedRow& row) {
  Json item = Json::object();
  item["file_id"] = row.file_id;
  item["filename"] = row.filename;
  item["matched_sources"] = row.matched_sources;
  // An absent value is written as null, so the item has the same keys for every row.
  item["ranking_adjustment"] = row.ranking_adjustment ? row.ranking_adjustment->to_json() : Json();
  item["raw_similarity"] = row.raw_similarity ? Json(*row.raw_similarity) : Json();
  if (row.location_cluster) {
    Json cluster = Json::object();
    cluster["distance_km"] = row.location_cluster->distance_km;
    cluster["anchor_count"] = row.location_cluster->anchor_count;
    item["location_cluster"] = cluster;
  } else {
    item["location_cluster"] = nullptr;
  }
  return item;
}

void attach_explanations(db::Connection& conn, std::vector<UnifiedRow>& rows,
                         const std::map<std::int64_t, db::ResultRow>& catalog_rows,
                         const UnifiedSearchQuery& query) {
  std::vector<Json> items;
  items.reserve(rows.size());
  for (const UnifiedRow& row : rows) items.push_back(why_item(row));
  std::vector<WhyPayload> payloads = why_payloads_prepared(
      conn, items, query.request.query, catalog_rows, query.term_filters, query.similar_ctx,
      query.include_types.empty() ? std::nullopt
                                  : std::optional<std::vector<std::string>>(query.include_types),
      query.category);
  // Payloads are assigned by position, so there must be one per item in the order of the items.
  // Rows must not be reordered or removed between building the items and this loop.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].why = std::move(payloads[i]);
}

// The page's restriction by facet type and by the within-set, order kept. This is the one place
// where a query term's file-id restriction applies to the ranked page: every term that resolved
// (similar:, the dates, and any later kind) has already narrowed `within_ids`, because the engine
// ranks the free text over the whole catalog and the terms only say which of its files may show.
std::vector<UnifiedRow> restrict_page(std::vector<UnifiedRow> rows,
                                      const UnifiedSearchQuery& query) {
  // Without a restriction the rows go back untouched, and no lookup set is built.
  if (query.include_types.empty() && query.exclude_types.empty() && !query.within_ids) {
    return rows;
  }
  std::optional<std::unordered_set<std::int64_t>> allowed;
  // An absent within-set means no limit, while one that is present but empty allows no file and so
  // leaves an empty page.
  if (query.within_ids) allowed.emplace(query.within_ids->begin(), query.within_ids->end());
  std::vector<UnifiedRow> kept;
  for (UnifiedRow& row : rows) {
    // The emptiness test is needed because mime_matches_any is false for an empty list, which
    // would drop every row.
    if (!query.include_types.empty() && !mime_matches_any(row.mime_type, query.include_types)) {
      continue;
    }
    // Exclusion is tested after inclusion and wins: a type named in both lists is dropped.
    if (!query.exclude_types.empty() && mime_matches_any(row.mime_type, query.exclude_types)) {
      continue;
    }
    if (allowed && !allowed->count(row.file_id)) continue;
    kept.push_back(std::move(row));
  }
  return kept;
}

void unite(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const std::string& value : more) {
    // Order of first appearance is kept: filename, ocr united with ocr, gps gives filename, ocr,
    // gps.
    if (std::find(into.begin(), into.end(), value) == into.end()) into.push_back(value);
  }
}

// One row per file, at its first place, later rows folded into it; returns how many were folded.
std::int64_t merge_repeated(std::vector<UnifiedRow>& rows) {
  std::vector<UnifiedRow> out;
  std::map<std::int64_t, std::size_t> place;
  for (UnifiedRow& row : rows) {
    // The position the row would take is recorded before it is added. An index is stored because a
    // pointer into the vector would dangle once the vector grows.
    const auto [it, first] = place.try_emplace(row.file_id, out.size());
    // Ids of zero or less do not identify a file, so such rows are kept apart even when their ids
    // are equal.
    if (first || row.file_id <= 0) {
      out.push_back(std::move(row));
      continue;
    }
    UnifiedRow& entry = out[it->second];
    // The better score is taken, but the row keeps its first place; nothing is sorted again.
    // Members not treated below, such as the explanation payload and the raw similarity, stay
    // those of the first row.
    entry.score = std::max(entry.score, row.score);
    unite(entry.matched_sources, row.matched_sources);
    unite(entry.explanations, row.explanations);
    unite(entry.match_context, row.match_context);
    if (row.per_provider_scores) {
      if (!entry.per_provider_scores) entry.per_provider_scores.emplace();
      for (const auto& [provider, score] : *row.per_provider_scores) {
        const double* have = entry.per_provider_scores->find(provider);
        // Per provider the higher score wins: 0.4 followed by 0.7 gives 0.7, and a provider that
        // only the later row has is added.
        entry.per_provider_scores->insert_or_assign(provider, have ? std::max(*have, score) : score);
      }
    }
    // The first class that is not empty is kept; a later row only fills a gap.
    if ((!entry.content_class || entry.content_class->empty()) && row.content_class &&
        !row.content_class->empty()) {
      entry.content_class = row.content_class;
    }
  }
  // The count is taken before the assignment below replaces the vector. Moving elements out did
  // not change its size, so 5 rows merged into 3 give 2.
  const auto folded = static_cast<std::int64_t>(rows.size() - out.size());
  rows = std::move(out);
  return folded;
}

bool passes_category(const UnifiedRow& row, const UnifiedSearchQuery& query) {
  // The verdict depends on the result_category that annotate stored, so it means nothing for a row
  // that has not been annotated.
  return path_passes_photo_first(row.result_category, row.path, query.category, query.include_png,
                                 query.include_design, query.include_internal,
                                 query.include_other);
}

std::vector<UnifiedRow> normal_rows(const RankingModeResult& ranked,
                                    const std::map<std::int64_t, db::ResultFacts>& facts,
                                    const FileScores& raw_similarity,
                                    const LocationExpansionMap& expansion) {
  // Adjustments are looked up by file id, so they need not be in the order of the results.
  const auto adjustments = ranked.by_file_id();
  std::vector<UnifiedRow> rows;
  rows.reserve(ranked.results.size());
  for (const SearchResult& r : ranked.results) {
    UnifiedRow row;
    row.file_id = r.file_id;
    row.filename = r.filename;
    row.path = r.path;
    // Scores are rounded to four decimals here, so the later sorting steps work with the same
    // values that the page shows.
    row.score = round4(r.score);
    row.matched_sources = r.matched_sources;
    row.explanations = r.explanations;
    const auto f = facts.find(r.file_id);
    const db::ResultFacts* known = f == facts.end() ? nullptr : &f->second;
    // The catalog's MIME type has priority, and the engine's is used only when the catalog has
    // none. The type filters later decide on this value.
    row.mime_type = known && known->mime_type ? known->mime_type : r.mime_type;
    row.size_bytes = size_of(known, r.size_bytes);
    add_facts(row, known);
    if (const auto* adj = adjustments.find(r.file_id)) row.ranking_adjustment = *adj;
    if (const double* sim = raw_similarity.find(r.file_id)) row.raw_similarity = *sim;
    if (const auto* near = expansion.find(r.file_id)) row.location_cluster = *near;
    // Dimensions, duration and page count come from the catalog alone; for an unknown file they
    // stay unset.
    if (known) {
      row.width = known->width;
      row.height = known->height;
      row.duration_secs = known->duration_secs;
      row.page_count = known->page_count;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<UnifiedRow> diagnostic_rows(const DiagnosticsReport& report,
                                        const std::map<std::int64_t, db::ResultFacts>& facts) {
  std::vector<UnifiedRow> rows;
  for (const DiagnosticResult& r : report.results) {
    UnifiedRow row;
    row.file_id = r.file_id;
    row.filename = r.filename;
    row.path = r.path;
    row.score = round4(r.final_score);
    row.matched_sources = r.matched_sources;
    const auto f = facts.find(r.file_id);
    const db::ResultFacts* known = f == facts.end() ? nullptr : &f->second;
    // The report's own type is not used here, so a file without catalog facts has no MIME type and
    // its size falls back to 0.
    if (known && known->mime_type) row.mime_type = known->mime_type;
    row.size_bytes = size_of(known, 0);
    add_facts(row, known);
    SourceScores scores;
    for (const std::string& provider : kUnifiedProviderOrder) {
      const double* score = r.provider_scores.find(provider);
      // A provider that did not score the file is entered as 0.0, so each row lists the same six
      // providers and can be compared column by column.
      scores.insert_or_assign(provider, score ? *score : 0.0);
    }
    row.per_provider_scores = std::move(scores);
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reads the rows of `ids` once, keeping them for every later step; never throws.
std::map<std::int64_t, db::ResultRow> read_rows_once(db::Connection& conn,
                                                     const std::vector<std::int64_t>& ids) {
  try {
    db::ResultRowParts parts;
    parts.explanation_texts = true;
    // The cap limits how much text is loaded per file, since these rows stay in memory until the
    // page is finished.
    parts.text_cap = kTextCap;
    return db::read_result_rows(conn, ids, parts);
  } catch (const std::exception&) {
    // A failed read is logged and yields an empty map. Later lookups then find nothing and the
    // rows keep their default facts, instead of the whole search failing.
    util::log_swallowed_failure(log(), "result page rows", "an empty page");
    return {};
  }
}

}  // namespace

namespace detail {

void availability_tiebreak(std::vector<UnifiedRow>& rows) {
  if (rows.size() < 2) return;
  struct Keyed {
    double effective;
    double displayed;
    int availability;
    std::size_t position;
  };
  std::vector<Keyed> keys;
  keys.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const UnifiedRow& row = rows[i];
    // Adding the bias can leave tiny floating-point differences. Rounded to four decimals, 0.71231
    // and 0.71234 both become 0.7123 and count as a tie; otherwise such noise would decide before
    // availability is looked at.
    keys.push_back({std::nearbyint((row.score + ranking_bias(row.path)) * 10000.0) / 10000.0,
                    std::nearbyint(row.score * 10000.0) / 10000.0,
                    availability_order(row.repository_status), i});
  }
  std::stable_sort(keys.begin(), keys.end(), [](const Keyed& a, const Keyed& b) {
    // The biased score decides first, then the plain score, then availability, where a lower
    // number is better. The original position comes last, so no two keys are equal and the order
    // is fully determined.
    if (a.effective != b.effective) return a.effective > b.effective;
    if (a.displayed != b.displayed) return a.displayed > b.displayed;
    if (a.availability != b.availability) return a.availability < b.availability;
    return a.position < b.position;
  });
  std::vector<UnifiedRow> ordered;
  ordered.reserve(rows.size());
  // Sorting small keys avoids moving whole rows about during the sort. Each position occurs once
  // among the keys, so no row is moved from twice.
  for (const Keyed& k : keys) ordered.push_back(std::move(rows[k.position]));
  rows = std::move(ordered);
}

}  // namespace detail

std::optional<std::string> thumbnail_address(std::int64_t file_id,
                                             const std::optional<std::string>& mime_type) {
  // Without a known type there is no address, so the page does not ask for a thumbnail.
  if (!mime_type) return std::nullopt;
  const std::string& mime = *mime_type;
  bool previewable =
      mime.starts_with("image/") || mime.starts_with("audio/") || mime.starts_with("video/");
  if (!previewable) previewable = util::to_lower_ascii(util::trim(mime)) == "application/pdf";
  if (!previewable) return std::nullopt;
  // File 42 with type "image/png" gives "/thumbnail/42"; a type such as "text/plain" has returned
  // above.
  return "/thumbnail/" + std::to_string(file_id);
}

int availability_order(const std::optional<std::string>& status) {
  if (!status) return 3;
  for (std::size_t i = 0; i < RepositoryStatus::kAll.size(); ++i) {
    // The position in kAll is the rank, so reordering that list changes how availability_tiebreak
    // settles ties. A missing or unknown status gets 3.
    if (*status == RepositoryStatus::kAll[i]) return static_cast<int>(i);
  }
  return 3;
}

Json UnifiedRow::to_json(bool diagnostics) const {
  Json out = Json::object();
  out["file_id"] = file_id;
  out["filename"] = filename;
  out["path"] = path;
  out["score"] = score;
  // The percentage is a whole number made from the stored score: 0.7349 gives 73.
  out["score_pct"] = static_cast<std::int64_t>(util::round_half_even(score * 100.0));
  out["matched_sources"] = matched_sources;
  // In diagnostics mode the key stays but holds an empty array, so a reader can rely on its
  // presence.
  out["explanations"] = diagnostics ? std::vector<std::string>{} : explanations;
  out["mime_type"] = util::or_null(mime_type);
  out["size_bytes"] = size_bytes;
  out["thumbnail_url"] = util::or_null(thumbnail_address(file_id, mime_type));
  out["has_preview"] = has_preview;
  // The namespace must be written out, because inside the class the member to_json hides the free
  // function of that name.
  out["preview_status"] = preview_status ? search::to_json(*preview_status) : Json(nullptr);
  out["repo_display_name"] = util::or_null(repo_display_name);
  out["repo_root_path"] = util::or_null(repo_root_path);
  out["repo_location"] = util::or_null(repo_location);
  out["repository_status"] = repository_status;
  // The two modes differ in shape here: diagnostics rows carry the scores per provider, normal
  // rows the adjustment, similarity, location and media facts. The keys before and after this
  // block are common to both.
  if (diagnostics) {
    Json scores = Json::object();
    if (per_provider_scores) {
      for (const auto& [provider, score] : *per_provider_scores) scores[provider] = score;
    }
    out["per_provider_scores"] = scores;
  } else {
    out["ranking_adjustment"] = ranking_adjustment ? ranking_adjustment->to_json() : Json();
    out["raw_similarity"] = raw_similarity ? Json(*raw_similarity) : Json();
    if (location_cluster) {
      Json cluster = Json::object();
      cluster["distance_km"] = location_cluster->distance_km;
      cluster["anchor_count"] = location_cluster->anchor_count;
      out["location_cluster"] = cluster;
    } else {
      out["location_cluster"] = nullptr;
    }
    out["width"] = util::or_null(width);
    out["height"] = util::or_null(height);
    out["duration_secs"] = util::or_null(duration_secs);
    out["page_count"] = util::or_null(page_count);
  }
  out["content_class"] = util::or_null(content_class);
  out["match_context"] = match_context;
  out["media_category"] = media_category;
  out["result_category"] = result_category;
  out["is_internal_resource"] = is_internal_resource;
  out["apple_photos_kind"] = util::or_null(apple_photos_kind);
  out["result_group"] = result_group;
  out["display_filename"] = display_filename;
  out["why"] = why.to_json();
  return out;
}

Json to_json(const ResultPreviewStatus& status) {
  Json out = Json::object();
  // Optional members that are unset are written as null, so all seven keys are present whatever
  // the outcome was.
  out["engine"] = util::or_null(status.engine);
  out["engine_version"] = util::or_null(status.engine_version);
  out["error_category"] = util::or_null(status.error_category);
  out["error_message"] = util::or_null(status.error_message);
  out["attempted_at"] = util::or_null(status.attempted_at);
  out["retry_count"] = status.retry_count;
  out["state"] = status.state;
  return out;
}

UnifiedPage run_unified_search(db::Connection& conn, SearchFusionEngine& engine,
                               const UnifiedSearchQuery& query) {
  UnifiedPage page;
  const SearchRequest& request = query.request;
  // Every catalog row of the page, read once: the engine's page facts, the result facts, the
  // content classes and the explanations all come from it.
  std::map<std::int64_t, db::ResultRow> catalog_rows;
  const auto start = std::chrono::steady_clock::now();
  std::vector<UnifiedRow> rows;
  if (query.diagnostics) {
    SearchDiagnostics diag(engine);
    const DiagnosticsReport report =
        diag.run(conn, request.query, request.limit, request.enable_vision);
    // The engine reports the status of its last run, so this must be read after the diagnostics
    // run and before any other search on the same engine.
    page.vision_status = run_vision_status(engine, request.enable_vision);
    // The time is taken before the catalog read of this branch, so it covers the diagnostics run
    // but not the building of the page.
    page.elapsed_ms = elapsed_ms_since(start);
    std::vector<std::int64_t> ids;
    for (const auto& r : report.results) ids.push_back(r.file_id);
    catalog_rows = read_rows_once(conn, ids);
    std::map<std::int64_t, db::ResultFacts> facts;
    for (const auto& [id, row] : catalog_rows) facts.emplace(id, db::result_facts_of(row));
    rows = diagnostic_rows(report, facts);
  } else {
    // The engine calls this reader during the search, and as a side effect it fills catalog_rows.
    // The facts further down can therefore be built only after the search has returned.
    engine.set_page_reader(
        [&catalog_rows](db::Connection& c, const std::vector<std::int64_t>& ids) {
          catalog_rows = read_rows_once(c, ids);
          // The engine takes only what it places on its results.
          std::map<std::int64_t, SearchFusionEngine::FileFacts> page_facts;
          for (const auto& [id, row] : catalog_rows) {
            page_facts.emplace(id,
                               SearchFusionEngine::FileFacts{row.file_id, row.path, row.filename,
                                                             row.mime_type, row.size_bytes});
          }
          return page_facts;
        });
    const std::vector<SearchResult> results = engine.search(conn, request);
    // The reader refers to the local catalog_rows, so it must not stay installed after this
    // function returns.
    engine.set_page_reader({});
    // This and the following last_ values describe the search that has just run; another search on
    // the same engine would replace them.
    const FileScores raw_similarity = engine.last_vision_raw_similarity();
    page.total_matched = engine.last_total_matched();
    const LocationExpansionMap expansion = engine.last_location_expansion();
    page.vision_status = run_vision_status(engine, request.enable_vision);
    const RankingModeResult ranked = apply_ranking_mode(request.query, results, query.ranking_mode);
    page.ranking_changed_count = ranked.changed_count;
    // Here the time includes the search and the ranking mode, but not the annotations,
    // explanations or filters that follow.
    page.elapsed_ms = elapsed_ms_since(start);
    std::map<std::int64_t, db::ResultFacts> facts;
    for (const auto& [id, row] : catalog_rows) facts.emplace(id, db::result_facts_of(row));
    rows = normal_rows(ranked, facts, raw_similarity, expansion);
  }

  annotate(rows, catalog_rows);
  // Diagnostics rows skip both sorts, so they stay in the order of the report. The photo-first
  // sort is limited to the classic mode.
  if (!query.diagnostics && query.ranking_mode == kClassic) photo_first_ranking(rows);
  if (!query.diagnostics) detail::availability_tiebreak(rows);
  // Explanations are made for the rows before any are removed, and each payload then travels with
  // its row through the steps below.
  attach_explanations(conn, rows, catalog_rows, query);

  // From here on every step is a pure function of the rows.
  page.pipeline.engine_results = static_cast<std::int64_t>(rows.size());
  rows = restrict_page(std::move(rows), query);
  // The size of the within-set is passed only when there is one, which keeps an empty set (0)
  // distinct from no set at all.
  page.facets = facet_explanation(
      Json(request.query), query.include_types, query.exclude_types,
      normalize_scope(query.scope, query.within_ids.has_value()),
      query.within_ids ? std::optional<std::int64_t>(query.within_ids->size()) : std::nullopt);
  page.pipeline.after_type_filter = static_cast<std::int64_t>(rows.size());
  // Merging comes after the type filter, so deduped_count covers only repeats among the rows that
  // passed it: 20 rows with 3 folded leave 17 for after_dedupe.
  page.deduped_count = merge_repeated(rows);
  page.pipeline.after_dedupe = static_cast<std::int64_t>(rows.size());

  // The category view's verdict on each row, made once: the gate's count and the final filter
  // both use it.
  std::vector<bool> shown;
  shown.reserve(rows.size());
  // Verdicts are matched to rows by index. They are made after merging, and any later step that
  // drops a row must drop its verdict as well.
  for (const UnifiedRow& row : rows) shown.push_back(passes_category(row, query));

  std::optional<double> top;
  for (const UnifiedRow& row : rows) {
    // A NaN taken as the first top would stay there, since every comparison with it is false. The
    // maximum is taken before the gate removes anything, so each row is measured against the best
    // of the merged page.
    if (row.raw_similarity && std::isfinite(*row.raw_similarity) &&
        (!top || *row.raw_similarity > *top)) {
      top = row.raw_similarity;
    }
  }
  page.top_raw_similarity = top;
  page.weak_gate_enabled = query.hide_weak_visual && !query.diagnostics;
  if (page.weak_gate_enabled) {
    std::vector<UnifiedRow> kept;
    std::vector<bool> kept_shown;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const UnifiedRow& row = rows[i];
      // A similarity that is not finite is passed on as absent, in line with how the top value was
      // chosen.
      const std::optional<double> raw =
          row.raw_similarity && std::isfinite(*row.raw_similarity) ? row.raw_similarity
                                                                   : std::nullopt;
      // A weak row leaves the page whatever its verdict; only the count depends on it. Of 10 rows
      // with 3 weak, one of them hidden by the category view, 7 remain and weak_suppressed is 2.
      if (is_weak_visual_row(row.matched_sources, raw, top)) {
        // A weak row the category view would hide anyway is not counted as hidden by the gate.
        if (shown[i]) ++page.weak_suppressed;
        continue;
      }
      kept.push_back(std::move(rows[i]));
      // The verdict is kept in step with its row, because the category filter below reads both at
      // the same index.
      kept_shown.push_back(shown[i]);
    }
    rows = std::move(kept);
    shown = std::move(kept_shown);
  }

  // Counted before the category view, so they describe the whole page whatever is selected.
  for (const std::string& group : kResultGroupOrder) page.category_counts.emplace_back(group, 0);
  // Every group is entered with 0 before counting, so a group without rows still appears, and the
  // order of the list does not depend on the results.
  page.category_counts.emplace_back(kInternalGroup, 0);
  for (const UnifiedRow& row : rows) {
    const std::string group = group_for_category(row.result_category);
    for (auto& [name, count] : page.category_counts) {
      if (name == group) ++count;
    }
  }
  page.pipeline.after_weak_filter = static_cast<std::int64_t>(rows.size());

  // Diagnostics with the category "all" skips this filter, so every remaining row is shown and
  // nothing is counted as suppressed.
  if (!query.diagnostics || query.category != "all") {
    std::vector<UnifiedRow> kept;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (shown[i]) kept.push_back(std::move(rows[i]));
    }
    // The difference is taken while rows still has its old length: 7 rows with 5 kept gives 2.
    // After the move below it would be 0.
    page.photo_first_suppressed = static_cast<std::int64_t>(rows.size() - kept.size());
    rows = std::move(kept);
  }
  page.pipeline.final_rows = static_cast<std::int64_t>(rows.size());
  // This counts the rows that are finally shown and have vision among their sources, even if other
  // providers matched them too.
  page.pipeline.final_visual_candidates = std::count_if(
      rows.begin(), rows.end(), [](const UnifiedRow& r) { return has_source(r, "vision"); });
  page.rows = std::move(rows);
  return page;
}

}  // namespace lumatrove::search
