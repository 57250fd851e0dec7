// Fingerprinting, digest storage, hash failures and duplicate grouping for each changed file.
#include "lumatrove/pipeline/stages/hash.h"

#include <optional>
#include <vector>

#include "lumatrove/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/errors.h"
#include "lumatrove/logging_setup.h"
#include "lumatrove/pipeline/hashing.h"
#include "lumatrove/pipeline/seen_digests.h"
#include "lumatrove/pipeline/stages/stage_queries.h"

namespace lumatrove::pipeline {

namespace {

constexpr const char* kHashLogger = "lumatrove.pipeline.stages.hash";

// Groups `rec` (just fingerprinted as `blake3`) with any other catalogued file of that digest,
// emits DUPLICATE_FOUND for a match (SCAN_DUPLICATE when an earlier file of this scan had the
// digest, else CATALOG_DUPLICATE) and remembers the first file of the scan per digest. Leaves its
// writes to the caller's commit; catalog failures escape.
void handle_duplicate(LockedDb& db, const models::ClassifiedRecord& rec, const std::string& blake3,
                      bool is_partial, EventQueue& events, SeenDigests& seen_this_scan,
                      const models::ScanConfig& config) {
  const std::optional<std::int64_t> other = db.with(
      [&](db::Connection& c) { return db::find_duplicate_file_id(c, blake3, rec.file_id); });
  if (!other) {
    seen_this_scan.remember(blake3, rec.file_id);
    return;
  }
  const std::optional<std::int64_t> seen = seen_this_scan.first(blake3);

  const db::DuplicateGroupResult group = db.with([&](db::Connection& c) {
    return db::get_or_create_duplicate_group(c, blake3, is_partial, rec.size_bytes, rec.file_id,
                                             false);
  });
  db.with([&](db::Connection& c) {
    db::link_file_to_duplicate_group(c, rec.file_id, group.group_id, false);
    if (group.created) db::link_file_to_duplicate_group(c, *other, group.group_id, false);
  });
  const std::int64_t member_count =
      db.with([&](db::Connection& c) {
          return stage_queries::duplicate_group_member_count(c, group.group_id);
        }).value_or(2);

  std::string classification;
  std::string matched_path;
  if (seen) {
    classification = DuplicateClassification::SCAN_DUPLICATE;
    matched_path =
        db.with([&](db::Connection& c) { return db::get_file_path(c, *seen); }).value_or("");
  } else {
    classification = DuplicateClassification::CATALOG_DUPLICATE;
    matched_path =
        db.with([&](db::Connection& c) { return db::get_file_path(c, *other); }).value_or("");
    seen_this_scan.remember(blake3, rec.file_id);
  }

  auto ev = models::ScanEvent::make(models::EventType::DUPLICATE_FOUND, rec.scan_id, rec.drive_id);
  ev.duplicate_group_id = group.group_id;
  ev.duplicate_count = member_count;
  ev.duplicate_classification = classification;
  ev.duplicate_file_path = rec.path;
  ev.duplicate_match_path = matched_path;
  // Counted as written before the event goes out, so that its delivery waits for the commit.
  db.commit_grouped();
  emit_event(events, std::move(ev), config);
}

}  // namespace

void HashStage::run(RecordQueue<models::ClassifiedRecord>& in,
                    RecordQueue<models::HashedRecord>& out, const StageContext& ctx) {
  const Signal& stop = *ctx.stop;
  const models::ScanConfig& config = *ctx.config;
  LockedDb& db = *ctx.db;
  EventQueue& events = *ctx.event_q;

  // Stores one fingerprinted file's digests (or its failure) and its duplicate check; the caller
  // holds the lock.
  auto write_one = [&](db::Connection& c, const models::ClassifiedRecord& rec,
                       const models::HashResult& result, SeenDigests& seen_this_scan) {
    if (result.success()) {
      db::update_file_hash(c, rec.file_id, result.blake3, result.sha256, result.is_partial, false);
      handle_duplicate(db, rec, result.blake3, result.is_partial, events, seen_this_scan, config);
      db.commit_grouped();
      return;
    }
    const std::string text = result.error && !result.error->empty() ? *result.error : "";
    // Digests of the file's earlier content must not survive: they would make it look unchanged
    // on the next scan, or match another file's content.
    stage_queries::clear_file_digests(c, rec.file_id);
    db::update_file_error_status(c, rec.file_id, Stage::HASH, OS_ERROR_KIND,
                                 text.empty() ? "unknown error" : text, false);
    try {
      db::log_file_error(c, rec.file_id, rec.scan_id, Stage::HASH, OS_ERROR_KIND,
                         text.empty() ? "hash failed" : text);
    } catch (const std::exception& e) {
      // The status already records the failure; a missing error-log row is not worth a scan.
      logging::named_logger(kHashLogger)
          .warning("hash: could not log the failure of " + rec.path + ": " + e.what());
    }
    db.commit_grouped();
  };

  run_then_end(out, stop, [&] {
    SeenDigests seen_this_scan;
    std::vector<models::ClassifiedRecord> batch;
    std::vector<std::optional<models::HashResult>> results;
    bool ended = false;
    while (!ended) {
      if (stop.is_set() || !wait_while_paused(ctx.pause, stop)) break;
      std::optional<models::ClassifiedRecord> item = in.get();
      if (!item || stop.is_set()) break;

      // Records queued already join the batch (never waiting for more) while their bytes stay
      // small, so that the writes of many small files take the catalog lock once.
      batch.clear();
      std::int64_t bytes = item->incremental_skip ? 0 : item->size_bytes;
      batch.push_back(std::move(*item));
      while (batch.size() < HASH_WRITE_BATCH && bytes < HASH_WRITE_BATCH_BYTES) {
        std::optional<std::optional<models::ClassifiedRecord>> more = in.try_get();
        if (!more) break;
        if (!*more) {
          ended = true;
          break;
        }
        if (!(*more)->incremental_skip) bytes += (*more)->size_bytes;
        batch.push_back(std::move(**more));
      }

      // Fingerprints first, outside the lock; a stop or a pause ends the batch where it is found.
      results.assign(batch.size(), std::nullopt);
      std::size_t taken = 0;
      for (; taken < batch.size(); ++taken) {
        if (taken > 0 && (stop.is_set() || !wait_while_paused(ctx.pause, stop))) break;
        const models::ClassifiedRecord& rec = batch[taken];
        if (rec.incremental_skip) continue;
        models::HashResult& result = results[taken].emplace(
            fingerprint_file(rec.path, rec.size_bytes, config.hash_partial_threshold_bytes));
        result.file_id = rec.file_id;
      }
      if (taken < batch.size()) ended = true;

      // One hold of the lock for the batch's writes: the writer holds it long, so each separate
      // take would wait for it again.
      bool any = false;
      for (std::size_t i = 0; i < taken; ++i) any = any || results[i].has_value();
      if (any) {
        db.with([&](db::Connection& c) {
          for (std::size_t i = 0; i < taken; ++i) {
            if (results[i]) write_one(c, batch[i], *results[i], seen_this_scan);
          }
        });
      }

      for (std::size_t i = 0; i < taken; ++i) {
        const models::ClassifiedRecord& rec = batch[i];
        models::HashedRecord hashed =
            results[i]
                ? models::HashedRecord::from_classified(rec, results[i]->blake3, results[i]->sha256,
                                                        results[i]->is_partial,
                                                        results[i]->duration_ms)
                : models::HashedRecord::from_classified(rec, rec.blake3.value_or(""),
                                                        rec.sha256.value_or(""),
                                                        rec.is_partial_hash.value_or(false), 0);
        if (!put_record(out, std::move(hashed), stop)) return;
      }
    }
  });
}

}  // namespace lumatrove::pipeline
