// The lexical search providers.
#include "lumatrove/search/providers.h"

#include <algorithm>
#include <array>

#include "lumatrove/constants.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/db/fts_queries.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

namespace {

constexpr std::size_t kSnippetChars = 120;

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.providers");
  return logger;
}

// Inside a catch block: one log line for a step that degrades to nothing.
void log_failure(std::string_view where, std::string_view consequence) {
  util::log_swallowed_failure(log(), where, consequence);
}

// Statuses whose files the filename provider searches: everything that has a name, failures too.
constexpr std::array<const char*, 8> kFilenameStatuses = {
    FileStatus::EXTRACTED, FileStatus::SKIPPED, FileStatus::UNSUPPORTED, FileStatus::CATALOGED,
    FileStatus::HASHED,    FileStatus::ERROR,   FileStatus::IO_ERROR,    FileStatus::TIMEOUT};
// Statuses whose metadata the audio and archive providers search.
constexpr std::array<const char*, 5> kMetadataStatuses = {
    FileStatus::EXTRACTED, FileStatus::SKIPPED, FileStatus::UNSUPPORTED, FileStatus::CATALOGED,
    FileStatus::HASHED};

constexpr std::array<const char*, 4> kTrackColumns = {"track_title", "track_artist", "track_album",
                                                      "track_genre"};

template <std::size_t N>
std::string status_in(const std::array<const char*, N>& statuses, db::Params& params) {
  std::string sql = "(";
  for (std::size_t i = 0; i < N; ++i) {
    sql += i ? ", ?" : "?";
    params.emplace_back(statuses[i]);
  }
  return sql + ")";
}

std::string like_pattern(const std::string& text) {
  return "%" + text + "%";
}

std::string explain_with(const char* prefix, const std::string& query) {
  const auto tokens = tokenize(query);
  std::string out = prefix;
  for (std::size_t i = 0; i < tokens.size() && i < 4; ++i) {
    if (i) out += ", ";
    out += "'" + tokens[i] + "'";
  }
  return out;
}

std::string text_of(const Json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> snippet_of(const std::string& text) {
  if (util::trim(text).empty()) return std::nullopt;
  return util::cp_cut(text, kSnippetChars);
}

// The detail of a provider whose text is matched by plain substring coverage.
TermMatchDetail coverage_detail(const std::string& provider, const char* field,
                                const std::string& query, const std::string& text) {
  TermMatchDetail detail;
  detail.provider = provider;
  auto [matched, missing] = term_coverage(tokenize(query), text);
  detail.matched_terms = std::move(matched);
  detail.missing_terms = std::move(missing);
  detail.phrases_matched = phrases_present(extract_phrases(query), text);
  detail.match_field = field;
  detail.raw_text_snippet = snippet_of(text);
  return detail;
}

// Joins the metadata columns of one file with single blanks; empty text when the row cannot be
// read (the caller then reports every token missing).
std::string joined_metadata(db::Connection& conn, std::int64_t file_id,
                            const std::string& columns_sql, std::size_t column_count) {
  try {
    const auto row = conn.query_one(
        "SELECT " + columns_sql + " FROM file_metadata WHERE file_id = ?", {file_id});
    if (!row) return {};
    std::vector<std::string> parts;
    std::size_t i = 0;
    for (const auto& item : row->items()) {
      if (i++ >= column_count) break;
      parts.push_back(text_of(item.value()));
    }
    return util::join(parts, " ");
  } catch (const std::exception&) {
    log_failure("reading metadata of file " + std::to_string(file_id),
                "every term counts as missing");
    return {};
  }
}

// Reciprocal-rank scores of the first column of every row.
FileScores ranked_ids(db::Connection& conn, const std::string& sql, const db::Params& params) {
  std::vector<std::int64_t> ids;
  conn.for_each(sql, params,
                [&ids](const Row& row) { ids.push_back(row.begin().value().get<std::int64_t>()); });
  return rank_to_score(ids);
}

// Reciprocal-rank scores of the best `budget` full-text matches by `rank_sql`, then file id. The
// index keeps a row after its file is marked removed; a deleted file is never a result, while the
// files of a drive that is merely offline keep theirs.
FileScores fts_ranked_ids(db::Connection& conn, const std::string& rank_sql,
                          const std::string& expression, std::int64_t budget) {
  std::vector<std::int64_t> ids;
  for (const auto& row : db::ranked_fts_rows(conn, rank_sql, expression, budget, 0, true)) {
    ids.push_back(row.file_id.get<std::int64_t>());
  }
  return rank_to_score(ids);
}

// Scores from (id, raw) rows ordered best first, divided by the best when it is above 0.
FileScores normalised_raw(db::Connection& conn, const std::string& sql, const db::Params& params) {
  std::vector<std::pair<std::int64_t, double>> rows;
  conn.for_each(sql, params, [&rows](const Row& row) {
    const Json& raw = row["raw"];
    rows.emplace_back(row["id"].get<std::int64_t>(), raw.is_number() ? raw.get<double>() : 0.0);
  });
  FileScores scores;
  const double best = rows.empty() ? 0.0 : rows.front().second;
  for (const auto& [id, raw] : rows) scores.insert_or_assign(id, best > 0.0 ? raw / best : raw);
  return scores;
}

// Distinct values in first-seen order, each with how often it occurs.
std::vector<std::pair<std::string, std::int64_t>> counted(const std::vector<std::string>& items) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (const auto& item : items) {
    auto it =
        std::find_if(out.begin(), out.end(), [&item](const auto& e) { return e.first == item; });
    if (it == out.end()) {
      out.emplace_back(item, 1);
    } else {
      ++it->second;
    }
  }
  return out;
}

