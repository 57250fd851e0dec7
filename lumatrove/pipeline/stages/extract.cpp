// Extraction of each fingerprinted file: dispatch, merging, the per-file failure paths and writes,
// with the extraction itself spread over threads and worker processes.
#include "lumatrove/pipeline/stages/extract.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "lumatrove/system/constants.h"
#include "lumatrove/system/memory_room.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/generic.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/extractors/version.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/pipeline/extract_worker/protocol.h"
#include "lumatrove/pipeline/extract_worker/worker_process.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/preview/worker_program.h"
#include "lumatrove/pipeline/stages/stage_queries.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/thread.h"
#include "lumatrove/util/time.h"

namespace lumatrove::pipeline {

namespace {

constexpr const char* kUnsupportedMessage = "format not supported by available decoders";
constexpr const char* kOutsideLinkMessage =
    "a link to a file outside the scanned folder; its content is not read";
constexpr const char* kLogger = "lumatrove.pipeline.stages.extract";
// Files taken ahead of the one being written, per extraction thread.
constexpr std::size_t kInFlightPerThread = 4;
constexpr std::int64_t kMaxThreads = 64;

bool can_open(const std::string& path) {
  try {
    util::open_regular_file(path);
    return true;
  } catch (const std::system_error&) {
    // Expected for a link whose target is gone, so per file at debug level.
    util::log_swallowed_failure(logging::named_logger(kLogger), "extract: open check", path,
                                "keeps the hash stage's read failure", logging::Level::DEBUG);
    return false;
  }
}

// What extracting one file came to; the writer turns it into catalog writes.
struct Outcome {
  enum class Kind {
    PASS_ON,      // nothing to write: unchanged, or unreadable since hashing
    SIZE_SKIP,    // above the size limit
    UNSUPPORTED,  // the specialised extractor cannot read the format
    FAILED,       // the specialised extractor answered a failure (`text`)
    RAISED,       // an extractor raised (`failure`)
    TIMED_OUT,    // the worker ran past its time limit (`failure`)
    CRASHED,      // the worker process died (`failure`)
    EXTRACTED,    // `metadata` merged; `text` a safety skip's reason
    ABANDONED,    // the stage is ending; nothing is written
    OUTSIDE_LINK,  // a link out of the scanned tree: recorded by name only, never read
  };
  Kind kind = Kind::PASS_ON;
  models::FileMetadata metadata{};
  std::string text{};
  FailureInfo failure{};
  // EXTRACTED: the writes, built on the extraction thread so the writer only runs them. The
  // extracted text, the largest part, is held once, in the metadata row, until that row is
  // written; the full-text row then takes it over.
  db::FileMetadataRow metadata_row{};
  std::optional<std::string> extracted_text{}, title{}, author{}, insight_text{}, gps_location{};
  std::optional<std::string> insight_source{};
  bool wrote_preview = false;  // the extraction wrote the file's preview
};

// Builds an extracted file's metadata row and full-text values from its merged metadata, which
// the row then holds.
void prepare_writes(const models::HashedRecord& rec, Outcome& o) {
  if (o.kind != Outcome::Kind::EXTRACTED) return;
  models::FileMetadata& m = o.metadata;
  o.title = m.title;
  o.author = m.author;
  o.insight_text = m.insight_text;
  o.gps_location = m.gps_location;
  o.insight_source = m.insight_source;
  o.wrote_preview = m.thumbnail_path && !m.thumbnail_path->empty();
  o.metadata_row = db::prepare_file_metadata(rec.file_id, std::move(m));
}

// The extracted text of a written metadata row, taken out of it (the row is not written again).
std::optional<std::string> take_extracted_text(db::FileMetadataRow& row) {
  for (std::size_t i = 0; i < row.columns.size(); ++i) {
    if (std::string_view(row.columns[i]) == "extracted_text") {
      Json& value = row.values[i + 1];
      if (!value.is_string()) return std::nullopt;
      return std::move(value.get_ref<std::string&>());
    }
  }
  return std::nullopt;
}

// A preview the extraction wrote is the current engine's for the file's format, and is recorded
// so: the preview reports and repairs then count it as current, as one the preview job made.
void record_scan_preview(db::Connection& c, const models::HashedRecord& rec, const Outcome& o) {
  if (!o.wrote_preview) return;
  const preview::PreviewCapability* format = preview::capability_for(
      rec.mime_type.empty() ? std::nullopt : std::optional<std::string_view>(rec.mime_type),
      std::optional<std::string_view>(rec.path));
  if (!format) return;
  preview::StateFields fields;
  fields.engine = format->engine;
  fields.engine_version = format->engine_version;
  fields.output_type = format->output_type;
  preview::record_preview_state(c, rec.file_id, "available", fields);
}

// One file on its way through the stage. An outcome known when the file is taken (unchanged,
// too large) is set before the job is queued; an extracted one is set by an extraction thread
// and waited for by the writer.
struct Job {
  explicit Job(models::HashedRecord r) : rec(std::move(r)) {}
  void finish(Outcome o) {
    outcome = std::move(o);
    done.store(true, std::memory_order_release);
    done.notify_one();
  }
  Outcome& wait() {
    done.wait(false, std::memory_order_acquire);
    return outcome;
  }
  bool ready() const { return done.load(std::memory_order_acquire); }
  models::HashedRecord rec;
  Outcome outcome;
  std::atomic<bool> done{false};
};

using JobQueue = util::BoundedQueue<std::shared_ptr<Job>>;

// The outcome of a finished specialised result, over the generic metadata.
Outcome outcome_of(const models::ExtractResult& result, models::FileMetadata metadata) {
  Outcome o;
  if (result.unsupported) {
    o.kind = Outcome::Kind::UNSUPPORTED;
  } else if (!result.success) {
    o.kind = Outcome::Kind::FAILED;
    o.text = result.error.value_or("");
  } else {
    o.kind = Outcome::Kind::EXTRACTED;
    if (result.error) o.text = *result.error;
    o.metadata = std::move(metadata);
    o.metadata.merge(result.metadata);
  }
  return o;
}

Outcome raised(FailureInfo failure, Outcome::Kind kind = Outcome::Kind::RAISED) {
  Outcome o;
  o.kind = kind;
  o.failure = std::move(failure);
  return o;
}

}  // namespace

std::size_t extraction_threads(std::int64_t configured, std::optional<std::uint64_t> room) {
  auto threads = static_cast<std::size_t>(std::clamp<std::int64_t>(configured, 1, kMaxThreads));
  if (room) {
    const std::uint64_t for_threads = *room > kScanOwnMemory ? *room - kScanOwnMemory : 0;
    threads = std::min<std::size_t>(
        threads, std::max<std::uint64_t>(1, for_threads / kExtractionThreadMemory));
  }
  return threads;
}

bool runs_isolated(std::string_view name) {
  return name != "text_document";
}

std::vector<ExtractorRoute> extractor_routes(const extractors::ExtractorTable& table) {
  std::vector<ExtractorRoute> routes;
  for (const auto& reg : table.rows) {
    ExtractorRoute route;
    route.handler = reg.handler;
    for (const char* mime : reg.mime_types) route.mime_types.emplace_back(mime);
    route.name = reg.name;
    route.make = reg.make;
    if (reg.make) {
      route.extractor = reg.make();
      route.isolated = runs_isolated(reg.name);
    }
    routes.push_back(std::move(route));
  }
  for (const auto& missing : table.unavailable) {
    ExtractorRoute route;
    route.handler = missing.handler;
    route.unavailable = missing.reason;
    routes.push_back(std::move(route));
  }
  return routes;
}

std::vector<ExtractorRoute> default_extractor_routes() {
  return extractor_routes(extractors::extractor_table());
}

ExtractStage::ExtractStage() : ExtractStage(default_extractor_routes()) {}

ExtractStage::ExtractStage(std::vector<ExtractorRoute> routes, std::filesystem::path worker,
                           std::size_t write_group)
    : generic_(std::make_unique<extractors::GenericExtractor>()),
      routes_(std::move(routes)),
      worker_(std::move(worker)),
      write_group_(std::max<std::size_t>(1, write_group)) {
  for (std::size_t i = 0; i < routes_.size(); ++i) {
    route_locks_.push_back(std::make_unique<std::mutex>());
  }
}

const ExtractorRoute* ExtractStage::route_for(std::string_view handler,
                                              std::string_view mime_type) const {
  for (const ExtractorRoute& route : routes_) {
    if (route.handler != handler) continue;
    if (!route.mime_types.empty()) {
      bool found = false;
      for (const std::string& mime : route.mime_types) found = found || mime == mime_type;
      if (!found) continue;
    }
    return &route;
  }
  return nullptr;
}

const extractors::BaseExtractor* ExtractStage::specialised_for(std::string_view handler,
                                                               std::string_view mime_type) const {
  const ExtractorRoute* route = route_for(handler, mime_type);
  return route ? route->extractor.get() : nullptr;
}

// One extraction thread's tools: its own generic extractor, its own instances where routes can
// make them, and its own worker process, started on the first isolated file.
class ExtractStage::Lane {
 public:
  Lane(const ExtractStage& stage, const models::ScanConfig& config,
       const std::optional<std::filesystem::path>& worker, std::function<bool()> cancelled)
      : stage_(stage),
        config_(config),
        cancelled_(std::move(cancelled)),
        own_(stage.routes_.size()) {
    if (worker) {
      extract_worker::WorkerOptions options;
      options.executable = *worker;
      options.settings_line = config.to_json() + "\n";
      options.max_memory_mb = config.worker_max_memory_mb;
      options.max_tasks = config.worker_max_tasks_before_recycle;
      process_.emplace(std::move(options));
    }
  }

