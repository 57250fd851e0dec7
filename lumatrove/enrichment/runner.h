// The enrichment runner: drives one enricher over the catalog's candidate files, with sessions,
// resumption, batched progress and a cooperative stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/enrichment_runs.h"
#include "lumatrove/enrichment/enricher.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::enrichment {

struct EnrichmentOptions {
  // Most files processed in one run; nothing for no limit.
  std::optional<std::int64_t> limit{};
  // Leave out files whose progress row is "success" or "missing_source".
  bool missing_only = false;
  // Only files recorded by the latest complete scan of their repository.
  bool since_last_scan = false;
  // Only files of this drive.
  std::optional<std::int64_t> repository_id{};
  // Outcomes per progress flush and commit.
  std::int64_t commit_every = 100;
  // Only files whose id is above this one, so that a caller working through the catalog in
  // several runs starts each where the last one stopped. Not stored with the session.
  std::optional<std::int64_t> after_file_id{};
  // Leave out files whose vision_embeddings row is of this model: they are done, whichever road
  // the embedding came by. Not stored with the session.
  std::optional<std::string> embedded_model{};

  // {"limit", "missing_only", "since_last_scan", "repository_id", "commit_every"}, absent as null.
  Json to_json() const;
};

struct EnrichmentSummary {
  std::string enricher_name{};
  // Candidates counted at the start, without the resume exclusion.
  std::int64_t total_eligible = 0;
  // Outcomes received, of every status.
  std::int64_t processed = 0;
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t missing_source = 0;
  double elapsed_secs = 0.0;
  // A partial run that a later run continues.
  bool interrupted = false;
  std::int64_t session_id = 0;
  // The highest file id the run took up (0 when it took up none).
  std::int64_t last_file_id = 0;
};

// After every processed file: succeeded + skipped, total eligible, skipped, failed, missing source.
using ProgressCallback =
    std::function<void(std::int64_t done, std::int64_t total, std::int64_t skipped,
                       std::int64_t failed, std::int64_t missing_source)>;

// The candidate filter of one run: `options` (less its limit) for `enricher_name`, leaving out
// what `resume_session_id` already did, within `extension_scope` (see db::EnrichmentCandidateFilter).
db::EnrichmentCandidateFilter candidate_filter(
    const EnrichmentOptions& options, std::optional<std::int64_t> resume_session_id,
    const std::string& enricher_name,
    const std::optional<std::vector<std::string>>& extension_scope);

// The enricher's extension scope as the runner uses it: its non-empty members lower-cased;
// nothing when it gives none, throws or gives only empty members. Never throws.
std::optional<std::vector<std::string>> extension_scope_of(const Enricher& enricher) noexcept;

// One run of one enricher on the caller's thread and connection (never closed here). stop() may
// be called from any thread; everything else from the thread that calls run(). One run per
// instance.
class EnrichmentRunner {
 public:
  EnrichmentRunner(Enricher& enricher, db::Connection& conn, EnrichmentOptions options = {},
                   ProgressCallback progress = {});

  // Asks the run to end after the file in flight. Thread-safe; never cleared.
  void stop() noexcept;
  bool stop_requested() const noexcept;

  // Runs until the candidates end, the limit is reached, a stop is asked for or the loop fails
  // (then the summary is interrupted). Throws when the session cannot be opened, the candidates
  // cannot be counted, or the final flush fails (the session then ends "failed" with the error).
  EnrichmentSummary run();

 private:
  void open_session();
  std::optional<std::int64_t> find_resume_session();
  void flush(std::vector<std::pair<std::int64_t, const char*>>& pending);
  void close_session(const EnrichmentSummary& summary, const std::string& status);

  Enricher& enricher_;
  db::Connection& conn_;
  EnrichmentOptions options_;
  ProgressCallback progress_;
  std::atomic<bool> stop_{false};
  std::string name_;
  std::int64_t session_id_ = 0;
};

}  // namespace lumatrove::enrichment