// Trigram tables that serve substring matches of the name, tag and member-list columns. A catalog
// without them (an older build's, or a read-only copy of one) is searched by plain LIKE scans.
constexpr const char* kFilesTrigram = "files_trigram";
constexpr const char* kMetadataTrigram = "file_metadata_trigram";

bool has_table(db::Connection& conn, const char* table) {
  return conn
      .query_one("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?",
                 {std::string(table)})
      .has_value();
}

// The distinct three-character windows of `run`, each quoted as one trigram term.
void add_trigrams(const std::string& run, std::vector<std::string>& terms) {
  std::vector<std::size_t> starts;  // byte offsets of the code points, then the end
  for (std::size_t i = 0; i < run.size(); ++i) {
    if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  starts.push_back(run.size());
  for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
    std::string term = "\"";
    for (std::size_t b = starts[i]; b < starts[i + 3]; ++b) {
      term += run[b] == '"' ? std::string("\"\"") : std::string(1, run[b]);
    }
    term += "\"";
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(term);
  }
}

// A trigram match expression that every row LIKE "%" + needle + "%" for some needle satisfies:
// every trigram of the needle's literal runs between LIKE wildcards occurs in the row. The
// tokenizer folds case per code point, so the rows are a superset of the LIKE matches, and the
// exact LIKE terms are still applied to them. Nothing when some needle has no run of three
// characters, which the index cannot narrow.
std::optional<std::string> trigram_prefilter(const std::vector<std::string>& needles) {
  std::vector<std::string> alternatives;
  for (const auto& needle : needles) {
    std::vector<std::string> terms;
    std::string run;
    for (char c : needle) {
      if (c == '_' || c == '%') {
        add_trigrams(run, terms);
        run.clear();
      } else {
        run += c;
      }
    }
    add_trigrams(run, terms);
    if (terms.empty()) return std::nullopt;
    std::string alternative = "(" + util::join(terms, " AND ") + ")";
    if (std::find(alternatives.begin(), alternatives.end(), alternative) == alternatives.end()) {
      alternatives.push_back(std::move(alternative));
    }
  }
  if (alternatives.empty()) return std::nullopt;
  return util::join(alternatives, " OR ");
}

// Runs `run` with the trigram prefilter when there is one and the catalog has its table, else
// (and when the indexed form fails) as a plain scan, which gives the same rows. When
// `unindexed_rows_never_match`, a query the index cannot narrow still runs over the indexed rows
// only (an empty prefilter): rows left out of the index hold none of the searched text.
template <class Run>
FileScores with_prefilter(db::Connection& conn, const char* table,
                          std::optional<std::string> prefilter, bool unindexed_rows_never_match,
                          std::string_view provider, Run&& run) {
  if (!prefilter && unindexed_rows_never_match) prefilter = std::string();
  if (prefilter && has_table(conn, table)) {
    try {
      return run(prefilter);
    } catch (const std::exception&) {
      log_failure(std::string(provider) + " provider trigram search", "a plain scan is used");
    }
  }
  return run(std::nullopt);
}

// The condition that narrows metadata rows to those the trigram match (or, when it is empty,
// the index) holds, with its parameter; "+" keeps the planner from scanning by status instead.
std::string metadata_prefilter(const std::string& prefilter, const char* columns,
                               db::Params& params) {
  if (prefilter.empty()) return "m.file_id IN (SELECT rowid FROM file_metadata_trigram) AND +";
  params.emplace_back(std::string(columns) + " : (" + prefilter + ")");
  return "m.file_id IN (SELECT rowid FROM file_metadata_trigram WHERE file_metadata_trigram "
         "MATCH ?) AND +";
}