  Outcome extract(const models::HashedRecord& rec) {
    // A file whose fingerprinting failed and that still cannot be opened (a link whose target
    // is gone, a file removed since) keeps the read failure the hash stage recorded: an
    // extractor that needs no content must not turn it into "extracted".
    if (rec.blake3.empty() && !can_open(rec.path)) return Outcome{};
    try {
      models::FileMetadata metadata = generic_.extract(rec, nullptr).metadata;
      const ExtractorRoute* route = stage_.route_for(rec.handler, rec.mime_type);
      if (route && route->unavailable) {
        // The module of this handler's decoders is missing; the loader has logged why.
        Outcome o;
        o.kind = Outcome::Kind::UNSUPPORTED;
        return o;
      }
      if (!route || (!route->extractor && !route->isolated)) {
        Outcome o;
        o.kind = Outcome::Kind::EXTRACTED;
        o.metadata = std::move(metadata);
        return o;
      }
      if (route->isolated && process_) return isolated(*route, rec, std::move(metadata));
      return in_process(*route, rec, std::move(metadata));
    } catch (...) {
      return raised(describe_failure(std::current_exception()));
    }
  }

 private:
  Outcome isolated(const ExtractorRoute& route, const models::HashedRecord& rec,
                   models::FileMetadata metadata) {
    extract_worker::WorkerReply reply;
    try {
      const std::int64_t secs = config_.extract_worker_timeout_secs;
      reply = process_->run(extract_worker::request_line(route.name, rec),
                            std::chrono::milliseconds(secs > 0 ? secs * 1000 : 0), cancelled_);
    } catch (const RuntimeError& e) {
      // The program is missing or cannot start: this thread extracts in-process from now on.
      logging::named_logger(kLogger).warning(
          std::string("extract: no worker process, extracting in-process: ") + e.what());
      process_.reset();
      return in_process(route, rec, std::move(metadata));
    }
    using Fate = extract_worker::WorkerReply::Fate;
    switch (reply.fate) {
      case Fate::STOPPED:
        return Outcome{Outcome::Kind::ABANDONED};
      case Fate::TIMED_OUT: {
        const ExtractionTimeout timeout(rec.path, config_.extract_worker_timeout_secs);
        logging::named_logger(kLogger).warning(std::string("extract: ") + timeout.what());
        return raised(FailureInfo{timeout.kind(), timeout.what(), false}, Outcome::Kind::TIMED_OUT);
      }
      case Fate::DIED:
        return crashed(route, rec, "the extraction process " + reply.death);
      case Fate::ANSWERED:
        break;
    }
    extract_worker::Answer answer;
    try {
      answer = extract_worker::parse_answer(reply.line);
    } catch (const ValueError& e) {
      process_->close();
      return crashed(route, rec,
                     std::string("the extraction process answered unreadably (") + e.what() + ")");
    }
    if (answer.raised) {
      // Memory may be left fragmented or a library half-initialised: start afresh.
      process_->close();
      return raised(*answer.raised);
    }
    return outcome_of(*answer.result, std::move(metadata));
  }

