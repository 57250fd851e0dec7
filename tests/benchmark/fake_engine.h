// A search engine that answers from a script, for the benchmark tools' tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lumatrove/benchmark/loader.h"
#include "lumatrove/search/fusion.h"

namespace lumatrove::benchmark::testing {

// Answers searches from canned result lists keyed by the exact query text and keeps a log of the
// requests it was given. The two scripting methods fill the same map, so a later script for a
// query replaces the earlier one, and a test has to script before it searches. The connection is
// ignored, and the caller gets a copy, so one script can serve many runs.
class ScriptedEngine : public search::SearchFusionEngine {
 public:
  // Results per query, best first; names become "/photos/<name>" paths.
  void answer(const std::string& query, const std::vector<std::string>& names,
              const std::vector<std::string>& mimes = {}) {
    std::vector<search::SearchResult> results;
    for (std::size_t i = 0; i < names.size(); ++i) {
      search::SearchResult r;
      r.file_id = static_cast<std::int64_t>(100 + i);
      r.filename = names[i].substr(names[i].find_last_of('/') + 1);
      r.path = "/photos/" + names[i];
      // Falls by 0.05 a place, so three names score 1.0, 0.95 and 0.9 and the scores agree with
      // the list order.
      r.score = 1.0 - 0.05 * static_cast<double>(i);
      // A list shorter than the names leaves the remaining results with their default type.
      if (i < mimes.size()) r.mime_type = mimes[i];
      results.push_back(r);
    }
    scripts_[query] = std::move(results);
  }
  void answer_results(const std::string& query, std::vector<search::SearchResult> results) {
    scripts_[query] = std::move(results);
  }

  std::vector<search::SearchResult> search(db::Connection&,
                                           const search::SearchRequest& request) override {
    // Logged before the lookup, so a query with no script is counted too.
    requests.push_back(request);
    auto it = scripts_.find(request.query);
    if (it == scripts_.end()) return {};
    std::vector<search::SearchResult> out = it->second;
    // Only ever shortens; without the size check, resize would pad a short list with blank
    // results.
    if (static_cast<std::int64_t>(out.size()) > request.limit) out.resize(request.limit);
    return out;
  }

  std::vector<search::SearchRequest> requests;

 private:
  std::map<std::string, std::vector<search::SearchResult>> scripts_;
};

inline BenchmarkCase make_case(const std::string& id, const std::string& query,
                               std::vector<ExpectedResult> expected,
                               const std::string& mode = "text") {
  BenchmarkCase c;
  c.id = id;
  c.query = query;
  c.search_mode = mode;
  c.expected = std::move(expected);
  return c;
}

}  // namespace lumatrove::benchmark::testing
