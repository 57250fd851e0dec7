// Fingerprinting, digest storage, hash failures and duplicate grouping for each changed file.
#include "lumatrove/pipeline/stages/hash.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/hashing.h"
#include "lumatrove/pipeline/seen_digests.h"
#include "lumatrove/pipeline/stages/stage_queries.h"

namespace lumatrove::pipeline {

namespace {

constexpr const char* kHashLogger = "lumatrove.pipeline.stages.hash";

// Groups `rec` (just fingerprinted as `blake3`) with `other`, the catalogued file of that digest
// with the lowest id (none: no such file), and answers the DUPLICATE_FOUND event for a match
// (SCAN_DUPLICATE when an earlier file of this scan had the digest, else CATALOG_DUPLICATE);
// remembers the first file of the scan per digest. Leaves its writes to the caller's commit, which
// comes before the event goes out; catalog failures escape.
std::optional<models::ScanEvent> handle_duplicate(LockedDb& db, const models::ClassifiedRecord& rec,
                                                  const std::string& blake3, bool is_partial,
                                                  std::optional<std::int64_t> other,
                                                  SeenDigests& seen_this_scan) {
  if (!other) {
    seen_this_scan.remember(blake3, rec.file_id);
    return std::nullopt;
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
  return ev;
}

}  // namespace

void HashStage::run(RecordQueue<models::ClassifiedRecord>& in,
                    RecordQueue<models::HashedRecord>& out, const StageContext& ctx) {
  const util::Signal& stop = *ctx.stop;
  const models::ScanConfig& config = *ctx.config;
  LockedDb& db = *ctx.db;
  EventQueue& events = *ctx.event_q;

  // Stores one file's hash failure, leaving it to the caller's commit; the caller holds the lock.
  auto write_failure = [&](db::Connection& c, const models::ClassifiedRecord& rec,
                           const models::HashResult& result) {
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
  };

  // Stores the first `taken` files of a batch: the fingerprinted ones' digests in one statement,
  // then each file's duplicate check or failure in input order. The match each file gets is the
  // one that storing the files one by one finds: the lowest other id holding its digest, where a
  // file of the batch taken before it holds its new digest (or none, once failed) and a file after
  // it still its earlier one. One grouped commit follows, before the batch's events go out, so no
  // commit takes a file's digests without its duplicate check. The caller holds the lock.
  auto write_batch = [&](db::Connection& c, const std::vector<models::ClassifiedRecord>& batch,
                         const std::vector<std::optional<models::HashResult>>& results,
                         std::size_t taken, SeenDigests& seen_this_scan) {
    std::vector<stage_queries::FileDigests> digests;
    std::unordered_set<std::int64_t> ids;
    bool repeated = false;
    for (std::size_t i = 0; i < taken; ++i) {
      if (!results[i]) continue;
      repeated = repeated || !ids.insert(batch[i].file_id).second;
      if (results[i]->success()) {
        digests.push_back({batch[i].file_id, results[i]->blake3, results[i]->sha256,
                           results[i]->is_partial});
      }
    }
    // What the catalog held before the batch, per digest: enough of the lowest ids that one is
    // left once the batch's own files are set aside.
    std::unordered_map<std::string, std::vector<std::int64_t>> before;
    if (!repeated) {
      for (const auto& d : digests) {
        if (!before.contains(d.blake3)) {
          before.emplace(d.blake3, stage_queries::lowest_ids_with_blake3(c, d.blake3, taken + 1));
        }
      }
      stage_queries::set_file_digests(c, digests);
    }
    std::unordered_map<std::string, std::int64_t> stored;  // lowest batch id per new digest so far
    std::unordered_set<std::int64_t> done;                  // the batch's files written so far
    std::vector<models::ScanEvent> found;
    for (std::size_t i = 0; i < taken; ++i) {
      if (!results[i]) continue;
      const models::ClassifiedRecord& rec = batch[i];
      const models::HashResult& result = *results[i];
      if (!result.success()) {
        write_failure(c, rec, result);
        done.insert(rec.file_id);
        continue;
      }
      std::optional<std::int64_t> other;
      if (repeated) {
        // A file twice in one batch: its rows are written one by one, as the query finds them.
        db::update_file_hash(c, rec.file_id, result.blake3, result.sha256, result.is_partial,
                             false);
        other = db::find_duplicate_file_id(c, result.blake3, rec.file_id);
      } else {
        for (const std::int64_t id : before[result.blake3]) {
          if (id != rec.file_id && !done.contains(id)) {
            other = id;
            break;
          }
        }
        if (const auto it = stored.find(result.blake3); it != stored.end()) {
          other = other ? std::min(*other, it->second) : it->second;
        }
      }
      if (auto ev = handle_duplicate(db, rec, result.blake3, result.is_partial, other,
                                     seen_this_scan)) {
        found.push_back(std::move(*ev));
      }
      std::int64_t& lowest = stored.try_emplace(result.blake3, rec.file_id).first->second;
      lowest = std::min(lowest, rec.file_id);
      done.insert(rec.file_id);
    }
    // Counted as written before the events go out, so that their delivery waits for the commit.
    db.commit_grouped();
    for (models::ScanEvent& ev : found) emit_event(events, std::move(ev), config);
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
        // A link out of the scanned tree is never read; extraction records why.
        if (rec.incremental_skip || rec.link_outside_root) continue;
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
        db.with([&](db::Connection& c) { write_batch(c, batch, results, taken, seen_this_scan); });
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