  Outcome crashed(const ExtractorRoute& route, const models::HashedRecord& rec,
                  const std::string& how) {
    const ExtractionError error(rec.path, route.name, how);
    logging::named_logger(kLogger).warning(std::string("extract: ") + error.what());
    return raised(FailureInfo{error.kind(), error.what(), false}, Outcome::Kind::CRASHED);
  }

  Outcome in_process(const ExtractorRoute& route, const models::HashedRecord& rec,
                     models::FileMetadata metadata) {
    const std::size_t index = static_cast<std::size_t>(&route - stage_.routes_.data());
    if (route.make) {
      if (!own_[index]) own_[index] = route.make();
      return outcome_of(own_[index]->extract(rec, &config_), std::move(metadata));
    }
    if (!route.extractor) {
      throw RuntimeError("no extractor '" + route.name + "' can run in this process");
    }
    std::lock_guard lock(*stage_.route_locks_[index]);
    return outcome_of(route.extractor->extract(rec, &config_), std::move(metadata));
  }

  const ExtractStage& stage_;
  const models::ScanConfig& config_;
  std::function<bool()> cancelled_;
  extractors::GenericExtractor generic_;
  std::vector<std::unique_ptr<extractors::BaseExtractor>> own_;
  std::optional<extract_worker::WorkerProcess> process_;
};

// One run of the stage: a feeder thread takes the input in order and queues each file twice, on
// `pending` for the writer (the calling thread) and, when it is to be extracted, on `work` for
// the extraction threads; the writer writes each file's outcome in input order. Every wait is
// on a queue or a file's outcome, and closing the queues is what ends each thread.
class ExtractStage::Run {
 public:
  Run(const ExtractStage& stage, RecordQueue<models::HashedRecord>& in,
      RecordQueue<models::ExtractedRecord>& out, const StageContext& ctx)
      : stage_(stage),
        in_(in),
        out_(out),
        ctx_(ctx),
        stop_(*ctx.stop),
        config_(*ctx.config),
        db_(*ctx.db),
        events_(*ctx.event_q),
        log_(logging::named_logger(kLogger)),
        threads_(threads_for_memory()),
        worker_(find_worker()),
        // Bounded, so the feeder stays only a few files ahead of the writer, with room for a
        // whole write group behind the one being written.
        pending_(threads_ * kInFlightPerThread + stage.write_group_),
        // Bounded through `pending_`.
        work_(0) {}

