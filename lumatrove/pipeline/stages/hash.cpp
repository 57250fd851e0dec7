// Fingerprinting, digest storage, hash failures and duplicate grouping for each changed file.
#include "lumatrove/pipeline/stages/hash.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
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

// The most catalogued files of one size and head digest whose whole contents one file is compared
// with.
constexpr std::size_t kMaxHeadMatches = 16;

// Groups `rec` (just fingerprinted; `group_digest` its whole-content digest) with `other`, the
// catalogued file of that content with the lowest id (none: no such file), and answers the
// DUPLICATE_FOUND event for a match: SCAN_DUPLICATE matched with `seen` when an earlier changed
// file of this scan has the content, else CATALOG_DUPLICATE. Runs on the connection of the
// caller's hold of the lock, and leaves its writes to the caller's commit, which comes before the
// event goes out; catalog failures escape.
std::optional<models::ScanEvent> handle_duplicate(db::Connection& c,
                                                  const models::ClassifiedRecord& rec,
                                                  const std::string& group_digest,
                                                  std::optional<std::int64_t> other,
                                                  std::optional<std::int64_t> seen) {
  if (!other) return std::nullopt;
  const db::DuplicateGroupResult group =
      db::get_or_create_duplicate_group(c, group_digest, false, rec.size_bytes, rec.file_id, false);
  db::link_file_to_duplicate_group(c, rec.file_id, group.group_id, false);
  if (group.created) db::link_file_to_duplicate_group(c, *other, group.group_id, false);
  // A group made now holds the two files.
  const std::int64_t member_count =
      group.created ? 2
                    : stage_queries::duplicate_group_member_count(c, group.group_id).value_or(2);

  const std::int64_t matched = seen ? *seen : *other;
  auto ev = models::ScanEvent::make(models::EventType::DUPLICATE_FOUND, rec.scan_id, rec.drive_id);
  ev.duplicate_group_id = group.group_id;
  ev.duplicate_count = member_count;
  ev.duplicate_classification =
      seen ? DuplicateClassification::kScanDuplicate : DuplicateClassification::kCatalogDuplicate;
  ev.duplicate_file_path = rec.path;
  ev.duplicate_match_path = db::get_file_path(c, matched).value_or("");
  return ev;
}

