// What the lexical providers share: where their text lives, the candidate reads over the trigram
// tables and the full-text index, and the term details built from stored text. Only the
// providers' own files include it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/search/search_types.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::search::lexical {

using Lanes = std::span<db::Connection* const>;
using Statuses = std::span<const char* const>;

// Statuses whose files the filename provider searches: everything that has a name, failures too.
inline constexpr std::array<const char*, 8> kFilenameStatuses = {
    FileStatus::kExtracted, FileStatus::kSkipped, FileStatus::kUnsupported, FileStatus::kCataloged,
    FileStatus::kHashed,    FileStatus::kError,   FileStatus::kIoError,     FileStatus::kTimeout};
// Statuses whose metadata the audio and archive providers search.
inline constexpr std::array<const char*, 5> kMetadataStatuses = {
    FileStatus::kExtracted, FileStatus::kSkipped, FileStatus::kUnsupported, FileStatus::kCataloged,
    FileStatus::kHashed};

inline constexpr std::array<const char*, 4> kTrackColumns = {"track_title", "track_artist",
                                                             "track_album", "track_genre"};

// Inside a catch block: one log line for a step that degrades to nothing.
void log_failure(std::string_view where, std::string_view consequence);

// Patterns are lower-cased text, and LIKE ignores the case of ASCII letters only, as lower()
// folds only those: "column LIKE pattern" matches exactly the rows "lower(column) LIKE pattern"
// does, without copying every value.
std::string like_pattern(const std::string& text);

inline constexpr double kNoCap = std::numeric_limits<double>::infinity();

// How many characters of a matched text a detail shows.
inline constexpr std::size_t kSnippetChars = 120;

// The text of a JSON value; anything else counts as empty text.
std::string text_of(const Json& value);
// The first characters of `text`, nothing when it is blank.
std::optional<std::string> snippet_of(const std::string& text);

// The query's tokens and phrases, worked out once for the details of many files.
struct QueryTerms {
  std::vector<std::string> tokens;
  std::vector<std::string> phrases;

  explicit QueryTerms(const std::string& query)
      : tokens(tokenize(query)), phrases(extract_phrases(query)) {}
};

// The detail of a provider whose text is matched by plain substring coverage.
TermMatchDetail coverage_detail(const std::string& provider, const char* field,
                                const QueryTerms& terms, const std::string& text);

// A JSON array of the ids, for "IN (SELECT value FROM json_each(?))".
std::string id_array(const std::vector<std::int64_t>& ids);

inline const std::vector<const char*> kDocumentColumns = {"extracted_text", "title",
                                                          "insight_text"};
inline const std::vector<const char*> kPlaceColumns = {"gps_location"};
inline const std::vector<const char*> kTagColumns = {"track_title", "track_artist", "track_album",
                                                     "track_genre"};
inline const std::vector<const char*> kMemberColumns = {"archive_member_list"};

// The joined metadata text of each file, from one query; files without a metadata row get empty
// text, as joined_metadata gives them. Throws SqliteError when the rows cannot be read.
std::unordered_map<std::int64_t, std::string> joined_metadata_of(
    db::Connection& conn, const std::vector<std::int64_t>& file_ids,
    const std::vector<const char*>& columns);

// Coverage details of many files over the joined text of `columns`.
std::unordered_map<std::int64_t, TermMatchDetail> coverage_details(
    db::Connection& conn, const std::string& provider, const char* field, const std::string& query,
    const std::vector<std::int64_t>& file_ids, const std::vector<const char*>& columns);

// Joins the metadata columns of one file with single blanks; empty text when the row cannot be
// read (the caller then reports every token missing).
std::string joined_metadata(db::Connection& conn, std::int64_t file_id,
                            const std::vector<const char*>& columns);

// Reciprocal-rank scores of the best `budget` full-text matches by `rank_sql`, then file id. The
// index keeps a row after its file is marked removed; a deleted file is never a result, while the
// files of a drive that is merely offline keep theirs.
FileScores fts_ranked_ids(Lanes lanes, const std::string& rank_sql, const std::string& expression,
                          std::int64_t budget);

// A candidate and its raw score, before normalisation.
struct RawRow {
  std::int64_t id = 0;
  double raw = 0.0;
};
using RawRows = std::vector<RawRow>;

// Scores from rows ordered best first, divided by the best when it is above 0.
FileScores normalised(const RawRows& rows);

// Distinct values in first-seen order, each with how often it occurs.
std::vector<std::pair<std::string, std::int64_t>> counted(const std::vector<std::string>& items);

// Trigram tables that serve substring matches of the name, tag and member-list columns. A catalog
// without them (an older build's, or a read-only copy of one) is searched by plain LIKE scans.
inline constexpr const char* kFilesTrigram = "files_trigram";
inline constexpr const char* kMetadataTrigram = "file_metadata_trigram";