  void execute() {
    run_then_close(in_, out_, [&] {
      util::Thread feeder("extract-feed", [this](std::stop_token) { feed(); });
      std::vector<util::Thread> pool;
      for (std::size_t i = 0; i < threads_; ++i) {
        pool.emplace_back("extract-" + std::to_string(i + 1),
                          [this](std::stop_token) { extract_loop(); });
      }
      try {
        write_in_order();
      } catch (...) {
        finish(feeder, pool);
        throw;
      }
      finish(feeder, pool);
      if (feeder_failure_) std::rethrow_exception(feeder_failure_);
    });
  }

 private:
  bool ending() const { return quit_.is_set() || stop_.is_set(); }

  // The configured threads, fewer where memory is short (said in the log).
  std::size_t threads_for_memory() const {
    const std::optional<std::uint64_t> room = system::memory_room();
    const std::size_t threads = extraction_threads(config_.n_extract_workers, room);
    const auto configured =
        static_cast<std::size_t>(std::clamp<std::int64_t>(config_.n_extract_workers, 1, kMaxThreads));
    if (threads < configured && room) {
      log_.warning("extract: " + std::to_string(threads) + " extraction thread" +
                   (threads == 1 ? "" : "s") + " instead of " + std::to_string(configured) +
                   ": " + std::to_string(*room >> 20) + " MB of memory free for the scan");
    }
    return threads;
  }