// Whether the file still has the size and modification time recorded for it, so that a digest
// read from it now belongs to the row's fingerprint.
bool unchanged_on_disk(const stage_queries::HeadMatch& m) {
  struct stat st {};
  if (::stat(m.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<std::int64_t>(st.st_size) != m.size_bytes) return false;
  return !m.modified_at || static_cast<std::int64_t>(st.st_mtime) == *m.modified_at;
}

// What comparing a head-fingerprinted file with the catalogued files of its size and head digest
// found. Its whole content is read only when there is such a file.
struct HeadCheck {
  std::string full;                   // its whole-content digest; empty when not read
  std::optional<std::int64_t> match;  // the lowest file with the same whole content
  // Whole-content digests read now from the other files, to store.
  std::vector<std::pair<std::int64_t, std::string>> learned;
  // The whole-content digest of every other file compared, by id.
  std::unordered_map<std::int64_t, std::string> known;
  bool all_compared = true;  // no other file was left unread
};

// Reads outside the catalog lock; only the look-up takes it.
HeadCheck check_head_match(LockedDb& db, std::int64_t file_id, const std::string& path,
                           std::int64_t size_bytes, const std::string& head_digest) {
  HeadCheck out;
  const std::vector<stage_queries::HeadMatch> matches = db.with([&](db::Connection& c) {
    return stage_queries::head_digest_matches(c, head_digest, size_bytes, file_id,
                                              kMaxHeadMatches);
  });
  if (matches.empty()) return out;
  constexpr std::int64_t kWholeFile = std::numeric_limits<std::int64_t>::max();
  const models::HashResult own = fingerprint_file(path, size_bytes, kWholeFile);
  if (!own.success()) {
    out.all_compared = false;
    return out;
  }
  out.full = own.blake3;
  for (const stage_queries::HeadMatch& m : matches) {
    std::string full = m.full_blake3;
    if (full.empty()) {
      if (!unchanged_on_disk(m)) {
        out.all_compared = false;
        continue;
      }
      const models::HashResult theirs = fingerprint_file(m.path, m.size_bytes, kWholeFile);
      if (!theirs.success()) {
        out.all_compared = false;
        continue;
      }
      full = theirs.blake3;
      out.learned.emplace_back(m.id, full);
    }
    out.known.emplace(m.id, full);
    if (full == out.full) {
      out.match = m.id;
      break;
    }
  }
  return out;
}

// Stores what a head check read. The caller holds the lock and commits.
void store_head_check(db::Connection& c, std::int64_t file_id, const HeadCheck& check) {
  if (!check.full.empty()) stage_queries::set_full_digest(c, file_id, check.full);
  for (const auto& [id, full] : check.learned) stage_queries::set_full_digest(c, id, full);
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
    db::update_file_error_status(c, rec.file_id, Stage::kHash, kOsErrorKind,
                                 text.empty() ? "unknown error" : text, false);
    try {
      db::log_file_error(c, rec.file_id, rec.scan_id, Stage::kHash, kOsErrorKind,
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
  // A file fingerprinted from its head alone joins a group only once its whole content matches
  // (`checks`, read before the lock was taken); its group is keyed by that content's digest.
  // `first_seen` holds, for each fingerprinted file, the earlier changed file of this scan with
  // its digest (looked up before the lock was taken, as the files come).
  auto write_batch = [&](db::Connection& c, const std::vector<models::ClassifiedRecord>& batch,
                         const std::vector<std::optional<models::HashResult>>& results,
                         const std::vector<HeadCheck>& checks, std::size_t taken,
                         const std::vector<std::optional<std::int64_t>>& first_seen) {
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
        if (!d.is_partial_hash && !before.contains(d.blake3)) {
          before.emplace(d.blake3, stage_queries::lowest_ids_with_blake3(c, d.blake3, taken + 1));
        }
      }
      // A new row's move to "hashed" waits for the commit, so that where the extract stage sets
      // the file's status before then (as it mostly does), the row's status indexes change once.
      // It runs in the same transaction as the digests, so no commit holds one without the other.
      stage_queries::set_file_digests(c, digests, true);
      std::vector<std::int64_t> hashed;
      hashed.reserve(digests.size());
      for (const auto& d : digests) hashed.push_back(d.file_id);
      if (!hashed.empty()) {
        db.defer(hashed.size() * sizeof(std::int64_t),
                 [hashed = std::move(hashed)](db::Connection& c) {
                   stage_queries::mark_hashed_if_cataloged(c, hashed);
                 });
      }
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
      if (repeated) {
        // A file twice in one batch: its rows are written one by one, as the queries find them.
        db::update_file_hash(c, rec.file_id, result.blake3, result.sha256, result.is_partial,
                             false);
      }
      if (result.is_partial) {
        const HeadCheck& check = checks[i];
        store_head_check(c, rec.file_id, check);
        std::optional<std::int64_t> seen = first_seen[i];
        if (check.match) {
          // Matched with the earlier file of this scan only when that file has this content.
          const auto known = seen ? check.known.find(*seen) : check.known.end();
          if (known == check.known.end() || known->second != check.full) seen.reset();
          if (auto ev = handle_duplicate(c, rec, check.full, check.match, seen)) {
            found.push_back(std::move(*ev));
          }
        } else if (check.all_compared || !stage_queries::unconfirmed_group_of(c, rec.file_id)) {
          // Content read whole and matched by nothing: a group of its earlier content is stale.
          stage_queries::unlink_duplicate_group(c, rec.file_id);
        }
        done.insert(rec.file_id);
        continue;
      }
      std::optional<std::int64_t> other;
      if (repeated) {
        for (const std::int64_t id : stage_queries::lowest_ids_with_blake3(c, result.blake3, 2)) {
          if (id != rec.file_id) {
            other = id;
            break;
          }
        }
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
      const std::optional<std::int64_t> seen = first_seen[i];
      if (auto ev = handle_duplicate(c, rec, result.blake3, other, seen)) {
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

  run_then_close(in, out, [&] {
    SeenDigests seen_this_scan;
    // A batch with no file read from its head alone (nor stored so) has no head check to make
    // before its write, so it may share a hold of the lock with the batches before it: their
    // writes go in one after the other as they would in holds of their own.
    const std::int64_t head_only_from = config.hash_partial_threshold_bytes;
    auto plain = [&](const std::vector<models::ClassifiedRecord>& records) {
      for (const models::ClassifiedRecord& rec : records) {
        if (rec.size_bytes >= head_only_from || rec.is_partial_hash.value_or(false)) return false;
      }
      return true;
    };
    struct Batch {
      std::vector<models::ClassifiedRecord> records;
      std::vector<std::optional<models::HashResult>> results;
      std::vector<HeadCheck> checks;
      std::vector<std::optional<std::int64_t>> first_seen;
      std::size_t taken = 0;
    };
    std::vector<Batch> hold;
    std::optional<Batch> next_first;  // taken already, but not plain: it starts the next hold
    bool ended = false;
    while (!ended) {
      if (stop.is_set() || !wait_while_paused(ctx.pause, stop)) break;
      hold.clear();
      if (next_first) {
        hold.push_back(std::move(*next_first));
        next_first.reset();
      }
      while (hold.size() < kHashBatchesPerHold && (hold.empty() || plain(hold.front().records))) {
        // The first record is waited for; further batches only take what is queued already.
        std::optional<models::ClassifiedRecord> item = hold.empty() ? in.get() : in.try_get();
        if (!item || stop.is_set()) {
          if (hold.empty()) ended = true;
          break;
        }
        // Records queued already join the batch (never waiting for more) while their bytes stay
        // small, so that the writes of many small files take the catalog lock once.
        Batch batch;
        std::int64_t bytes = item->incremental_skip ? 0 : item->size_bytes;
        batch.records.push_back(std::move(*item));
        while (batch.records.size() < kHashWriteBatch && bytes < kHashWriteBatchBytes) {
          std::optional<models::ClassifiedRecord> more = in.try_get();
          if (!more) break;
          if (!more->incremental_skip) bytes += more->size_bytes;
          batch.records.push_back(std::move(*more));
        }
        if (!hold.empty() && !plain(batch.records)) {
          next_first = std::move(batch);
          break;
        }
        hold.push_back(std::move(batch));
      }
      if (hold.empty()) break;

      // Fingerprints first, outside the lock; a stop or a pause ends the batch where it is found,
      // and the batches after it are not read.
      bool first_record = true;
      for (Batch& b : hold) {
        b.results.assign(b.records.size(), std::nullopt);
        b.taken = 0;
        if (ended) continue;
        for (; b.taken < b.records.size(); ++b.taken) {
          if (!first_record && (stop.is_set() || !wait_while_paused(ctx.pause, stop))) break;
          first_record = false;
          const models::ClassifiedRecord& rec = b.records[b.taken];
          // A link out of the scanned tree is never read; extraction records why.
          if (rec.incremental_skip || rec.link_outside_root) continue;
          models::HashResult& result = b.results[b.taken].emplace(
              fingerprint_file(rec.path, rec.size_bytes, config.hash_partial_threshold_bytes));
          result.file_id = rec.file_id;
        }
        if (b.taken < b.records.size()) ended = true;
      }

      // Head-fingerprinted files whose size and head digest meet another file's are read whole,
      // and so is that other file when its whole-content digest is not known yet.
      for (Batch& b : hold) {
        b.checks.assign(b.records.size(), HeadCheck{});
        for (std::size_t i = 0; i < b.taken; ++i) {
          const models::HashResult* result = b.results[i] ? &*b.results[i] : nullptr;
          if (!result || !result->success() || !result->is_partial) continue;
          b.checks[i] = check_head_match(db, b.records[i].file_id, b.records[i].path,
                                         b.records[i].size_bytes, result->blake3);
        }
      }

      // The scan's own digest list is this stage's alone: it is read and kept outside the lock.
      bool any = false;
      for (Batch& b : hold) {
        b.first_seen.assign(b.taken, std::nullopt);
        for (std::size_t i = 0; i < b.taken; ++i) {
          if (!b.results[i]) continue;
          any = true;
          if (!b.results[i]->success()) continue;
          b.first_seen[i] = seen_this_scan.first(b.results[i]->blake3);
          if (!b.first_seen[i]) seen_this_scan.remember(b.results[i]->blake3, b.records[i].file_id);
        }
      }
      // One hold of the lock for the batches' writes: the writer holds it long, so each separate
      // take would wait for it again.
      if (any) {
        db.with([&](db::Connection& c) {
          for (const Batch& b : hold) {
            bool written = false;
            for (std::size_t i = 0; i < b.taken; ++i) written = written || b.results[i].has_value();
            if (written) write_batch(c, b.records, b.results, b.checks, b.taken, b.first_seen);
          }
        });
      }

      for (const Batch& b : hold) {
        const std::vector<models::ClassifiedRecord>& batch = b.records;
        const std::size_t taken = b.taken;
        // An unchanged file of an unconfirmed group (stored before whole contents were
        // compared) is compared now, once, and regrouped by what it holds; no event, as for any
        // unchanged file.
        for (std::size_t i = 0; i < taken; ++i) {
          const models::ClassifiedRecord& rec = batch[i];
          if (!rec.incremental_skip || rec.link_outside_root ||
              !rec.is_partial_hash.value_or(false) || !rec.blake3 || rec.blake3->empty()) {
            continue;
          }
          if (!db.with([&](db::Connection& c) {
                return stage_queries::unconfirmed_group_of(c, rec.file_id);
              })) {
            continue;
          }
          const HeadCheck check =
              check_head_match(db, rec.file_id, rec.path, rec.size_bytes, *rec.blake3);
          db.with([&](db::Connection& c) {
            store_head_check(c, rec.file_id, check);
            if (check.match) {
              const db::DuplicateGroupResult group = db::get_or_create_duplicate_group(
                  c, check.full, false, rec.size_bytes, rec.file_id, false);
              db::link_file_to_duplicate_group(c, rec.file_id, group.group_id, false);
              if (group.created) {
                db::link_file_to_duplicate_group(c, *check.match, group.group_id, false);
              }
            } else if (check.all_compared) {
              stage_queries::unlink_duplicate_group(c, rec.file_id);
            }
          });
          db.commit_grouped();
        }

        for (std::size_t i = 0; i < taken; ++i) {
          const models::ClassifiedRecord& rec = batch[i];
          const auto& result = b.results[i];
          models::HashedRecord hashed =
              result ? models::HashedRecord::from_classified(rec, result->blake3, result->sha256,
                                                             result->is_partial,
                                                             result->duration_ms)
                     : models::HashedRecord::from_classified(rec, rec.blake3.value_or(""),
                                                             rec.sha256.value_or(""),
                                                             rec.is_partial_hash.value_or(false),
                                                             0);
          if (!out.put(std::move(hashed))) return;
        }
      }
    }
  });
}

}  // namespace lumatrove::pipeline
