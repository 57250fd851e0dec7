// The five lexical search providers: file names and folders, document text, place text, audio
// tags and archive member lists. One class serves them all; each provider is its source (a file
// of its own) of the three reads that differ.
#pragma once

#include <cstdint>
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

// What one lexical provider is: its name, the words its explanations start with, and its reads.
struct LexicalSource {
  const char* name;
  const char* explain_prefix;  // followed by the query's first four tokens, quoted
  // The candidates over at least one lane; a failure throws, and the provider logs it and
  // answers nothing.
  FileScores (*search)(std::span<db::Connection* const> lanes, const SearchRequest& request);
  TermMatchDetail (*detail)(const std::string& query, std::int64_t file_id, db::Connection& conn);
  std::unordered_map<std::int64_t, TermMatchDetail> (*details)(
      const std::string& query, const std::vector<std::int64_t>& file_ids, db::Connection& conn);
};

// A provider over one lexical source. Its operations are final, so that its batch details always
// agree with term_match_detail.
class LexicalSearchProvider : public SearchProvider, public TermDetailBatch, public LaneSearch {
 public:
  explicit LexicalSearchProvider(const LexicalSource& source) : source_(source) {}

  std::string name() const final { return source_.name; }
  FileScores search(db::Connection& conn, const SearchRequest& request) final;
  FileScores search_on(std::span<db::Connection* const> lanes, const SearchRequest& request) final;
  // The source's explanation prefix and the first four tokens, quoted.
  std::string explain(const std::string& query, std::int64_t file_id, double score) final;
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) final;
  std::unordered_map<std::int64_t, TermMatchDetail> term_match_details(
      const std::string& query, const std::vector<std::int64_t>& file_ids,
      db::Connection& conn) final;

 private:
  const LexicalSource& source_;
};

// File names (weight 1.0 per token) and full paths (0.5 per token), with place-name variants;
// raw score = mean token term, then divided by the best. The detail: tokens found in the
// lower-cased name, else in its folder; an unreadable or missing row gives a detail naming only
// the provider.
extern const LexicalSource kFileNameSource;
// The full-text index, ranked by the extracted-text column alone; scores by reciprocal rank. The
// detail: coverage over the file's extracted text, title and insight text.
extern const LexicalSource kDocumentTextSource;
// The place-text column of the full-text index, with folded and abbreviated place-name terms.
// The detail: coverage over the stored place text under place-name folding and variants.
extern const LexicalSource kPlaceTextSource;
// Track title, artist, album and genre: tag hits over 4 x tokens, divided by the best.
extern const LexicalSource kAudioTagSource;
// Archive member lists, in file id order (no relevance order); scores by reciprocal rank.
extern const LexicalSource kArchiveMemberSource;

class FilenameSearchProvider final : public LexicalSearchProvider {
 public:
  static constexpr double kFolderWeight = 0.5;
  FilenameSearchProvider() : LexicalSearchProvider(kFileNameSource) {}
};
class OCRSearchProvider final : public LexicalSearchProvider {
 public:
  OCRSearchProvider() : LexicalSearchProvider(kDocumentTextSource) {}
};
class GPSSearchProvider final : public LexicalSearchProvider {
 public:
  GPSSearchProvider() : LexicalSearchProvider(kPlaceTextSource) {}
};
class AudioSearchProvider final : public LexicalSearchProvider {
 public:
  AudioSearchProvider() : LexicalSearchProvider(kAudioTagSource) {}
};
class ArchiveMemberProvider final : public LexicalSearchProvider {
 public:
  ArchiveMemberProvider() : LexicalSearchProvider(kArchiveMemberSource) {}
};

// The full-text match expression for free text with no operator syntax of its own: the tokens
// joined by " OR " (two or more), one token as a quoted phrase (a trailing "*" keeps a prefix
// query), or empty when the text has no tokens. Pure.
std::string plain_fts_expression(const std::string& sanitized_query);

}  // namespace lumatrove::search