  std::optional<std::filesystem::path> find_worker() const {
    std::optional<std::filesystem::path> worker;
    if (!stage_.worker_.empty()) {
      worker = stage_.worker_;
    } else {
      worker = preview::find_worker_executable();
    }
    bool any_isolated = false;
    for (const ExtractorRoute& route : stage_.routes_)
      any_isolated = any_isolated || route.isolated;
    if (any_isolated && !worker) {
      log_.warning("extract: the worker program " + std::string(preview::kWorkerExecutableName) +
                   " was not found; every file is extracted in the scan's own process");
    }
    return worker;
  }

  // Ends the run's threads: the writer is done, so nothing more is taken from the input.
  void finish(util::Thread& feeder, std::vector<util::Thread>& pool) {
    quit_.set();
    in_.close();
    pending_.close();
    work_.close();
    feeder.join();
    for (auto& t : pool) t.join();
  }

  // The feeder thread: each input file as a job, in order; a file whose outcome is known when it
  // is taken (a link out of the tree, unchanged, too large) is finished at once, any other goes
  // to the extraction threads too.
  void feed() {
    try {
      while (!ending()) {
        if (!wait_while_paused(ctx_.pause, stop_)) break;
        std::optional<models::HashedRecord> item = in_.get();
        if (!item || stop_.is_set()) break;
        auto job = std::make_shared<Job>(std::move(*item));
        const bool extract = !finish_known(*job);
        if (!pending_.put(job)) break;
        if (extract) work_.put(std::move(job));
      }
    } catch (...) {
      feeder_failure_ = std::current_exception();
    }
    pending_.close();
    work_.close();
  }

  // Finishes a job whose outcome needs no extraction; false for one to extract.
  bool finish_known(Job& job) const {
    const models::HashedRecord& rec = job.rec;
    if (rec.link_outside_root) {
      job.finish(Outcome{Outcome::Kind::OUTSIDE_LINK});
    } else if (rec.incremental_skip && !config_.force_reextract) {
      job.finish(Outcome{});
    } else if (rec.size_bytes > config_.extract_skip_threshold_bytes) {
      job.finish(Outcome{Outcome::Kind::SIZE_SKIP});
    } else {
      return false;
    }
    return true;
  }

  // One extraction thread: takes jobs until `work_` ends; once the stage is ending, what is left
  // is abandoned unread.
  void extract_loop() {
    Lane lane(stage_, config_, worker_, [this] { return ending(); });
    while (std::optional<std::shared_ptr<Job>> job = work_.get()) {
      const models::HashedRecord& rec = (*job)->rec;
      Outcome outcome;
      if (ending()) {
        outcome.kind = Outcome::Kind::ABANDONED;
      } else {
        Reading reading(ctx_.activity, stage_.reader_for(rec));
        outcome = lane.extract(rec);
        prepare_writes(rec, outcome);
      }
      (*job)->finish(std::move(outcome));
    }
  }

