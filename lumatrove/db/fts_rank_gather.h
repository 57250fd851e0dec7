// A full-text auxiliary function that ranks a query's matches as bm25() does in one pass over
// them, keeping only those that may be among the best few, so that a query matching most of the
// index (a short prefix) merges its word lists once and reads the length of few of its rows.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct sqlite3;

namespace lumatrove::db {

// What one statement's pass gathered (see kRankGatherFunction).
struct RankGather {
  std::int64_t wanted = 0;  // the best this many matches not left out are kept
  // Row ids left out (still counted among the matches), ascending; none when null. A row
  // is looked up here only once it would be kept, so a long list costs the pass little.
  const std::vector<std::int64_t>* left_out = nullptr;
  // Filled by the pass:
  std::int64_t matches = 0;  // every match met, those left out included
  std::int64_t rows = 0;     // rows and tokens of the whole index, as bm25() reads them
  std::int64_t tokens = 0;
  bool lone_phrase = true;  // kept values are bm25()'s score before the phrase's weight (below)
  bool failed = false;      // the index could not be read; nothing gathered is to be used
  // (value, row id) of the matches that may be among the best, higher values better, in no
  // order and with some beyond the best `wanted`. With several phrases a value is minus the
  // row's bm25(); with one, bm25() is minus the value times the phrase's weight, which depends
  // on how many rows of the whole index match (the matches of every range of a split pass).
  std::vector<std::pair<double, std::int64_t>> kept;
};

// "rank_gather(fts_index, gather, weight, ...)" where `gather` is a RankGather bound as a pointer
// of type "lumatrove_rank_gather"; the weights are bm25()'s. Returns 1 for a row
// it keeps, 0 for any other, so that a statement can read more of the rows kept alone. The
// matches must come in row id order (the full-text table's own order); a pass that meets them
// otherwise is marked failed.
inline constexpr const char* kRankGatherFunction = "rank_gather";
inline constexpr const char* kRankGatherPointer = "lumatrove_rank_gather";

// bm25() of the matches of a lone phrase kept with `value` by a pass whose index holds `rows`
// rows, `matches` of them matching: the same arithmetic as bm25()'s own.
double lone_phrase_bm25(double value, std::int64_t rows, std::int64_t matches);

// Adds the function to the connection's full-text tables; false when FTS5 is missing.
bool register_rank_gather(sqlite3* db);

}  // namespace lumatrove::db
