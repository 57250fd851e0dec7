// Search providers with fixed answers, for engine and diagnostics tests.
#pragma once

#include <map>
#include <stdexcept>
#include <string>

#include "lumatrove/search/search_types.h"
#include "lumatrove/search/vision_status.h"
#include "lumatrove/util/json.h"

namespace lumatrove::testing {

using search::FileScores;
using search::SearchRequest;
using search::TermMatchDetail;

// A provider with fixed scores and, per file, a fixed term detail.
class StubProvider : public search::SearchProvider {
 public:
  StubProvider(std::string name, FileScores scores) : name_(std::move(name)), scores_(scores) {}

  std::string name() const override { return name_; }
  FileScores search(db::Connection&, const SearchRequest&) override {
    // Counted before the throw, so a failing search still shows in `calls`.
    ++calls;
    if (throws) throw std::runtime_error("provider broke");
    return scores_;
  }
  std::string explain(const std::string&, std::int64_t file_id, double score) override {
    // std::to_string prints six decimals, so a provider named "stub" gives "stub explains 7 at
    // 0.500000" for file 7 at 0.5.
    return name_ + " explains " + std::to_string(file_id) + " at " + std::to_string(score);
  }
  TermMatchDetail term_match_detail(const std::string& query, std::int64_t file_id,
                                    db::Connection& conn) override {
    if (detail_throws) throw std::runtime_error("detail broke");
    const auto it = details.find(file_id);
    // A file with no entry in `details` gets the base class's answer, so a test scripts only the
    // files it cares about.
    if (it == details.end()) return search::SearchProvider::term_match_detail(query, file_id, conn);
    return it->second;
  }

  std::map<std::int64_t, TermMatchDetail> details;
  bool throws = false;
  // Separate from `throws`, so scoring can succeed while the term detail fails.
  bool detail_throws = false;
  int calls = 0;

 private:
  std::string name_;
  FileScores scores_;
};

// A vision provider that records fixed raw similarities and a successful status.
class StubVision : public search::VisionSearchProviderBase {
 public:
  StubVision(FileScores scores, FileScores raw) : scores_(scores), raw_(raw) {}
  FileScores search(db::Connection&, const SearchRequest&) override {
    // Both inherited fields are rewritten on every search, so they describe the latest call once
    // it returns. The status starts again from the idle one and three keys are then replaced;
    // nullptr is stored as JSON null.
    last_raw_similarity = raw_;
    last_status = search::vision_status_idle();
    last_status["attempted"] = true;
    last_status["ok"] = true;
    last_status["skip_reason"] = nullptr;
    return scores_;
  }
  std::string explain(const std::string& query, std::int64_t, double) override {
    return "vision " + query;
  }

 private:
  FileScores scores_;
  FileScores raw_;
};

}  // namespace lumatrove::testing