  // Counts a file as being read while it lives.
  class Reading {
   public:
    Reading(ScanActivity* activity, std::string_view reader)
        : activity_(activity), reader_(reader) {
      if (activity_) activity_->reading_started(reader_);
    }
    ~Reading() {
      if (activity_) activity_->reading_ended(reader_);
    }
    Reading(const Reading&) = delete;
    Reading& operator=(const Reading&) = delete;

   private:
    ScanActivity* activity_;
    std::string_view reader_;
  };

  // The writer: each file's outcome in input order; extracted files that are ready behind one
  // join its write.
  void write_in_order() {
    std::shared_ptr<Job> next;  // taken while gathering a group, written next
    std::vector<std::shared_ptr<Job>> group;
    while (true) {
      std::shared_ptr<Job> job = std::move(next);
      if (!job) {
        std::optional<std::shared_ptr<Job>> item = pending_.get();
        if (!item) return;
        job = std::move(*item);
      }
      if (stop_.is_set() || !wait_while_paused(ctx_.pause, stop_)) return;
      Outcome& outcome = job->wait();
      if (outcome.kind != Outcome::Kind::EXTRACTED) {
        if (!write(job->rec, outcome)) return;
        continue;
      }
      group.assign(1, std::move(job));
      // The lock is taken before the group is gathered: the files that get ready while the
      // writer waits for it join this write, so a busy catalog is written in fewer, larger trips.
      db_.with([&](db::Connection& c) {
        next = gather(group);
        recs_.clear();
        outcomes_.clear();
        for (const auto& j : group) {
          recs_.push_back(&j->rec);
          outcomes_.push_back(&j->outcome);
        }
        store_extracted(c, recs_, outcomes_);
      });
      if (!hand_on_extracted(recs_, outcomes_)) return;
    }
  }

  // Adds the extracted files that are ready behind `group`'s first, none waited for, up to a
  // write group. Answers the file taken that does not join (to be written next), if any.
  std::shared_ptr<Job> gather(std::vector<std::shared_ptr<Job>>& group) {
    while (group.size() < stage_.write_group_ && !stop_.is_set() &&
           !(ctx_.pause && ctx_.pause->is_set())) {
      std::optional<std::shared_ptr<Job>> item = pending_.try_get();
      if (!item) break;
      std::shared_ptr<Job>& more = *item;
      if (!more->ready() || more->outcome.kind != Outcome::Kind::EXTRACTED) return std::move(more);
      group.push_back(std::move(more));
    }
    return nullptr;
  }

  bool pass_on(const models::HashedRecord& rec) {
    return out_.put(models::ExtractedRecord::from_hashed(rec, util::epoch_now()));
  }

  // A failure that belongs to one file: recorded on it (never its metadata), the scan goes on.
  // A failure of the extractor itself (not of reading the file) is remembered with the extractor
  // version, so the file is not tried again until it changes or a forced re-extraction.
  void record_failure(const models::HashedRecord& rec, const std::string& status,
                      const std::string& error_type, const std::string& log_message,
                      const std::string& status_message, bool extractor_fault) {
    try {
      db_.with([&](db::Connection& c) {
        db::log_file_error(c, rec.file_id, rec.scan_id, Stage::kExtract, error_type, log_message);
        stage_queries::set_extract_failure(
            c, rec.file_id, status, status_message,
            extractor_fault ? std::optional<std::string>(extractors::kExtractorsVersion)
                            : std::nullopt);
      });
      db_.commit_grouped();
    } catch (const std::exception& e) {
      // The file simply keeps its earlier status.
      log_.warning("extract: could not record the failure of " + rec.path + ": " + e.what());
    }
  }

