// The five lexical search providers: file names and folders, document text, place text, audio
// tags and archive member lists.
#pragma once

#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "lumatrove/search/search_types.h"

namespace lumatrove::search {

// Every provider reads the catalog only, keeps no state between calls (so one instance may serve
// any number of searches, one at a time per connection), never throws from `search` (a failure
// is logged and gives an empty map) and returns at most request.candidate_budget() entries, best
// first. `term_match_detail` reads one row; a failed read is logged and counts as empty text (all
// tokens missing).

// The term details of many files read at once: for every id, what term_match_detail gives for
// it, from one query for all of them. Throws when that query fails (the caller then asks file by
// file, which logs and degrades per file).
class TermDetailBatch {
 public:
  virtual ~TermDetailBatch() = default;
  virtual std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) = 0;
};

// A search whose heaviest reads can be split over several connections to the same catalog file,
// each inside a read transaction begun at the same moment (db::ReadLease), so that they see the
// same rows. `search_on` gives exactly what `search(*lanes.front(), request)` gives: the rows are
// split by id range and the parts merged in the search's own order. Each lane serves one thread at
// a time; `search_on` uses them from threads of its own and returns when they are done. Never
// throws; an empty span gives an empty map.
class LaneSearch {
 public:
  virtual ~LaneSearch() = default;
  virtual FileScores search_on(std::span<db::Connection* const> lanes,
                               const SearchRequest& request) = 0;
};

// The providers are final, so that their batch details always agree with term_match_detail.

// File names (weight 1.0 per token) and full paths (0.5 per token), with place-name variants.
class FilenameSearchProvider final : public SearchProvider,
                                     public TermDetailBatch,
                                     public LaneSearch {
 public:
  static constexpr double FOLDER_WEIGHT = 0.5;

  std::string name() const override { return "filename"; }
  // Raw score = mean token term (1.0 name, 0.5 path, 0 none), then divided by the best.
  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override;
  // "Filename or folder matched " and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  // Tokens found in the lower-cased name, else in its folder; an unreadable or missing row gives
  // a detail naming only the provider.
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) override;
};

// The full-text index, ranked by the extracted-text column alone; scores by reciprocal rank.
class OCRSearchProvider final : public SearchProvider, public TermDetailBatch, public LaneSearch {
 public:
  std::string name() const override { return "ocr"; }
  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override;
  // "OCR/extracted text matched " and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  // Coverage over the file's extracted text, title and insight text.
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) override;
};

// The place-text column of the full-text index, with folded and abbreviated place-name terms.
class GPSSearchProvider final : public SearchProvider, public TermDetailBatch, public LaneSearch {
 public:
  std::string name() const override { return "gps"; }
  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override;
  // "GPS location matched " and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  // Coverage over the stored place text under place-name folding and variants.
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) override;
};

// Track title, artist, album and genre: tag hits over 4 x tokens, divided by the best.
class AudioSearchProvider final : public SearchProvider, public TermDetailBatch, public LaneSearch {
 public:
  std::string name() const override { return "audio"; }
  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override;
  // "Audio metadata (title/artist/album) matched " and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) override;
};

// Archive member lists, in file id order (no relevance order); scores by reciprocal rank.
class ArchiveMemberProvider final : public SearchProvider,
                                    public TermDetailBatch,
                                    public LaneSearch {
 public:
  std::string name() const override { return "archive"; }
  FileScores search(db::Connection& conn, const SearchRequest& request) override;
  FileScores search_on(std::span<db::Connection* const> lanes,
                       const SearchRequest& request) override;
  // "Archive member list contained " and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) override;
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) override;
};

// The full-text match expression for free text with no operator syntax of its own: the tokens
// joined by " OR " (two or more), one token as a quoted phrase (a trailing "*" keeps a prefix
// query), or empty when the text has no tokens. Pure.
std::string plain_fts_expression(const std::string& sanitized_query);

}  // namespace lumatrove::search