// The raw token, then each distinct non-empty place-name variant of it.
std::vector<std::string> raw_and_place_variants(const std::string& token) {
  std::vector<std::string> out{token};
  std::vector<std::string> extra;
  try {
    extra = token_variants(token);
  } catch (const std::exception&) {
    log_failure("place-name variants of " + util::py_repr(token), "only the raw token is used");
    return out;
  }
  for (auto& variant : extra) {
    if (variant.empty() || std::find(out.begin(), out.end(), variant) != out.end()) continue;
    out.push_back(std::move(variant));
  }
  return out;
}

}  // namespace

std::string plain_fts_expression(const std::string& sanitized_query) {
  const auto tokens = tokenize(sanitized_query);
  if (tokens.empty()) return {};
  if (tokens.size() > 1) return util::join(tokens, " OR ");
  // Tokens hold word characters only, so quoting one makes it a plain phrase whatever it says.
  std::string expr = "\"" + tokens.front() + "\"";
  const std::string trimmed = util::trim(sanitized_query);
  if (!trimmed.empty() && trimmed.back() == '*') expr += " *";
  return expr;
}

// ---- filename -------------------------------------------------------------------------------

FileScores FilenameSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    // One CASE per distinct token, times its count: 1.0 when any variant is in the name, else 0.5
    // when any is in the path. Terms are multiples of 0.5, so the sums are exact either way.
    // Variants hold word characters and blanks, so only "_" can act as a LIKE wildcard.
    db::Params select_params;
    db::Params where_params;
    std::string terms;
    std::string any_match;
    std::vector<std::string> needles;
    for (const auto& [token, count] : counted(tokens)) {
      const auto variants = raw_and_place_variants(token);
      std::string in_name;
      std::string in_path;
      for (std::size_t i = 0; i < variants.size(); ++i) {
        if (i) {
          in_name += " OR ";
          in_path += " OR ";
        }
        in_name += "lf LIKE ?";
        in_path += "lp LIKE ?";
      }
      for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
      for (const auto& variant : variants) select_params.emplace_back(like_pattern(variant));
      for (const auto& variant : variants) {
        if (std::find(needles.begin(), needles.end(), variant) != needles.end()) continue;
        needles.push_back(variant);
        where_params.emplace_back(like_pattern(variant));
        where_params.emplace_back(like_pattern(variant));
        any_match += any_match.empty() ? "lf LIKE ? OR lp LIKE ?" : " OR lf LIKE ? OR lp LIKE ?";
      }
      if (!terms.empty()) terms += " + ";
      terms += "(CASE WHEN " + in_name + " THEN 1.0 WHEN " + in_path + " THEN " +
               util::format_fixed(FOLDER_WEIGHT, 1) + " ELSE 0.0 END)";
      if (count > 1) terms += " * " + std::to_string(count);
    }
    const auto run = [&](const std::optional<std::string>& prefilter) {
      db::Params params = select_params;
      params.emplace_back(static_cast<std::int64_t>(tokens.size()));
      std::string source = "FROM files WHERE ";
      if (prefilter) {
        // The index drives the query; "+" keeps the planner from scanning by status instead.
        source += "id IN (SELECT rowid FROM files_trigram WHERE files_trigram MATCH ?) AND +";
        params.emplace_back(*prefilter);
      }
      source += "status IN " + status_in(kFilenameStatuses, params);
      params.insert(params.end(), where_params.begin(), where_params.end());
      params.emplace_back(request.candidate_budget());
      const std::string sql =
          "SELECT id, (" + terms +
          ") * 1.0 / ? AS raw FROM (SELECT id, lower(filename) AS lf, lower(path) AS lp " + source +
          ") WHERE " + any_match + " ORDER BY raw DESC, id ASC LIMIT ?";
      return normalised_raw(conn, sql, params);
    };
    return with_prefilter(conn, kFilesTrigram, trigram_prefilter(needles), false, "filename", run);
  } catch (...) {
    log_failure("filename provider search", "no candidates");
    return {};
  }
}

std::string FilenameSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Filename or folder matched ", query);
}