  // A failure that says nothing about the file (a time-out on a busy machine, a worker process
  // that did not start or died): the next scans try the file again, up to
  // kMaxTransientExtractAttempts attempts in all, after which it is kept failed as above.
  void record_transient_failure(const models::HashedRecord& rec, const std::string& status,
                                const FailureInfo& failure) {
    try {
      db_.with([&](db::Connection& c) {
        db::log_file_error(c, rec.file_id, rec.scan_id, Stage::kExtract, failure.kind,
                           failure.message);
        stage_queries::set_transient_extract_failure(c, rec.file_id, status, failure.message,
                                                     extractors::kExtractorsVersion,
                                                     kMaxTransientExtractAttempts);
      });
      db_.commit_grouped();
    } catch (const std::exception& e) {
      // The file simply keeps its earlier status.
      log_.warning("extract: could not record the failure of " + rec.path + ": " + e.what());
    }
  }

  // Writes extracted files (each its metadata, status and full-text row, in one transaction),
  // then passes them on with their events; false when the stage is to end. The full-text rows go
  // in just before the commit that takes them, so no later statement of the transaction makes
  // the index write them out early.
  bool write_extracted(const std::vector<const models::HashedRecord*>& recs,
                       const std::vector<Outcome*>& outcomes) {
    db_.with([&](db::Connection& c) { store_extracted(c, recs, outcomes); });
    return hand_on_extracted(recs, outcomes);
  }

  // The catalog part of write_extracted, with the grouped commit; the caller holds the lock.
  void store_extracted(db::Connection& c, const std::vector<const models::HashedRecord*>& recs,
                       const std::vector<Outcome*>& outcomes) {
    {
      std::vector<std::int64_t> ids;
      std::vector<db::FileMetadataRow*> rows;
      ids.reserve(recs.size());
      rows.reserve(recs.size());
      for (std::size_t i = 0; i < recs.size(); ++i) {
        rows.push_back(&outcomes[i]->metadata_row);
        ids.push_back(recs[i]->file_id);
      }
      db::write_file_metadata_rows(c, rows);
      for (Outcome* o : outcomes) o->extracted_text = take_extracted_text(o->metadata_row);
      db::update_files_extracted_status(c, ids);
      for (std::size_t i = 0; i < recs.size(); ++i) record_scan_preview(c, *recs[i], *outcomes[i]);
      for (std::size_t i = 0; i < recs.size(); ++i) {
        const models::HashedRecord& rec = *recs[i];
        const Outcome& o = *outcomes[i];
        auto size = [](const std::optional<std::string>& v) { return v ? v->size() : 0; };
        const std::size_t bytes = rec.filename.size() + size(o.extracted_text) + size(o.title) +
                                  size(o.author) + size(o.insight_text) + size(o.gps_location);
        db_.defer_keyed(rec.file_id, bytes,
                        [id = rec.file_id](db::Connection& conn) { db::index_file_text(conn, id); });
      }
    }
    db_.commit_grouped();
  }

  // The files written by store_extracted, passed on with their events once the lock is let go
  // (passing on may wait for room); false when the stage is to end.
  bool hand_on_extracted(const std::vector<const models::HashedRecord*>& recs,
                         const std::vector<Outcome*>& outcomes) {
    for (std::size_t i = 0; i < recs.size(); ++i) {
      const models::HashedRecord& rec = *recs[i];
      const Outcome& o = *outcomes[i];
      if (!o.text.empty() && log_.enabled_for(logging::Level::INFO)) {
        log_.info("extract: skipped " + rec.path + ": " + o.text);
      }
      if (!pass_on(rec)) return false;
      auto ev =
          models::ScanEvent::make(models::EventType::FILE_EXTRACTED, rec.scan_id, rec.drive_id);
      ev.file_id = rec.file_id;
      ev.filename = rec.filename;
      ev.insight_text = o.insight_text;
      ev.insight_source = o.insight_source;
      emit_event(events_, std::move(ev), config_);
    }
    return true;
  }