// The rows a candidate query reads: every row (`plain`), the rows a trigram match expression
// selects (every row the index holds when it is empty; with `below`, only those of lower ids), or
// the rows with ids in (after, up_to].
struct Narrowing {
  bool plain = false;
  std::string trigram;
  std::optional<std::int64_t> below;
  std::int64_t after = 0;
  std::int64_t up_to = 0;
  bool by_ids = false;

  static Narrowing all_rows() {
    Narrowing n;
    n.plain = true;
    return n;
  }
  static Narrowing matching(std::string expression) {
    Narrowing n;
    n.trigram = std::move(expression);
    return n;
  }
  static Narrowing matching_below(std::string expression, std::int64_t below) {
    Narrowing n = matching(std::move(expression));
    n.below = below;
    return n;
  }
  static Narrowing ids(std::int64_t after, std::int64_t up_to,
                       const std::vector<std::string>* needles) {
    Narrowing n;
    n.after = after;
    n.up_to = up_to;
    n.by_ids = true;
    n.needles = needles;
    return n;
  }

  // With ids: when set, only rows that hold one of these needles in a searched column are
  // wanted; a row matching other needles alone is found through the index.
  const std::vector<std::string>* needles = nullptr;
};

// Where a provider's text lives: `base` is the table aliased "t", joined to files as "f" unless it
// is files itself; `index_table` is its trigram table, whose `index_columns` filter its matches.
// `stored_rows` reads the trigram table's own copy of the text (every row of base that has any
// of it) under base's column names, with the file id as "rowid": id ranges are read from it, a
// narrow table in id order, instead of from base's wide rows.
struct TextSource {
  const char* base;
  const char* index_table;
  const char* index_columns;
  const char* stored_rows;
  const char* stored_table;             // the table stored_rows reads
  std::array<const char*, 4> searched;  // the columns matched, as "t.<name>"; the rest null
};

inline constexpr const char* kStoredNames =
    "SELECT id AS rowid, c0 AS filename, c1 AS path FROM files_trigram_content";
inline constexpr const char* kStoredMetadata =
    "SELECT id AS rowid, c0 AS track_title, c1 AS track_artist, c2 AS track_album, c3 AS "
    "track_genre, c4 AS archive_member_list FROM file_metadata_trigram_content";

inline constexpr TextSource kFileNames{
    "files",      "files_trigram",         nullptr,
    kStoredNames, "files_trigram_content", {"t.filename", "t.path", nullptr, nullptr}};
inline constexpr TextSource kTags{
    "file_metadata",
    "file_metadata_trigram",
    "{track_title track_artist track_album track_genre}",
    kStoredMetadata,
    "file_metadata_trigram_content",
    {"t.track_title", "t.track_artist", "t.track_album", "t.track_genre"}};
inline constexpr TextSource kMemberLists{"file_metadata",
                                         "file_metadata_trigram",
                                         "archive_member_list",
                                         kStoredMetadata,
                                         "file_metadata_trigram_content",
                                         {"t.archive_member_list", nullptr, nullptr, nullptr}};

// The best `limit` candidates of one narrowed read, best first. `score_sql` (with its
// parameters, over the columns of alias "t") is a row's raw score, above 0 exactly when the row
// matches; only files of `statuses` count. With `by_id_alone` every match scores 1.0 and the read
// stops at the first `limit` matches in id order.
RawRows scored_rows(Lanes lanes, const Narrowing& n, const TextSource& text,
                    const std::string& score_sql, const db::Params& score_params, Statuses statuses,
                    std::int64_t limit, bool by_id_alone = false);

// The best `limit` candidates of the rows a narrowing selects, best first (scored_rows over one
// provider's text and score).
using CandidateQuery = std::function<RawRows(const Narrowing&, std::int64_t limit)>;

// The best `budget` rows of a substring search over `table` (raw descending, then id): through
// the trigram index `index_table` as far as it serves the needles, else (an older catalog
// without the index, or a failing indexed read) by one query over every row, which gives the
// same rows. `token_needles[i]` are the needles of token i and `token_weight[i]` the most it adds
// to a raw score before the division by `denominator`; no raw score exceeds `cap`; a token that
// matches adds at least `weakest_share` of its weight.
RawRows best_candidates(db::Connection& conn, const char* table, const char* id_sql,
                        const char* index_table,
                        const std::vector<std::vector<std::string>>& token_needles,
                        const std::vector<double>& token_weight, double denominator, double cap,
                        double weakest_share, std::int64_t budget, std::string_view provider,
                        const CandidateQuery& query);

// The raw token, then each distinct non-empty place-name variant of it.
std::vector<std::string> raw_and_place_variants(const std::string& token);

}  // namespace lumatrove::search::lexical
