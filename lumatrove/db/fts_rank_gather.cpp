// A full-text auxiliary function that ranks matches as bm25() does, keeping the best few.
#include "lumatrove/db/fts_rank_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <queue>

// The scores must come out bit for bit as bm25() computes them, which no fused multiply-add does.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("fp-contract=off")
#elif defined(__clang__)
#pragma clang fp contract(off)
#endif

namespace lumatrove::db {

namespace {

// bm25()'s own constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// bm25()'s weight of a phrase met in `hits` of `rows` rows.
double phrase_weight(std::int64_t rows, std::int64_t hits) {
  double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

// One statement's state beside the caller's RankGather.
struct PassState {
  double avgdl = 0.0;
  std::vector<double> weight;  // per phrase; unused for a lone phrase
  std::vector<double> freq;
  std::vector<int> instances;
  // Per column: the tokens a row's instances show it holds at least (the furthest offset met,
  // plus one, or the instances met when more), and the columns of the current row that have any.
  std::vector<int> column_floor;
  std::vector<int> column_instances;
  // The `wanted` best values met, smallest on top.
  std::priority_queue<double, std::vector<double>, std::greater<>> best;
  sqlite3_int64 last_rowid = 0;
  bool any = false;
};

int count_rows(const Fts5ExtensionApi*, Fts5Context*, void* count) {
  ++*static_cast<std::int64_t*>(count);
  return SQLITE_OK;
}

void delete_state(void* state) { delete static_cast<PassState*>(state); }

PassState* new_state(const Fts5ExtensionApi* api, Fts5Context* fts, RankGather& gather) {
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  if (api->xRowCount(fts, &rows) != SQLITE_OK || rows <= 0 ||
      api->xColumnTotalSize(fts, -1, &tokens) != SQLITE_OK) {
    return nullptr;
  }
  auto* state = new PassState;
  gather.rows = rows;
  gather.tokens = tokens;
  state->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  gather.lone_phrase = phrases == 1;
  state->freq.assign(static_cast<std::size_t>(phrases), 0.0);
  state->instances.assign(static_cast<std::size_t>(phrases), 0);
  const int columns = api->xColumnCount(fts);
  state->column_floor.assign(static_cast<std::size_t>(std::max(columns, 0)), 0);
  state->column_instances.assign(state->column_floor.size(), 0);
  if (phrases > 1) {
    // Each phrase's own matches over the whole index, as bm25() counts them.
    for (int i = 0; i < phrases; ++i) {
      std::int64_t hits = 0;
      if (api->xQueryPhrase(fts, i, &hits, count_rows) != SQLITE_OK) {
        delete state;
        return nullptr;
      }
      state->weight.push_back(phrase_weight(rows, hits));
    }
  }
  if (api->xSetAuxdata(fts, state, delete_state) != SQLITE_OK) return nullptr;
  return state;
}

// The value of a row of `length` tokens, in bm25()'s order of operations.
double value_of(const RankGather& gather, const PassState& state, double length) {
  if (gather.lone_phrase) {
    const double f = state.freq[0];
    return (f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / state.avgdl));
  }
  double score = 0.0;
  for (std::size_t i = 0; i < state.freq.size(); ++i) {
    const double f = state.freq[i];
    score += state.weight[i] * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * length / state.avgdl)));
  }
  return score;
}

void rank_gather(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                 sqlite3_value** argv) {
  sqlite3_result_int(ctx, 0);  // not kept
  if (argc < 1) {
    sqlite3_result_error(ctx, "rank_gather: the gathering is missing", -1);
    return;
  }
  auto* gather = static_cast<RankGather*>(sqlite3_value_pointer(argv[0], kRankGatherPointer));
  if (!gather) {
    sqlite3_result_error(ctx, "rank_gather: no gathering given", -1);
    return;
  }
  if (gather->failed) return;
  auto* state = static_cast<PassState*>(api->xGetAuxdata(fts, 0));
  if (!state && !(state = new_state(api, fts, *gather))) {
    gather->failed = true;
    return;
  }
  ++gather->matches;
  // Rows come in row id order, so a later row that only equals the kept values ranks after them.
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (state->any && rowid <= state->last_rowid) {
    gather->failed = true;
    return;
  }
  state->any = true;
  state->last_rowid = rowid;
  if (gather->wanted <= 0) return;

  int count = 0;
  if (api->xInstCount(fts, &count) != SQLITE_OK) {
    gather->failed = true;
    return;
  }
  std::fill(state->freq.begin(), state->freq.end(), 0.0);
  std::fill(state->instances.begin(), state->instances.end(), 0);
  std::fill(state->column_floor.begin(), state->column_floor.end(), 0);
  std::fill(state->column_instances.begin(), state->column_instances.end(), 0);
  for (int i = 0; i < count; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    if (api->xInst(fts, i, &phrase, &column, &offset) != SQLITE_OK) {
      gather->failed = true;
      return;
    }
    const double w = argc - 1 > column ? sqlite3_value_double(argv[column + 1]) : 1.0;
    state->freq[static_cast<std::size_t>(phrase)] += w;
    ++state->instances[static_cast<std::size_t>(phrase)];
    if (column >= 0 && static_cast<std::size_t>(column) < state->column_floor.size()) {
      auto& floor = state->column_floor[static_cast<std::size_t>(column)];
      floor = std::max(floor, offset + 1);
      ++state->column_instances[static_cast<std::size_t>(column)];
    }
  }
  const bool full = static_cast<std::int64_t>(state->best.size()) >= gather->wanted;
  // With no negative frequency the value falls as the row grows, and so does its computation,
  // every step of which rounds monotonically. A row holds at least one token per instance of a
  // phrase, and each column at least as many tokens as its instances and one more than the
  // furthest offset among them; with the longest of those lengths its value is at least its own.
  // A row whose value so bounded does not pass the kept values (an equal one ranks after them,
  // coming later) is passed over without reading its length.
  if (full && std::all_of(state->freq.begin(), state->freq.end(),
                          [](double f) { return f >= 0.0; })) {
    double shortest = *std::max_element(state->instances.begin(), state->instances.end());
    double columns = 0.0;
    for (std::size_t c = 0; c < state->column_floor.size(); ++c) {
      columns += std::max(state->column_floor[c], state->column_instances[c]);
    }
    shortest = std::max(shortest, columns);
    if (!(value_of(*gather, *state, shortest) > state->best.top())) return;
  }
  int length = 0;
  if (api->xColumnSize(fts, -1, &length) != SQLITE_OK) {
    gather->failed = true;
    return;
  }
  const double value = value_of(*gather, *state, static_cast<double>(length));
  // The value is bm25()'s own (or orders rows as it does): one no better than the `wanted` best
  // so far, all of earlier rows, cannot be among them.
  if (full && !(value > state->best.top())) return;
  if (gather->left_out &&
      std::binary_search(gather->left_out->begin(), gather->left_out->end(), rowid)) {
    return;
  }
  if (full) state->best.pop();
  state->best.push(value);
  gather->kept.emplace_back(value, rowid);
  sqlite3_result_int(ctx, 1);
}

}  // namespace

double lone_phrase_bm25(double value, std::int64_t rows, std::int64_t matches) {
  double score = 0.0;
  score += phrase_weight(rows, matches) * value;
  return -1.0 * score;
}

bool register_rank_gather(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return false;
  }
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  if (!api || api->iVersion < 2) return false;
  return api->xCreateFunction(api, kRankGatherFunction, nullptr, rank_gather, nullptr) == SQLITE_OK;
}

}  // namespace lumatrove::db