  // Writes what one file's extraction came to; false when the stage is to end.
  bool write(const models::HashedRecord& rec, Outcome& o) {
    using Kind = Outcome::Kind;
    switch (o.kind) {
      case Kind::ABANDONED:
        return false;
      case Kind::PASS_ON:
        return pass_on(rec);
      case Kind::OUTSIDE_LINK:
        // Searchable by its name alone; digests, metadata and text an older build took from the
        // target are dropped.
        db_.with([&](db::Connection& c) {
          stage_queries::clear_file_digests(c, rec.file_id);
          db::write_file_metadata(c, db::prepare_file_metadata(rec.file_id, {}), false);
          db::index_file_text(c, rec.file_id);
          stage_queries::set_file_error(c, rec.file_id, FileStatus::kSkipped, Stage::kExtract,
                                        kOutsideLinkMessage);
        });
        db_.commit_grouped();
        return pass_on(rec);
      case Kind::SIZE_SKIP:
        db_.with([&](db::Connection& c) {
          stage_queries::set_file_status(c, rec.file_id, FileStatus::kSkipped);
        });
        db_.commit_grouped();
        return pass_on(rec);
      case Kind::UNSUPPORTED:
        try {
          db_.with([&](db::Connection& c) {
            stage_queries::set_file_unsupported(c, rec.file_id, Stage::kExtract,
                                                kUnsupportedMessage);
          });
          db_.commit_grouped();
        } catch (const std::exception& e) {
          // Left as it was; the next scan tries again.
          log_.warning("extract: could not mark " + rec.path + " unsupported: " + e.what());
        }
        return pass_on(rec);
      case Kind::FAILED:
        record_failure(rec, FileStatus::kIoError, kOsErrorKind,
                       o.text.empty() ? "extraction failed" : o.text, o.text, true);
        return pass_on(rec);
      case Kind::RAISED:
        // An input/output failure is the file's (a drive that went away mid-read): tried again.
        record_failure(rec, o.failure.io ? FileStatus::kIoError : FileStatus::kError,
                       o.failure.kind, o.failure.message, o.failure.message, !o.failure.io);
        return pass_on(rec);
      case Kind::TIMED_OUT:
        record_transient_failure(rec, FileStatus::kTimeout, o.failure);
        return pass_on(rec);
      case Kind::CRASHED:
        record_transient_failure(rec, FileStatus::kError, o.failure);
        return pass_on(rec);
      case Kind::EXTRACTED:
        break;
    }
    return write_extracted({&rec}, {&o});
  }

  const ExtractStage& stage_;
  RecordQueue<models::HashedRecord>& in_;
  RecordQueue<models::ExtractedRecord>& out_;
  const StageContext& ctx_;
  const util::Signal& stop_;
  const models::ScanConfig& config_;
  LockedDb& db_;
  EventQueue& events_;
  const logging::Logger log_;
  const std::size_t threads_;
  const std::optional<std::filesystem::path> worker_;
  // Files in input order, each with its outcome to come.
  JobQueue pending_;
  // The files the extraction threads take, in the same order.
  JobQueue work_;
  // Set once the writer is done: the extraction threads abandon what is left.
  util::Signal quit_;
  std::exception_ptr feeder_failure_;
  std::vector<const models::HashedRecord*> recs_;
  std::vector<Outcome*> outcomes_;
};

void ExtractStage::run(RecordQueue<models::HashedRecord>& in,
                       RecordQueue<models::ExtractedRecord>& out, const StageContext& ctx) {
  Run(*this, in, out, ctx).execute();
}

std::string_view ExtractStage::reader_for(const models::HashedRecord& rec) const {
  const ExtractorRoute* route = route_for(rec.handler, rec.mime_type);
  if (!route || (!route->extractor && !route->isolated)) return {};
  return route->name;
}

}  // namespace lumatrove::pipeline
