/*
 * Runs preview jobs over the catalog and records them in two tables: preview_jobs holds a row of
 * counters for each run, preview_state the state of each file. start() first settles what ended
 * processes left behind, refuses to run beside a live job, inserts the job row and calls run_job
 * on a worker thread or on the caller's. run_job lists the file ids, marks them queued for most
 * operations, reads their rows in batches and passes each to a step function, saving the counters
 * after each file. Rows still in flight then return to their earlier state before the final status
 * is written.
 */
#include "lumatrove/preview/job.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/engine.h"
#include "lumatrove/preview/engines.h"
#include "lumatrove/preview/location_repair.h"
#include "lumatrove/preview/pdf_page_engine.h"
#include "lumatrove/preview/preview_dir.h"
#include "lumatrove/preview/raster_engine.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/preview/repair.h"
#include "lumatrove/preview/svg_engine.h"
#include "lumatrove/preview/video_frame_engine.h"
#include "lumatrove/preview/waveform_engine.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/time.h"

namespace lumatrove::preview {
namespace {

const logging::Logger& job_logger() {
  static const logging::Logger logger = logging::named_logger("lumatrove.preview.job");
  return logger;
}

// Must name the same states as kInFlightStates, which mark_preview_inflight checks against. A
// state accepted there but absent here would not be restored after a job.
constexpr const char* kInFlightSql = "('queued', 'generating')";

// Without this column there is nowhere to keep the state a file had before a job, so marking and
// recovery both return 0 and leave preview_state alone.
bool has_prior_state_column(db::Connection& conn) {
  const Json n = conn.scalar(
      "SELECT COUNT(*) FROM pragma_table_info('preview_state') WHERE name = 'prior_state'");
  return n.is_number_integer() && n.get<std::int64_t>() > 0;
}

// A missing, null or text value counts as 0, and a float loses its fraction, so 2.9 gives 2. Use
// optional_whole where null must stay distinct from 0.
std::int64_t whole(const Row& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end()) return 0;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  return 0;
}

std::optional<std::int64_t> optional_whole(const Row& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return whole(row, name);
}

std::optional<std::string> optional_text(const Row& row, const char* name) {
  const auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Json member_or_null(const Row& row, const char* name) {
  const auto it = row.find(name);
  return it == row.end() ? Json(nullptr) : *it;
}

Json optional_json(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}
Json optional_json(const std::optional<std::int64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The last argument makes a parse error return a discarded value instead of throwing. One item
// that is not a string voids the whole list: ["a", 3] gives an empty list, not ["a"].
std::vector<std::string> parse_formats(const Json& stored) {
  if (!stored.is_string()) return {};
  const Json parsed = Json::parse(stored.get<std::string>(), nullptr, false);
  if (!parsed.is_array()) return {};
  std::vector<std::string> out;
  for (const Json& item : parsed) {
    if (!item.is_string()) return {};
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads a job row leniently, so an odd row still gives a progress object. An operation name that
// valid_operation does not know serves as its own label.
JobProgress progress_from_row(const Row& row) {
  JobProgress p;
  p.job_id = optional_whole(row, "id");
  p.operation = optional_text(row, "operation");
  if (p.operation) {
    const auto op = valid_operation(*p.operation);
    p.operation_label = op ? std::string(operation_label(*op)) : *p.operation;
  }
  p.repository_id = optional_whole(row, "repository_id");
  p.formats = parse_formats(member_or_null(row, "formats_json"));
  p.status = optional_text(row, "status").value_or("idle");
  p.total_estimated = whole(row, "total_estimated");
  p.processed = whole(row, "processed");
  p.succeeded = whole(row, "succeeded");
  p.skipped = whole(row, "skipped");
  p.failed = whole(row, "failed");
  p.offline = whole(row, "offline");
  p.started_at = optional_text(row, "started_at");
  p.completed_at = optional_text(row, "completed_at");
  p.last_error = optional_text(row, "last_error");
  return p;
}

// True when some running job belongs to a process that has ended.
bool has_stale_job(db::Connection& conn) {
  bool stale = false;
  conn.for_each("SELECT process_token FROM preview_jobs WHERE status = 'running'", {},
                [&](const Row& row) {
                  const auto token = optional_text(row, "process_token");
                  // A running row without a token cannot be tied to a live process, so it counts
                  // as stale too. recover_stale_jobs applies the same test.
                  if (!token || !token_is_live(*token)) stale = true;
                });
  return stale;
}

// Totals of one run, kept in memory and copied to the job row by write_counters. A step adds one
// to `processed` when it begins and one to an outcome when it ends, so `processed` is ahead of the
// outcomes only after a step that threw.
struct Counters {
  std::int64_t processed = 0;
  std::int64_t succeeded = 0;
  std::int64_t skipped = 0;
  std::int64_t failed = 0;
  std::int64_t offline = 0;
};

// Writes the totals as they stand rather than adding to the row, so repeating a write does no
// harm. COALESCE keeps the stored completed_at and last_error when null is passed, as the writes
// during a run do. The commit also closes whatever the step left open on this connection.
void write_counters(db::Connection& conn, std::int64_t job_id, const Counters& c,
                    std::string_view status, bool final_write,
                    const std::optional<std::string>& last_error) {
  conn.execute(
      "UPDATE preview_jobs SET processed = ?, succeeded = ?, skipped = ?, failed = ?, "
      "offline = ?, status = ?, completed_at = COALESCE(?, completed_at), "
      "last_error = COALESCE(?, last_error) WHERE id = ?",
      {c.processed, c.succeeded, c.skipped, c.failed, c.offline, std::string(status),
       final_write ? Json(util::utc_iso_now()) : Json(nullptr), optional_json(last_error), job_id});
  conn.commit();
}

// The two repairs work on files whose preview state may be settled, so their lists are not marked
// queued. The other operations mark the whole list before the first file.
bool queues_its_worklist(Operation operation) {
  return operation != Operation::repair_locations && operation != Operation::repair_orientation;
}

// Stops the candidate stream once the limit is reached.
struct WorklistFull {};

// The actionable file ids in ascending order, at most `limit` of them. Only ids are kept: the
// rows are read again, a batch at a time, when the files are processed.
std::vector<std::int64_t> take_worklist(db::Connection& conn, Operation operation,
                                        std::optional<std::int64_t> repository_id,
                                        const FormatKeys& formats,
                                        std::optional<std::int64_t> limit) {
  std::vector<std::int64_t> ids;
  // The limit is tested below only after an id has been added, so without this return a limit of 0
  // would still take one file.
  if (limit && *limit <= 0) return ids;
  try {
    iter_actionable(conn, operation, repository_id, formats, true,
                    [&](const Row& row, const PreviewRecord&) {
                      ids.push_back(whole(row, "file_id"));
                      if (limit && static_cast<std::int64_t>(ids.size()) >= *limit) {
                        // The callback returns nothing, so an exception is how it ends the stream
                        // early. With a limit of 3 it is thrown right after the third id is
                        // stored.
                        throw WorklistFull{};
                      }
                    });
  } catch (const WorklistFull&) {
    return ids;  // the limit is reached: the list is complete
  }
  return ids;
}

// The candidate rows of `ids`, by id.
std::map<std::int64_t, Row> fetch_rows(db::Connection& conn, const std::int64_t* ids,
                                       std::size_t n) {
  // run_job passes at most kPreviewIdBatch ids, which bounds the number of placeholders in the
  // statement. The result is keyed by id because an IN list promises no row order; an id that has
  // left the catalog is simply absent.
  db::Params params(ids, ids + n);
  const std::string sql =
      "SELECT " + std::string(kPreviewRowColumns) +
      ", f.extension AS extension, f.drive_id AS drive_id, f.size_bytes AS size_bytes, "
      "f.modified_at AS modified_at, f.inode AS inode, f.blake3 AS blake3, "
      "m.exif_orientation AS exif_orientation, m.photo_width AS photo_width, "
      "m.photo_height AS photo_height " +
      std::string(kPreviewRowFrom) + " WHERE f.id IN (" + db::placeholders(n) + ")";
  std::map<std::int64_t, Row> rows;
  for (Row& row : conn.query(sql, params)) {
    const std::int64_t id = whole(row, "file_id");
    rows.emplace(id, std::move(row));
  }
  return rows;
}

GenerationResult generate_for_format(const PreviewCapability& format, const fs::path& source,
                                     std::int64_t file_id, const fs::path& preview_dir,
                                     const PdfEngineOptions& pdf_engine) {
  EngineRequest request{source, file_id, preview_dir};
  request.raster.plugin = format.plugin;
  request.pdf = pdf_engine;
  return generate_with_engine(format.engine, request);
}

// One file of generate_missing, retry_failed, refresh_formats or rebuild_outdated.
void preview_step(db::Connection& conn, const Row& row, std::int64_t job_id,
                  const fs::path& preview_dir, const PdfEngineOptions& pdf_engine, Counters& c) {
  ++c.processed;
  const std::int64_t file_id = whole(row, "file_id");
  const std::string path = optional_text(row, "path").value_or("");
  // This comes before the format lookup, so an unreachable file counts as offline even if no
  // engine handles its type, and its retry count is not bumped here.
  if (!source_file_exists(path)) {
    ++c.offline;
    StateFields fields;
    fields.job_id = job_id;
    record_preview_state(conn, file_id, "offline", fields);
    return;
  }
  const auto mime = optional_text(row, "mime_type");
  const PreviewCapability* format =
      capability_for(mime ? std::optional<std::string_view>(*mime) : std::nullopt, path);
  if (!format) {
    ++c.skipped;  // the queued mark is restored when the job ends
    return;
  }
  // Committed before the engine starts, so other connections can see which file is in work and no
  // write transaction stays open during a slow render.
  mark_preview_inflight(conn, {file_id}, "generating", job_id, true);
  const GenerationResult result = generate_for_format(*format, path, file_id, preview_dir, pdf_engine);
  StateFields fields;
  fields.job_id = job_id;
  fields.engine = format->engine;
  // A failed preview is a normal result, not an exception: it is recorded with its category and
  // the job goes on to the next file.
  if (!result.ok) {
    ++c.failed;
    fields.error_category = result.error_category.value_or(kCategoryUnknown);
    fields.error_message = concise(result.error_message);
    fields.bump_retry = true;
    record_preview_state(conn, file_id, "failed", fields);
    return;
  }
  // The path is stored before the state turns to available, so this step never records a file as
  // available without having set its thumbnail.
  db::update_file_metadata_columns(conn, file_id, Json{{"thumbnail_path", *result.output_path}},
                                   false);
  fields.engine_version = format->engine_version;
  fields.output_type = format->output_type;
  record_preview_state(conn, file_id, "available", fields);
  ++c.succeeded;
}

// Copies the row into the form repair_one takes and sorts its outcome into the counters. Files
// that needed no work and files that cannot be read or handled both count as skipped, so only a
// failed repair raises `failed`.
void orientation_step(db::Connection& conn, const Row& row, std::int64_t job_id,
                      const fs::path& preview_dir, Counters& c) {
  ++c.processed;
  RepairSubject subject;
  subject.file_id = whole(row, "file_id");
  subject.path = optional_text(row, "path").value_or("");
  subject.mime_type = optional_text(row, "mime_type");
  subject.exif_orientation = member_or_null(row, "exif_orientation");
  subject.photo_width = member_or_null(row, "photo_width");
  subject.photo_height = member_or_null(row, "photo_height");
  switch (repair_one(conn, subject, preview_dir, job_id, true).outcome) {
    case RepairOutcome::regenerated:
      ++c.succeeded;
      break;
    case RepairOutcome::offline:
      ++c.offline;
      break;
    case RepairOutcome::failed:
      ++c.failed;
      break;
    case RepairOutcome::already_current:
    case RepairOutcome::stamped_current:
    case RepairOutcome::unreadable:
    case RepairOutcome::unsupported:
      ++c.skipped;
      break;
  }
}

// Only a file confirmed online counts as a success. Every other outcome is a skip, so a location
// repair leaves the failed and offline counters at 0.
void location_step(db::Connection& conn, const Row& row, Counters& c) {
  ++c.processed;
  if (location_repair::repair_record(conn, row) ==
      location_repair::RepairOutcome::confirmed_online) {
    ++c.succeeded;
  } else {
    ++c.skipped;
  }
}

}  // namespace

// Absent values are written as null, so the object has the same keys for every job, also before
// the first one has run.
Json JobProgress::to_payload() const {
  Json out = Json::object();
  out["job_id"] = optional_json(job_id);
  out["operation"] = optional_json(operation);
  out["operation_label"] = optional_json(operation_label);
  out["repository_id"] = optional_json(repository_id);
  out["formats"] = formats;
  out["status"] = status;
  out["total_estimated"] = total_estimated;
  out["processed"] = processed;
  out["succeeded"] = succeeded;
  out["skipped"] = skipped;
  out["failed"] = failed;
  out["offline"] = offline;
  out["started_at"] = optional_json(started_at);
  out["completed_at"] = optional_json(completed_at);
  out["last_error"] = optional_json(last_error);
  out["running"] = running();
  out["stages_not_run"] = std::vector<std::string>(kStagesNotRun.begin(), kStagesNotRun.end());
  out["summary"] = summary();
  return out;
}

// For a complete job with 12 processed, 9 succeeded, 2 offline and 1 failed this gives "Finished:
// 12 processed, 9 succeeded, 2 skipped because the original drive is offline, 1 preview could not
// be generated." Parts with a zero count are left out, and a status not named here also reads as
// "Finished".
std::string JobProgress::summary() const {
  if (status == "idle") return "No enrichment job has run yet.";
  if (status == "running") {
    return "Processed " + util::thousands(processed) + " of " + util::thousands(total_estimated) +
           ".";
  }
  std::string head = "Finished";
  if (status == "cancelled") head = "Cancelled";
  if (status == "interrupted") head = "Interrupted";
  if (status == "error") head = "Stopped";
  std::string line = head + ": " + util::thousands(processed) + " processed, " +
                     util::thousands(succeeded) + " succeeded";
  if (skipped > 0) line += ", " + util::thousands(skipped) + " skipped";
  if (offline > 0) {
    line += ", " + util::thousands(offline) + " skipped because the original drive is offline";
  }
  if (failed > 0) {
    line += ", " + util::thousands(failed) + (failed == 1 ? " preview" : " previews") +
            " could not be generated";
  }
  return line + ".";
}

// Puts files into an in-flight state while remembering the settled one. A file that is available
// goes to queued and then generating with prior_state "available" throughout, and recovery puts
// that back. The result is the number of ids passed in, not of rows changed; an unknown state
// throws before anything is written.
std::int64_t mark_preview_inflight(db::Connection& conn, const std::vector<std::int64_t>& file_ids,
                                   std::string_view state, std::optional<std::int64_t> job_id,
                                   bool commit) {
  if (std::find(kInFlightStates.begin(), kInFlightStates.end(), state) == kInFlightStates.end()) {
    throw ValueError("not an in-flight state: " + util::py_repr(state));
  }
  if (file_ids.empty() || !has_prior_state_column(conn)) return 0;
  const Json job = optional_json(job_id);
  for (std::size_t start = 0; start < file_ids.size(); start += kPreviewIdBatch) {
    const std::size_t n = std::min(kPreviewIdBatch, file_ids.size() - start);
    const std::string in = "(" + db::placeholders(n) + ")";
    // Both statements bind the same list, so their placeholders must keep this order: state, job,
    // then the ids. In the UPDATE the CASE still sees the old state, because SQLite evaluates the
    // right-hand sides before it assigns.
    db::Params params{std::string(state), job};
    params.insert(params.end(), file_ids.begin() + start, file_ids.begin() + start + n);
    // An in-flight row keeps the settled state it had before the earlier mark.
    conn.execute(
        std::string("UPDATE preview_state SET prior_state = CASE WHEN state IN ") + kInFlightSql +
            " THEN prior_state ELSE state END, state = ?, job_id = ? WHERE file_id IN " + in,
        params);
    // Covers files that have no state row yet; OR IGNORE passes over those the UPDATE has handled.
    // Selecting from files drops ids that have left the catalog. prior_state is not set, which
    // tells recovery that there was no row before.
    conn.execute(
        "INSERT OR IGNORE INTO preview_state (file_id, state, retry_count, job_id) "
        "SELECT id, ?, 0, ? FROM files WHERE id IN " +
            in,
        params);
    // Committing batch by batch keeps each write transaction short on a long list.
    if (commit) conn.commit();
  }
  return static_cast<std::int64_t>(file_ids.size());
}

// Undoes in-flight marks: a row with a remembered state gets it back, and a row that exists only
// because of the mark is deleted. Returns how many rows were restored or deleted.
std::int64_t recover_stale_preview_states(db::Connection& conn,
                                          std::optional<std::int64_t> job_id) {
  if (!has_prior_state_column(conn)) return 0;
  std::string scope;
  db::Params params;
  // With a job id only that job's rows are touched, even while it is still marked running, which
  // run_job relies on. Without one the rows of running jobs are spared. The separate IS NULL test
  // is needed there because NULL NOT IN a non-empty list is not true in SQL.
  if (job_id) {
    scope = " AND job_id = ?";
    params.emplace_back(*job_id);
  } else {
    // Rows of a job that still runs (in this process or another) are that job's to restore.
    scope =
        " AND (job_id IS NULL OR job_id NOT IN "
        "(SELECT id FROM preview_jobs WHERE status = 'running'))";
  }
  const std::string in_flight = std::string(" WHERE state IN ") + kInFlightSql;
  std::int64_t n = conn.execute("UPDATE preview_state SET state = prior_state, prior_state = NULL" +
                                    in_flight + " AND prior_state IS NOT NULL" + scope,
                                params);
  // Rows restored just above are no longer in flight, so this cannot delete them.
  n += conn.execute("DELETE FROM preview_state" + in_flight + " AND prior_state IS NULL" + scope,
                    params);
  conn.commit();
  return n;
}

// Closes the running rows of ended processes and returns how many it found. A completion time or
// error already stored is kept.
std::int64_t recover_stale_jobs(db::Connection& conn) {
  std::vector<std::int64_t> stale;
  for (const Row& row :
       conn.query("SELECT id, process_token FROM preview_jobs WHERE status = 'running' "
                  "ORDER BY id")) {
    const auto token = optional_text(row, "process_token");
    if (!token || !token_is_live(*token)) stale.push_back(whole(row, "id"));
  }
  // The status is tested again inside the UPDATE, since another process may have settled the same
  // row after the query.
  for (const std::int64_t id : stale) {
    conn.execute(
        "UPDATE preview_jobs SET status = 'interrupted', completed_at = COALESCE(completed_at, "
        "?), last_error = COALESCE(last_error, ?) WHERE id = ? AND status = 'running'",
        {util::utc_iso_now(), kInterruptedJobMessage, id});
    recover_stale_preview_states(conn, id);  // commits the mark with the rows
  }
  return static_cast<std::int64_t>(stale.size());
}

// Returns the job with the highest id, or nothing when none was ever started. Stale jobs are
// settled first, so a crashed run shows as interrupted rather than running forever.
std::optional<JobProgress> latest_job(db::Connection& conn) {
  // Polls come about once a second: they write only when an ended process left a running row.
  if (has_stale_job(conn)) {
    try {
      recover_stale_jobs(conn);
      // The call without an id picks up marks that belong to no job or to one that is no longer
      // running.
      recover_stale_preview_states(conn);
    } catch (const db::SqliteError&) {
      util::log_swallowed_failure(job_logger(), "stale preview job recovery",
                                  "read the rows as they are", logging::Level::DEBUG);
      conn.rollback();
    }
  }
  const auto row = conn.query_one("SELECT * FROM preview_jobs ORDER BY id DESC LIMIT 1");
  if (!row) return std::nullopt;
  return progress_from_row(*row);
}

// Newest failures first. A negative limit becomes 0, because SQLite reads a negative LIMIT as no
// limit at all. The left join keeps failures whose file row is gone; their path and type are then
// null.
Json recent_failures(db::Connection& conn, std::int64_t limit) {
  Json out = Json::array();
  const auto rows = conn.query(
      "SELECT ps.file_id AS file_id, ps.job_id AS job_id, ps.engine AS engine, "
      "ps.error_category AS error_category, ps.error_message AS error_message, "
      "ps.attempted_at AS attempted_at, ps.retry_count AS retry_count, f.mime_type AS mime_type, "
      "f.path AS path FROM preview_state ps LEFT JOIN files f ON f.id = ps.file_id "
      "WHERE ps.state = 'failed' ORDER BY ps.attempted_at DESC, ps.file_id DESC LIMIT ?",
      {std::max<std::int64_t>(limit, 0)});
  for (const Row& row : rows) {
    const auto mime = optional_text(row, "mime_type");
    const auto path = optional_text(row, "path");
    const PreviewCapability* format =
        capability_for(mime ? std::optional<std::string_view>(*mime) : std::nullopt,
                       path ? std::optional<std::string_view>(*path) : std::nullopt);
    Json item = Json::object();
    item["file_id"] = member_or_null(row, "file_id");
    item["operation"] = nullptr;
    item["job_id"] = member_or_null(row, "job_id");
    item["format"] = format ? Json(format->label) : Json(nullptr);
    item["engine"] = member_or_null(row, "engine");
    item["error_category"] = member_or_null(row, "error_category");
    item["message"] = member_or_null(row, "error_message");
    item["attempted_at"] = member_or_null(row, "attempted_at");
    item["retry_count"] = whole(row, "retry_count");
    out.push_back(std::move(item));
  }
  return out;
}

// A connection for one use: the caller's, the factory's, or one the manager opens and closes.
class PreviewJobManager::ConnectionLease {
 public:
  // The order is a connection from the caller, then the factory, then a new one with its schema
  // applied. In the last case conn_ points into owned_, so a lease must stay where it was built;
  // run_job therefore emplaces it.
  ConnectionLease(db::Connection* given, const ConnectionFactory& factory,
                  const fs::path& db_path) {
    if (given) {
      conn_ = given;
    } else if (factory) {
      conn_ = &factory();
    } else {
      owned_.emplace(db::open_db(db_path));
      db::apply_schema(*owned_);
      conn_ = &*owned_;
    }
  }
  db::Connection& get() { return *conn_; }

 private:
  std::optional<db::Connection> owned_;
  db::Connection* conn_ = nullptr;
};

PreviewJobManager::PreviewJobManager(fs::path db_path, std::optional<fs::path> preview_dir,
                                     ConnectionFactory factory, PreviewJobHooks hooks)
    : db_path_(std::move(db_path)),
      preview_dir_(std::move(preview_dir)),
      factory_(std::move(factory)),
      hooks_(std::move(hooks)) {}

// The worker uses this object, so the members may not go away before it ends. It stops at its next
// check between files, which means destruction can wait for the file in hand.
PreviewJobManager::~PreviewJobManager() {
  cancel();
  if (worker_.joinable()) worker_.join();
}

fs::path PreviewJobManager::db_path() const {
  // A lock apart from lock_, because a synchronous run holds lock_ until it ends and the path must
  // stay readable meanwhile.
  std::lock_guard guard(path_lock_);
  return db_path_;
}

// Affects later jobs only: a running one works from the copy in its JobRequest. The locks are
// taken in the same order as in start(); the reverse order could deadlock.
void PreviewJobManager::retarget(const fs::path& db_path) {
  std::lock_guard guard(lock_);
  std::lock_guard path_guard(path_lock_);
  db_path_ = db_path;
}

fs::path PreviewJobManager::preview_dir() const {
  std::lock_guard guard(path_lock_);
  return preview_dir_ ? *preview_dir_ : catalog_preview_dir(db_path_);
}

JobProgress PreviewJobManager::status(db::Connection* conn) {
  ConnectionLease lease(conn, factory_, db_path());
  return latest_job(lease.get()).value_or(JobProgress{});
}

// Returns whether a worker thread was running, which a synchronous run does not count as. Called
// during such a run, it comes back only when the run has ended and released lock_.
bool PreviewJobManager::cancel() {
  // Set before the lock, so a synchronous run (which holds it) sees the request between files;
  // set again under it, so a start that was clearing the event meanwhile is cancelled too.
  cancel_requested_ = true;
  std::lock_guard guard(lock_);
  const bool alive = worker_running_.load();
  cancel_requested_ = true;
  return alive;
}

bool PreviewJobManager::worker_alive() const {
  return worker_running_.load();
}

std::optional<std::int64_t> PreviewJobManager::current_job_id() const {
  std::lock_guard guard(path_lock_);
  return job_id_;
}

// Call with lock_ held. The flag drops near the end of the thread's function, so the join here
// waits only for its last few steps.
void PreviewJobManager::reap_finished_worker() {
  if (worker_.joinable() && !worker_running_.load()) worker_.join();
}

// Waits for the worker without holding lock_, so cancel() can still get in. False means the
// deadline passed and the job goes on; true also covers the case of no worker.
bool PreviewJobManager::join_until(std::chrono::steady_clock::time_point deadline) {
  std::shared_future<void> done;
  {
    std::lock_guard guard(lock_);
    if (!worker_.joinable()) return true;
    done = worker_done_;
  }
  if (done.valid() && done.wait_until(deadline) != std::future_status::ready) return false;
  std::lock_guard guard(lock_);
  // Checked again because start() or another waiter may have joined the thread while the lock was
  // free.
  if (worker_.joinable()) worker_.join();
  return true;
}

// Returns the id of the new job row, or throws PreviewJobConflict when a job is running. With
// `synchronous` it returns after the last file, otherwise as soon as the worker has been started.
std::int64_t PreviewJobManager::start(Operation operation,
                                      std::optional<std::int64_t> repository_id,
                                      const FormatKeys& formats, db::Connection* conn,
                                      bool synchronous, std::optional<std::int64_t> limit) {
  if (limit && *limit < 0) limit = 0;
  std::unique_lock guard(lock_);
  reap_finished_worker();
  if (worker_running_.load()) throw PreviewJobConflict();

  // Everything the run needs is copied here, so a later retarget() cannot move it to another
  // catalog halfway. The job id stays 0 until the row is inserted.
  JobRequest request{db_path(), preview_dir(), 0, operation, repository_id, formats, limit};
  {
    ConnectionLease lease(conn, factory_, request.db_path);
    db::Connection& c = lease.get();
    // This has to precede the conflict check, or a row left running by a crashed process would
    // block every new start.
    recover_stale_jobs(c);
    recover_stale_preview_states(c);
    // What still runs now belongs to a live process: this one or another beside it.
    for (const Row& row :
         c.query("SELECT operation FROM preview_jobs WHERE status = 'running' ORDER BY id DESC")) {
      const auto op = optional_text(row, "operation");
      if (op && valid_operation(*op)) throw PreviewJobConflict();
    }
    const Estimate est = estimate(c, operation, repository_id, formats);
    const Json formats_json = formats ? Json(*formats) : Json::array();
    c.execute(
        "INSERT INTO preview_jobs (operation, repository_id, formats_json, status, started_at, "
        "process_token, total_estimated) VALUES (?, ?, ?, 'running', ?, ?, ?)",
        {std::string(to_string(operation)), optional_json(repository_id), formats_json.dump(),
         util::utc_iso_now(), process_token(), est.actionable});
    // Read before anything else is inserted on this connection, since the value changes with each
    // insert.
    request.job_id = c.last_insert_rowid();
    c.commit();
  }
  {
    std::lock_guard path_guard(path_lock_);
    job_id_ = request.job_id;
  }
  // A cancel() made while nothing was running leaves the flag set, and it would stop this job
  // before its first file.
  cancel_requested_ = false;

  if (synchronous) {
    // run_job takes a connection of its own from the factory or the path and does not use `conn`.
    // The commit above is what makes the new row visible to it.
    run_job(request);
    return request.job_id;
  }
  std::promise<void> done;
  // The future and the flag are set before the thread exists. Set afterwards, the flag could
  // overwrite the false of a worker that had already finished, and each later start would be
  // refused.
  worker_done_ = done.get_future().share();
  worker_running_ = true;
  worker_ = util::Thread(kPreviewWorkerName, [this, request, done = std::move(done)](
                                                 std::stop_token) mutable {
    run_job(request);
    // Lowered before the promise is kept, so whoever wakes from worker_done_ finds the worker no
    // longer alive.
    worker_running_ = false;
    done.set_value();
  });
  return request.job_id;
}

// Does the whole job and lets nothing escape: errors become the status and last_error of the job
// row. Both the final restore and the final write are attempted even if the loop threw, each
// guarded by itself, so one failing does not prevent the other.
void PreviewJobManager::run_job(const JobRequest& request) noexcept {
  std::optional<ConnectionLease> lease;
  try {
    lease.emplace(nullptr, factory_, request.db_path);
  } catch (...) {
    // Without a connection nothing can be recorded; the row stays running until its process ends
    // and a later status read marks it interrupted.
    util::log_swallowed_failure(job_logger(), "preview job connection");
    return;
  }
  db::Connection& conn = lease->get();
  Counters c;
  std::string status = "complete";
  std::optional<std::string> last_error;
  const fs::path& dir = request.preview_dir;
  try {
    // Leftover temporary files are cleared before this run creates any of its own.
    cleanup_abandoned_temps(dir);
    sweep_engine_temps(dir);

    if (request.operation == Operation::repair_orientation) {
      const DimensionCounts dims = reconcile_normalized_dims(conn, request.repository_id);
      if (dims.corrected > 0) {
        // Corrected dimensions count as finished work and are saved at once, so progress shows
        // before the slower file loop starts.
        c.processed += dims.corrected;
        c.succeeded += dims.corrected;
        write_counters(conn, request.job_id, c, "running", false, std::nullopt);
      }
    }

    const std::vector<std::int64_t> ids = take_worklist(
        conn, request.operation, request.repository_id, request.formats, request.limit);
    if (queues_its_worklist(request.operation)) {
      mark_preview_inflight(conn, ids, "queued", request.job_id, true);
    }
    if (hooks_.worklist_ready) hooks_.worklist_ready(request.job_id);

    bool stop = false;
    // Rows are read just before their batch is processed, so changes made since the list was taken
    // are seen and memory use stays bounded on a large catalog.
    for (std::size_t start = 0; start < ids.size() && !stop; start += kPreviewIdBatch) {
      const std::size_t n = std::min(kPreviewIdBatch, ids.size() - start);
      const std::map<std::int64_t, Row> rows = fetch_rows(conn, ids.data() + start, n);
      for (std::size_t i = start; i < start + n; ++i) {
        // Looked at only between files, so the file in hand is finished and recorded before a
        // cancelled job stops.
        if (cancel_requested_.load()) {
          status = "cancelled";
          stop = true;
          break;
        }
        // Needed beside the limit on the list because corrected dimensions count too. With a limit
        // of 10 and 4 corrections, the list may hold 10 ids, but the loop stops after 6 files and
        // the status stays "complete".
        if (request.limit && c.processed >= *request.limit) {
          stop = true;
          break;
        }
        const auto row = rows.find(ids[i]);
        if (row == rows.end()) continue;  // removed from the catalog since the list was taken
        switch (request.operation) {
          case Operation::repair_locations:
            location_step(conn, row->second, c);
            break;
          case Operation::repair_orientation:
            orientation_step(conn, row->second, request.job_id, dir, c);
            break;
          default:
            preview_step(conn, row->second, request.job_id, dir, hooks_.pdf_engine, c);
            break;
        }
        // Saved after each file, so a status poll from another connection sees current numbers.
        write_counters(conn, request.job_id, c, "running", false, std::nullopt);
      }
    }
  } catch (const std::exception& e) {
    const FailureInfo info = describe_failure(e);
    status = "error";
    last_error = info.kind + ": " + info.message;
    // Drops the half-done writes of the failed step, so the restore and the final counters below
    // do not commit them. The totals in `c` survive, being held in memory.
    conn.rollback();
  } catch (...) {
    status = "error";
    last_error = "InternalError: unknown failure";
    conn.rollback();
  }
  try {
    // Runs after a complete job as well, since files skipped for want of an engine are still
    // marked queued. The id is required: the job row still says running, and a call without an id
    // would pass over its files.
    recover_stale_preview_states(conn, request.job_id);
  } catch (...) {
    util::log_swallowed_failure(job_logger(), "preview job in-flight restore");
    conn.rollback();
  }
  try {
    // The row leaves the running status only here, after the file states are back, and this is the
    // one write that sets the completion time.
    write_counters(conn, request.job_id, c, status, true, last_error);
  } catch (...) {
    util::log_swallowed_failure(job_logger(), "preview job final counters");
    conn.rollback();
  }
}

}  // namespace lumatrove::preview