TermMatchDetail FilenameSearchProvider::term_match_detail(const std::string& query,
                                                          std::int64_t file_id,
                                                          db::Connection& conn) {
  TermMatchDetail detail;
  detail.provider = name();
  std::string filename;
  std::string path;
  try {
    const auto row = conn.query_one("SELECT filename, path FROM files WHERE id = ?", {file_id});
    if (!row) return detail;
    filename = util::to_lower(text_of((*row)["filename"]));
    path = util::to_lower(text_of((*row)["path"]));
  } catch (const std::exception&) {
    log_failure("filename detail of file " + std::to_string(file_id), "no terms reported");
    return detail;
  }
  // The folder is the path without the name: the directory with its trailing separator.
  const std::size_t name_chars = util::cp_count(filename);
  const std::size_t path_chars = util::cp_count(path);
  const std::string folder =
      path_chars >= name_chars ? util::cp_cut(path, path_chars - name_chars) : std::string();

  std::size_t via_name = 0;
  std::size_t via_folder = 0;
  for (const auto& token : tokenize(query)) {
    const auto variants = raw_and_place_variants(token);
    const auto in = [&variants](const std::string& text) {
      return std::any_of(variants.begin(), variants.end(), [&text](const std::string& v) {
        return text.find(v) != std::string::npos;
      });
    };
    if (in(filename)) {
      ++via_name;
      detail.matched_terms.push_back(token);
    } else if (in(folder)) {
      ++via_folder;
      detail.matched_terms.push_back(token);
    } else {
      detail.missing_terms.push_back(token);
    }
  }
  if (via_folder > 0 && via_name == 0) {
    detail.match_field = "folder";
  } else if (via_folder > 0) {
    detail.match_field = "filename+folder";
  } else {
    detail.match_field = "filename";
  }
  for (const auto& phrase : extract_phrases(query)) {
    if (filename.find(phrase) != std::string::npos) detail.phrases_matched.push_back(phrase);
  }
  detail.raw_text_snippet = util::cp_cut(filename, kSnippetChars);
  return detail;
}

// ---- document text --------------------------------------------------------------------------

FileScores OCRSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  try {
    const std::string sanitized = db::sanitize_fts_query(request.query);
    if (util::trim(sanitized).empty()) return {};
    const std::string expr = plain_fts_expression(sanitized);
    if (expr.empty()) return {};
    // Only extracted_text is weighted: a match through another column ranks 0, after every
    // body-text match.
    return fts_ranked_ids(conn, "bm25(fts_index, 0.0, 0.0, 10.0, 0.0, 0.0, 0.0, 0.0)", expr,
                          request.candidate_budget());
  } catch (...) {
    log_failure("ocr provider search", "no candidates");
    return {};
  }
}

std::string OCRSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("OCR/extracted text matched ", query);
}

TermMatchDetail OCRSearchProvider::term_match_detail(const std::string& query, std::int64_t file_id,
                                                     db::Connection& conn) {
  const std::string text = joined_metadata(conn, file_id, "extracted_text, title, insight_text", 3);
  return coverage_detail(name(), "extracted_text", query, text);
}

// ---- place text -----------------------------------------------------------------------------

FileScores GPSSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  try {
    const std::string sanitized = db::sanitize_fts_query(request.query);
    if (util::trim(sanitized).empty()) return {};
    std::string inner;
    try {
      inner = build_fts_query(sanitized);
    } catch (const std::exception&) {
      log_failure("gps place-name expression", "plain terms are matched");
      inner.clear();
    }
    if (inner.empty()) inner = plain_fts_expression(sanitized);
    if (inner.empty()) return {};
    // The column filter makes every hit a hit in the stored place text.
    return fts_ranked_ids(conn, "bm25(fts_index, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 10.0)",
                          "gps_location : (" + inner + ")", request.candidate_budget());
  } catch (...) {
    log_failure("gps provider search", "no candidates");
    return {};
  }
}

std::string GPSSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("GPS location matched ", query);
}

TermMatchDetail GPSSearchProvider::term_match_detail(const std::string& query, std::int64_t file_id,
                                                     db::Connection& conn) {
  const std::string text = joined_metadata(conn, file_id, "gps_location", 1);
  TermMatchDetail detail;
  detail.provider = name();
  const auto tokens = tokenize(query);
  try {
    auto [matched, missing] = alias_term_coverage(tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  } catch (const std::exception&) {
    log_failure("gps place-name coverage of file " + std::to_string(file_id),
                "plain substring coverage is used");
    auto [matched, missing] = term_coverage(tokens, text);
    detail.matched_terms = std::move(matched);
    detail.missing_terms = std::move(missing);
  }
  detail.phrases_matched = phrases_present(extract_phrases(query), text);
  detail.match_field = "gps_location";
  detail.raw_text_snippet = snippet_of(text);
  return detail;
}

// ---- audio tags -----------------------------------------------------------------------------

FileScores AudioSearchProvider::search(db::Connection& conn, const SearchRequest& request) {
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    // One check per tag and distinct token, times the token's count; integer sums are exact.
    const auto distinct = counted(tokens);
    db::Params check_params;
    std::string checks;
    for (const char* column : kTrackColumns) {
      for (const auto& [token, count] : distinct) {
        if (!checks.empty()) checks += " + ";
        checks += std::string("(CASE WHEN lower(m.") + column + ") LIKE ? THEN " +
                  std::to_string(count) + " ELSE 0 END)";
        check_params.emplace_back(like_pattern(token));
      }
    }
    db::Params match_params;
    std::string any_match;
    std::vector<std::string> needles;
    for (const char* column : kTrackColumns) {
      for (const auto& [token, count] : distinct) {
        if (!any_match.empty()) any_match += " OR ";
        any_match += std::string("lower(m.") + column + ") LIKE ?";
        match_params.emplace_back(like_pattern(token));
      }
    }
    for (const auto& entry : distinct) needles.push_back(entry.first);
    const auto run = [&](const std::optional<std::string>& prefilter) {
      db::Params params = check_params;
      params.emplace_back(static_cast<std::int64_t>(4 * tokens.size()));
      std::string where = "WHERE ";
      if (prefilter) {
        where += metadata_prefilter(*prefilter,
                                    "{track_title track_artist track_album track_genre}", params);
      }
      where += "f.status IN " + status_in(kMetadataStatuses, params);
      params.insert(params.end(), match_params.begin(), match_params.end());
      params.emplace_back(request.candidate_budget());
      const std::string sql = "SELECT m.file_id AS id, (" + checks +
                              ") * 1.0 / ? AS raw FROM file_metadata m JOIN files f ON f.id = "
                              "m.file_id " +
                              where + " AND (" + any_match +
                              ") ORDER BY raw DESC, m.file_id ASC LIMIT ?";
      return normalised_raw(conn, sql, params);
    };
    return with_prefilter(conn, kMetadataTrigram, trigram_prefilter(needles), true, "audio", run);
  } catch (...) {
    log_failure("audio provider search", "no candidates");
    return {};
  }
}

std::string AudioSearchProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Audio metadata (title/artist/album) matched ", query);
}

TermMatchDetail AudioSearchProvider::term_match_detail(const std::string& query,
                                                       std::int64_t file_id, db::Connection& conn) {
  const std::string text = joined_metadata(
      conn, file_id, "track_title, track_artist, track_album, track_genre", kTrackColumns.size());
  return coverage_detail(name(), "audio_metadata", query, text);
}

// ---- archive members ------------------------------------------------------------------------

FileScores ArchiveMemberProvider::search(db::Connection& conn, const SearchRequest& request) {
  try {
    const auto tokens = tokenize(request.query);
    if (tokens.empty()) return {};
    std::vector<std::string> needles;
    for (const auto& entry : counted(tokens)) needles.push_back(entry.first);
    db::Params match_params;
    std::string any_match;
    for (const auto& token : needles) {
      if (!any_match.empty()) any_match += " OR ";
      any_match += "lower(m.archive_member_list) LIKE ?";
      match_params.emplace_back(like_pattern(token));
    }
    const auto run = [&](const std::optional<std::string>& prefilter) {
      db::Params params;
      std::string where = "WHERE ";
      if (prefilter) where += metadata_prefilter(*prefilter, "archive_member_list", params);
      where += "f.status IN " + status_in(kMetadataStatuses, params);
      params.insert(params.end(), match_params.begin(), match_params.end());
      params.emplace_back(request.candidate_budget());
      const std::string sql =
          "SELECT m.file_id FROM file_metadata m JOIN files f ON f.id = m.file_id " + where +
          " AND m.archive_member_list IS NOT NULL AND (" + any_match +
          ") ORDER BY m.file_id ASC LIMIT ?";
      return ranked_ids(conn, sql, params);
    };
    return with_prefilter(conn, kMetadataTrigram, trigram_prefilter(needles), true, "archive", run);
  } catch (...) {
    log_failure("archive provider search", "no candidates");
    return {};
  }
}

std::string ArchiveMemberProvider::explain(const std::string& query, std::int64_t, double) {
  return explain_with("Archive member list contained ", query);
}

TermMatchDetail ArchiveMemberProvider::term_match_detail(const std::string& query,
                                                         std::int64_t file_id,
                                                         db::Connection& conn) {
  const std::string text = joined_metadata(conn, file_id, "archive_member_list", 1);
  return coverage_detail(name(), "archive_members", query, text);
}

}  // namespace lumatrove::search
