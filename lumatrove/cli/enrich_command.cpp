/*
 * Turns the first word after `lumatrove enrich` into a run of the vision or location enricher or
 * into one of five inspections of the catalog. cmd_enrich normalises the word and dispatches on
 * it. A run opens the catalog for writing, prepares the enricher, wires progress and interrupts to
 * an EnrichmentRunner and prints its summary. Status, list, errors and report open the catalog the
 * same way, while queue opens it read-only and applies no schema. The inspections finish their
 * queries before they print, so a database error gives an error line and exit code 1 without a
 * partial result.
 */
#include "lumatrove/cli/enrich_command.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <system_error>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/cli/scan_command.h"
#include "lumatrove/db/enrichment_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/enrichment/location_enricher.h"
#include "lumatrove/enrichment/queue.h"
#include "lumatrove/enrichment/runner.h"
#include "lumatrove/enrichment/vision_enricher.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/launcher/vision_decision.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/signals.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/unicode.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::cli {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCommand = "enrich";
// The order here is the order of the sections in the status output and of the rows in the report's
// coverage table. A new key also needs a branch in coverage_of, which otherwise answers with the
// vision entry.
constexpr const char* kCoverageKeys[] = {"vision", "ocr", "gps", "thumbnail"};
constexpr std::int64_t kListSessions = 50;
constexpr std::int64_t kListErrors = 200;
// The report asks for up to 100 sessions and 50 errors, but compose_report prints no more than
// kReportShown of either.
constexpr std::int64_t kReportSessions = 100;
constexpr std::int64_t kReportErrors = 50;
constexpr std::size_t kReportShown = 20;
// How long the read-only queue connection waits for a lock held by another process, such as a
// running enrichment, before it fails.
constexpr int kQueueBusyTimeoutMs = 5000;

// Returns a reference into `summary`, so the summary must outlive the result. A key without a
// branch of its own gets the vision entry.
const db::CoverageEntry& coverage_of(const db::CoverageSummary& summary, std::string_view key) {
  if (key == "ocr") return summary.ocr;
  if (key == "gps") return summary.gps;
  if (key == "thumbnail") return summary.thumbnail;
  return summary.vision;
}

// "OCR" for ocr, otherwise the key with its first letter upper-cased.
std::string coverage_label(const std::string& key) {
  if (key == "ocr") return "OCR";
  std::string label = key;
  if (!label.empty())
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

// One decimal place, rounded: 12.34 gives "12.3" and 59.96 gives "60.0". snprintf cuts an overlong
// number to the buffer instead of writing past it.
std::string fixed1(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", value);
  return buf;
}

// The start time's first 16 characters with its "T" as a blank.
std::string started_text(const std::string& started) {
  // "2024-05-01T09:30:12" becomes "2024-05-01 09:30": the cut drops the seconds and whatever
  // follows them.
  std::string text = util::cp_cut(started, 16);
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

std::string session_duration(const db::EnrichmentSession& session) {
  const double elapsed = session.elapsed_secs.value_or(0.0);
  // A running session has no final duration, and a missing elapsed time was turned into 0 above,
  // so these cases share the "--" mark.
  if (session.status == "running" || elapsed == 0.0) return "--";
  return format_enrich_duration(elapsed);
}

// Opens the catalog and brings its schema up to date. Failure of either step is reported here
// under `where` and gives nullopt, so callers return 1 without a message of their own.
std::optional<db::Connection> open_writable(const std::string& db_path, std::ostream& err,
                                            const std::string& where) {
  try {
    db::Connection conn = db::open_db(db_path);
    db::apply_schema(conn);
    return conn;
  } catch (const std::exception& e) {
    write_error(err, where, "cannot open database: " + terminal_text(e.what()));
    return std::nullopt;
  }
}

// Goes to the error stream because a bare `enrich` counts as a failed call: cmd_enrich returns 1
// after it.
void print_usage(std::ostream& err) {
  write_error(err, kCommand, "missing action or enricher.");
  err << "  Run enrichers:  lumatrove enrich vision\n"
      << "  Inspect status: lumatrove enrich status\n"
      << "  Inspect queue:  lumatrove enrich queue --enricher vision\n"
      << "  List sessions:  lumatrove enrich list\n"
      << "  View errors:    lumatrove enrich errors\n"
      << "  Export report:  lumatrove enrich report\n";
  err.flush();
}

// ---- running an enricher ----

int run_enricher(const std::string& name, const ParsedArgs& options, std::ostream& out,
                 std::ostream& err, const EnrichHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  auto conn = open_writable(db_path, err, std::string(kCommand));
  if (!conn) return 1;
  const auto repository = options.integer("repository");
  const auto limit = options.integer("limit");
  const bool quiet = options.flag("quiet");
  const bool force = options.flag("force");

  // Leaving here keeps a dry run cheap: it neither downloads nor loads a model. The counts take
  // the repository filter into account but not `--limit`, `--missing-only` or `--since-last-scan`.
  if (options.flag("dry_run")) {
    const db::EnrichmentCandidates counts =
        db::count_enrichment_candidates(*conn, name, repository);
    out << "Enricher:  " << name << '\n'
        << "Total eligible files: " << util::thousands(counts.total) << '\n'
        << "Already enriched:     " << util::thousands(counts.embedded) << '\n'
        << "Remaining:            " << util::thousands(counts.remaining) << '\n'
        << "\n(dry-run \u2014 nothing processed)\n";
    return 0;
  }

  std::unique_ptr<enrichment::Enricher> enricher;
  if (name == "vision") {
    try {
      // The fetch is an optional hook and comes before the provider is built, so that the model
      // files can be in place by then. `quiet` is passed on for the hook's own output.
      if (hooks.fetch_vision_model) hooks.fetch_vision_model(out, quiet);
    } catch (const vision::VisionDownloadError& e) {
      write_error(err, "enrich vision", "model download failed.");
      err << "  Error: " << terminal_text(e.what()) << '\n';
      err.flush();
      conn->close();
      return 1;
    }
    try {
      auto provider = hooks.vision_provider();
      // A null provider is turned into an exception so that it takes the same route as a failed
      // load: message, closed catalog, exit code 1.
      if (!provider) throw RuntimeError("no vision provider was built");
      enricher = std::make_unique<enrichment::VisionEnricher>(std::move(provider), force);
    } catch (const std::exception& e) {
      const FailureInfo info = describe_failure(e);
      const std::string where = "enrich vision";
      // The failure's kind picks the message: a missing library gets the install command, while
      // anything else is reported as a failed model load. The detail line follows in both cases.
      if (info.kind == "ImportError") {
        write_error(err, where, "libtorch is not installed.");
        err << "  Install with: " << launcher::vision_install_command() << '\n';
      } else {
        write_error(err, where, "model load failed.");
      }
      err << "  Error: " << terminal_text(info.message) << '\n';
      err.flush();
      conn->close();
      return 1;
    }
  } else {
    enricher = std::make_unique<enrichment::LocationEnricher>(force, hooks.geocoder);
  }

  // Taken after the model is loaded, so the time on the progress line covers the enrichment and
  // not the download or the load.
  const double started = util::monotonic_now();
  if (!quiet) {
    out << "Enriching: " << name;
    if (repository) out << " (repository " << *repository << ")";
    // A limit of 0 is left out of the header but still handed to the runner unchanged.
    if (limit && *limit != 0) out << "  limit: " << util::thousands(*limit);
    out << '\n' << "  Database: " << terminal_text(db_path) << '\n';
    out.flush();
  }

  // Guards `out` and progress_line, which is not thread-safe: a progress report and an interrupt
  // may come from different threads.
  std::mutex out_mutex;
  const std::string title = coverage_label(name);
  ProgressLine progress_line(out, is_terminal(out));
  enrichment::ProgressCallback progress;
  if (!quiet) {
    // Captures locals by reference, so the callback must not be called after this function
    // returns. With `--quiet` it stays empty and the runner is given no progress function to call.
    progress = [&](std::int64_t done, std::int64_t total, std::int64_t skipped, std::int64_t failed,
                   std::int64_t missing) {
      std::string line = "  " + title + ": " + util::thousands(done) + " / " +
                         util::thousands(total) + "  skipped: " + util::thousands(skipped) +
                         "  failed: " + util::thousands(failed);
      if (missing != 0) line += "  missing: " + util::thousands(missing);
      line += "  " + format_enrich_duration(util::monotonic_now() - started);
      // The line is composed before the lock is taken, so the lock is held just for the drawing.
      std::lock_guard lock(out_mutex);
      progress_line.draw(line);
    };
  }

  enrichment::EnrichmentOptions run_options;
  run_options.limit = limit;
  run_options.missing_only = options.flag("missing_only");
  run_options.since_last_scan = options.flag("since_last_scan");
  run_options.repository_id = repository;
  // Built after the enricher, the connection and the progress callback, so it is destroyed before
  // them.
  enrichment::EnrichmentRunner runner(*enricher, *conn, run_options, progress);

  // Atomic because interrupts may arrive on another thread or at the same moment; exchange lets
  // one caller alone see false and print the notice.
  std::atomic<bool> interrupted_once{false};
  const std::function<void()> interrupt = [&] {
    if (!interrupted_once.exchange(true) && !quiet) {
      std::lock_guard lock(out_mutex);
      // Ends the line drawn in place first; otherwise the notice would be written onto the end of
      // the progress line.
      progress_line.finish();
      out << "  Stopping after current file\u2026\n" << std::flush;
    }
    // Called on repeated interrupts too, and with `--quiet`, where the notice is left out. The run
    // then ends through runner.run() returning, so the summary below is still printed.
    runner.stop();
  };
  // Hands out the same function the signals use, before the run starts, so that a caller can stop
  // the run without a signal. It refers to locals and must not be called once this function has
  // returned.
  if (hooks.on_interrupt_ready) hooks.on_interrupt_ready(interrupt);

  enrichment::EnrichmentSummary summary;
  try {
    // The subscription lives just as long as this block, so signals are tied to the runner during
    // the run and released before the summary or the error is printed.
    const util::SignalSubscription signals([&interrupt](int) { interrupt(); });
    summary = runner.run();
  } catch (const std::exception& e) {
    // The progress line is ended before the error is written, so that the two do not share a line
    // on a terminal.
    if (!quiet) progress_line.finish();
    write_error(err, kCommand, "enrichment failed: " + terminal_text(e.what()));
    conn->close();
    return 1;
  }
  // The summary is a value of its own, so the catalog can be closed before the figures are
  // printed.
  conn->close();
  if (!quiet) progress_line.finish();

  // Short runs keep a decimal, as in "12.3s"; from 60 seconds on the whole-second form is used.
  // The choice looks at the unrounded value, so 59.96 prints as "60.0s".
  const std::string elapsed = summary.elapsed_secs >= 60.0
                                  ? format_enrich_duration(summary.elapsed_secs)
                                  : fixed1(summary.elapsed_secs) + "s";
  out << "\nEnrich " << (summary.interrupted ? "interrupted" : "complete")
      << "  |  enricher: " << name << "  elapsed: " << elapsed << '\n'
      << "  Eligible:        " << util::thousands(summary.total_eligible) << '\n'
      << "  Processed:       " << util::thousands(summary.processed) << '\n'
      << "  Embedded:        " << util::thousands(summary.succeeded) << '\n'
      << "  Skipped:         " << util::thousands(summary.skipped) << '\n'
      << "  Missing source:  " << util::thousands(summary.missing_source) << '\n'
      << "  Failed:          " << util::thousands(summary.failed) << '\n';
  if (summary.interrupted) out << "  (Run again to continue from where this left off.)\n";
  // Zero eligible files often means that the wrong catalog was opened, so the hint names the path
  // in use. It goes by the eligible count, not the processed one: a run with nothing left to do
  // gets no hint while eligible files exist.
  if (!quiet && summary.total_eligible == 0) {
    out << "\n  Hint: 0 eligible files found in " << terminal_text(db_path) << '\n'
        << "  If your data lives in a different database, pass --db <path>:\n"
        << "    lumatrove enrich " << name << " --db /path/to/lumatrove-review.db\n";
  }
  out.flush();
  return summary.interrupted && summary.failed > 0 ? 1 : 0;
}

// ---- status ----

int action_status(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string where = "enrich status";
  auto conn = open_writable(resolve_db_path(options.text("db")), err, where);
  if (!conn) return 1;
  db::CoverageSummary coverage;
  db::VisionStaleness v;
  try {
    // Both reads finish before the first line is printed, so a failure in the second leaves no
    // half-written status.
    coverage = db::enrich_coverage_summary(*conn);
    v = db::enrich_staleness_report(*conn);
  } catch (const std::exception& e) {
    write_error(err, where, terminal_text(e.what()));
    return 1;
  }
  out << "Repositories total extracted files: " << util::thousands(coverage.total_extracted)
      << "\n\n";
  for (const char* key : kCoverageKeys) {
    const db::CoverageEntry& entry = coverage_of(coverage, key);
    out << coverage_label(key) << ":\n"
        << "  completed: " << util::cp_pad_left(util::thousands(entry.completed), 10) << '\n'
        << "  missing:   " << util::cp_pad_left(util::thousands(entry.missing), 10) << '\n';
    if (entry.failed > 0) {
      out << "  failed:    " << util::cp_pad_left(util::thousands(entry.failed), 10) << '\n';
    }
    out << '\n';
  }
  out << "Staleness (Vision):\n"
      << "  current model:    " << v.current_model << '\n'
      << "  current:          " << util::thousands(v.current) << '\n';
  if (v.stale > 0) {
    out << "  stale embeddings: " << util::thousands(v.stale) << '\n';
    for (const auto& [model, count] : v.model_breakdown) {
      // The breakdown may also hold the current model, whose count already stands in the "current"
      // line; listing it here would show it as stale.
      if (model == v.current_model) continue;
      out << "    " << terminal_text(model) << ": " << util::thousands(count) << '\n';
    }
  }
  if (v.missing > 0) out << "  missing:          " << util::thousands(v.missing) << '\n';
  out << '\n';
  return 0;
}

// ---- queue ----

int action_queue(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string where = "enrich queue";
  // Trimmed first, so a name of blanks alone counts as missing.
  const std::string name = util::trim(options.text("enricher").value_or(""));
  if (name.empty()) {
    write_error(err, where, "missing enricher name.");
    err << "  Specify one with --enricher, e.g. lumatrove enrich queue --enricher vision\n";
    return 1;
  }
  const std::string db_path = resolve_db_path(options.text("db"));
  std::error_code ec;
  // Checked before opening to give a clear message for a wrong path. With the error code the test
  // does not throw: a path that cannot be examined counts as not found.
  if (db_path.empty() || !fs::is_regular_file(db_path, ec)) {
    write_error(
        err, where,
        "database not found: " + (db_path.empty() ? "(no path given)" : terminal_text(db_path)));
    return 1;
  }
  std::optional<db::Connection> conn;
  try {
    fs::path absolute = fs::absolute(db_path, ec);
    // If no absolute path can be formed, the path as given is tried, and a failure then shows up
    // when the catalog is opened.
    if (ec) absolute = db_path;
    conn.emplace(db::open_db_uri_readonly(db::read_only_uri(absolute), kQueueBusyTimeoutMs));
  } catch (const std::exception& e) {
    write_error(err, where, "cannot open database read-only: " + terminal_text(e.what()));
    return 1;
  }

  // The same scope goes to the counts and to the listings, so both look at the same set of files.
  const enrichment::QueueScope scope{.extensions = enrichment::extension_scope_for(name)};
  std::vector<std::string> states;
  for (const auto& state : options.texts("state")) {
    // Drops repeats and keeps the order of first mention: failed, pending, failed gives failed,
    // pending. A linear search is enough, as the parser accepts just seven different states.
    if (std::find(states.begin(), states.end(), state) == states.end()) states.push_back(state);
  }
  const auto limit = options.integer("limit");
  // Output is collected here and printed after the last query, so a read that fails halfway leaves
  // `out` empty.
  std::ostringstream text;
  try {
    const enrichment::QueueCounts counts = enrichment::queue_counts(*conn, name, scope);
    text << "Enrichment queue: " << terminal_text(name) << '\n';
    std::vector<std::string> pairs = {"pending: " + std::to_string(counts.pending),
                                      "complete: " + std::to_string(counts.complete),
                                      "failed: " + std::to_string(counts.failed),
                                      "skipped: " + std::to_string(counts.skipped),
                                      "missing_source: " + std::to_string(counts.missing_source),
                                      "ineligible: " + std::to_string(counts.ineligible)};
    // The catch-all count is shown just when it is not zero, so the usual line stays short. A
    // reader of this line should look for the labels, not for positions.
    if (counts.other != 0) pairs.push_back("other: " + std::to_string(counts.other));
    pairs.push_back("total: " + std::to_string(counts.eligible));
    pairs.push_back("attempt_next: " + std::to_string(counts.attempt_next()));
    text << util::join(pairs, "  ") << '\n';
    for (const auto& word : states) {
      const auto state = enrichment::parse_queue_state(word);
      if (!state) continue;
      const auto rows = enrichment::files_in_state(*conn, name, *state, scope, limit);
      text << '\n';
      if (rows.empty()) {
        text << word << ": (none)\n";
        continue;
      }
      text << word << " files";
      // The rows alone cannot tell whether more exist, so reaching the limit is enough for the
      // note: 20 rows with a limit of 20 give "(first 20)".
      if (limit && static_cast<std::int64_t>(rows.size()) >= *limit) {
        text << " (first " << *limit << ")";
      }
      text << ":\n";
      for (const auto& row : rows) {
        // A tab separates id and path. terminal_text escapes tabs and line breaks inside the path,
        // so a line can be split at its single tab.
        text << "  " << row.file_id << '\t' << terminal_text(row.path) << '\n';
      }
    }
  } catch (const db::SqliteError& e) {
    write_error(err, where,
                "cannot read enrichment queue from " + terminal_text(db_path) + ": " +
                    terminal_text(e.what()));
    return 1;
  }
  out << text.str();
  return 0;
}

// ---- list ----

int action_list(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string where = "enrich list";
  auto conn = open_writable(resolve_db_path(options.text("db")), err, where);
  if (!conn) return 1;
  std::vector<db::EnrichmentSession> sessions;
  try {
    sessions = db::list_enrichment_sessions(*conn, options.text("type"), kListSessions);
  } catch (const std::exception& e) {
    write_error(err, where, terminal_text(e.what()));
    return 1;
  }
  if (sessions.empty()) {
    out << "No enrichment sessions found.\n";
    return 0;
  }
  // Shared by the heading and the rows so that their columns line up. The four padded columns and
  // their gaps take 54 characters, which leaves 10 of the 64-dash rule for the duration.
  const auto line = [&](const std::string& id, const std::string& type, const std::string& status,
                        const std::string& started, const std::string& duration) {
    out << util::cp_pad_right(id, 6) << "  " << util::cp_pad_right(type, 10) << "  "
        << util::cp_pad_right(status, 12) << "  " << util::cp_pad_right(started, 18) << "  "
        << duration << '\n';
  };
  line("ID", "TYPE", "STATUS", "STARTED", "DURATION");
  out << std::string(64, '-') << '\n';
  for (const db::EnrichmentSession& s : sessions) {
    line(std::to_string(s.id), terminal_text(s.enricher_name), s.status, started_text(s.started_at),
         session_duration(s));
  }
  return 0;
}

// ---- errors ----

std::string error_file_name(const db::EnrichmentError& error, bool with_path) {
  if (error.filename && !error.filename->empty()) return *error.filename;
  if (with_path && error.path && !error.path->empty()) return *error.path;
  return "file_id=" + std::to_string(error.file_id);
}

int action_errors(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string where = "enrich errors";
  auto conn = open_writable(resolve_db_path(options.text("db")), err, where);
  if (!conn) return 1;
  std::vector<db::EnrichmentError> errors;
  try {
    errors = db::list_enrichment_errors_filtered(*conn, options.integer("session"),
                                                 options.text("type"), kListErrors);
  } catch (const std::exception& e) {
    write_error(err, where, terminal_text(e.what()));
    return 1;
  }
  if (errors.empty()) {
    out << "No enrichment errors found.\n";
    return 0;
  }
  for (const db::EnrichmentError& e : errors) {
    // A missing message and an empty one are treated alike and print as "(no message)", so an
    // entry keeps its two lines and the blank one after them.
    const std::string message = e.error_message.value_or("");
    out << terminal_text(error_file_name(e, true)) << '\n'
        << (message.empty() ? "(no message)" : terminal_text(message)) << "\n\n";
  }
  return 0;
}

// ---- report ----

std::string compose_report(const db::CoverageSummary& coverage, const db::VisionStaleness& v,
                           const std::vector<db::RepositoryCoverage>& repositories,
                           const std::vector<db::EnrichmentSession>& sessions,
                           const std::vector<db::EnrichmentError>& errors) {
  std::ostringstream r;
  r << "# Lumatrove Enrichment Report\n"
    << "Generated: " << util::format_local(util::epoch_seconds_now(), "%Y-%m-%d %H:%M") << "\n\n";

  r << "## Coverage Summary\n\n"
    << "**Total extracted files:** " << util::thousands(coverage.total_extracted) << "\n\n"
    << "| Enricher  | Completed | Missing | Failed |\n"
    << "|-----------|----------:|--------:|-------:|\n";
  for (const char* key : kCoverageKeys) {
    const db::CoverageEntry& e = coverage_of(coverage, key);
    // The widths match the heading's columns, so the table also reads well as plain text; the
    // longest label, "Thumbnail", fills the 9 characters exactly.
    r << "| " << util::cp_pad_right(coverage_label(key), 9) << " | "
      << util::cp_pad_left(util::thousands(e.completed), 9) << " | "
      << util::cp_pad_left(util::thousands(e.missing), 7) << " | "
      << util::cp_pad_left(util::thousands(e.failed), 6) << " |\n";
  }
  r << '\n';

  {
    r << "## Vision Model Staleness\n\n"
      << "**Current model:** `" << v.current_model << "`\n\n";
    if (!v.model_breakdown.empty()) {
      r << "| Model | Embeddings | Status |\n"
        << "|-------|----------:|--------|\n";
      // Unlike the status action, this lists the current model too, marked as current, so the
      // table shows the whole breakdown.
      for (const auto& [model, count] : v.model_breakdown) {
        r << "| `" << model << "` | " << util::thousands(count) << " | "
          << (model == v.current_model ? "current" : "**stale**") << " |\n";
      }
      r << '\n';
    }
    r << "- Current: " << util::thousands(v.current) << '\n'
      << "- Stale: " << util::thousands(v.stale) << '\n'
      << "- Missing: " << util::thousands(v.missing) << "\n\n";
  }

  if (!repositories.empty()) {
    r << "## Repository Coverage (Vision)\n\n"
      << "| Repository | Files | Enriched | Coverage |\n"
      << "|------------|------:|---------:|---------:|\n";
    for (const db::RepositoryCoverage& repo : repositories) {
      r << "| " << repo.name << " | " << util::thousands(repo.total_files) << " | "
        << util::thousands(repo.enriched) << " | " << fixed1(repo.coverage_pct) << "% |\n";
    }
    r << '\n';
  }

  if (!sessions.empty()) {
    r << "## Recent Sessions\n\n"
      << "| ID | Enricher | Status | Started | Duration | Succeeded | Failed |\n"
      << "|----|----------|--------|---------|----------|-----------:|-------:|\n";
    // Takes entries from the front of the list, so which ones appear depends on the order the
    // query returned.
    for (std::size_t i = 0; i < sessions.size() && i < kReportShown; ++i) {
      const db::EnrichmentSession& s = sessions[i];
      r << "| " << s.id << " | " << s.enricher_name << " | " << s.status << " | "
        << started_text(s.started_at) << " | " << session_duration(s) << " | "
        << util::thousands(s.succeeded) << " | " << util::thousands(s.failed) << " |\n";
    }
    r << '\n';
  }

  if (!errors.empty()) {
    r << "## Recent Errors\n\n";
    for (std::size_t i = 0; i < errors.size() && i < kReportShown; ++i) {
      std::string message = errors[i].error_message.value_or("");
      if (message.empty()) message = "(no message)";
      // A line break would end the list item and spill the rest of the message into the report, so
      // it becomes a blank.
      std::replace(message.begin(), message.end(), '\n', ' ');
      r << "- **" << error_file_name(errors[i], false) << "**: " << message << '\n';
    }
    r << '\n';
  } else {
    r << "## Errors\n\nNo enrichment errors recorded.\n\n";
  }
  return r.str();
}

int action_report(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string where = "enrich report";
  auto conn = open_writable(resolve_db_path(options.text("db")), err, where);
  if (!conn) return 1;
  std::string report;
  try {
    // C++ does not fix the order in which these five arguments are evaluated, so none of the reads
    // may depend on another having run first.
    report = compose_report(
        db::enrich_coverage_summary(*conn), db::enrich_staleness_report(*conn),
        db::enrich_repository_coverage(*conn, "vision"),
        db::list_enrichment_sessions(*conn, std::nullopt, kReportSessions),
        db::list_enrichment_errors_filtered(*conn, std::nullopt, std::nullopt, kReportErrors));
  } catch (const std::exception& e) {
    write_error(err, where, terminal_text(e.what()));
    return 1;
  }
  const auto output = options.text("output");
  if (!output) {
    out << report;
    return 0;
  }
  // Opened after the report is complete, so a failed query leaves an existing file as it was.
  // Truncation replaces earlier contents, and binary mode keeps the line breaks as they are on
  // every platform.
  std::ofstream file(*output, std::ios::binary | std::ios::trunc);
  if (file) file << report;
  // Flushing before the last check brings out failures that buffering would hide until the file is
  // closed, such as a full disk.
  if (file) file.flush();
  if (!file) {
    // errno has to be read before anything else runs, since later library calls may overwrite it.
    const std::error_code ec(errno, std::generic_category());
    write_error(err, where, "cannot write file: " + terminal_text(ec.message()));
    return 1;
  }
  out << "Report written to " << terminal_text(*output) << '\n';
  return 0;
}

}  // namespace

// Drops the fraction and raises negative values to 0: 59.9 counts as 59 seconds and -2 as 0.
// std::max with 0.0 first also turns a NaN into 0, which keeps the conversion to an integer
// defined.
std::string format_enrich_duration(double seconds) {
  return format_elapsed(static_cast<std::int64_t>(std::max(0.0, seconds)));
}

int cmd_enrich(const ParsedArgs& options, std::ostream& out, std::ostream& err,
               const EnrichHooks& hooks) {
  // Trimming and lower-casing make " Status " the same as "status". A missing word becomes empty
  // and leads to the usage text.
  const std::string word = util::to_lower(util::trim(options.text("target").value_or("")));
  if (word == "status") return action_status(options, out, err);
  if (word == "queue") return action_queue(options, out, err);
  if (word == "list") return action_list(options, out, err);
  if (word == "errors") return action_errors(options, out, err);
  if (word == "report") return action_report(options, out, err);
  if (word.empty()) {
    print_usage(err);
    return 1;
  }
  // This check is what run_enricher relies on when it treats a name other than "vision" as
  // location. A new enricher needs a change in both places and in the list printed below.
  if (word != "vision" && word != "location") {
    write_error(err, kCommand, "unknown enricher '" + terminal_text(word) + "'");
    err << "  Available: location, vision\n";
    return 1;
  }
  return run_enricher(word, options, out, err, hooks);
}

// Actions and enrichers share one set of options, and the parser does not tie an option to an
// action. One that the chosen action does not read, such as `--output` with status, is accepted
// and has no effect.
Command enrich_command(EnrichHooks hooks) {
  const auto setup = [](Parser& p) {
    // Optional so that a bare `enrich` gets as far as cmd_enrich and its list of examples.
    p.add_positional("target")
        .metavar("ENRICHER|ACTION")
        .optional()
        .help(
            "Enricher to run (vision, location) or action (status, queue, list, errors, "
            "report).");
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    p.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .help("Run: process at most N files. Queue: cap each state listing at N files.");
    p.add_flag("--missing-only",
               "Leave out files already enriched successfully or missing their source.");
    p.add_flag("--since-last-scan",
               "Only files recorded by the latest complete scan of their repository.");
    p.add_option("--repository")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Only this repository.");
    p.add_flag("--force", "Process eligible files again even when up to date.");
    p.add_flag("--quiet", "No header, progress line or hint; the summary is still printed.");
    p.add_flag("--dry-run", "Only count candidates.");
    p.add_option("--session")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Errors: one enrichment session only.");
    p.add_option("--type").metavar("ENRICHER").help("Errors and list: one enricher only.");
    p.add_option("--output").metavar("PATH").help("Report: write the report to this file.");
    p.add_option("--enricher").metavar("NAME").help("Queue: the enricher whose queue is shown.");
    // Taken from the shared list, so the parser turns down an unknown state before the queue
    // action runs.
    std::vector<std::string> states(kEnrichQueueStates.begin(), kEnrichQueueStates.end());
    p.add_option("--state").metavar("STATE").choices(states).repeated().help(
        "Queue: also list the files in this state (repeatable).");
  };
  return {
      std::string(kCommand), "Run enrichment or inspect enrichment state.", setup,
      [hooks = std::move(hooks)](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
        return cmd_enrich(options, out, err, hooks);
      }};
}

}  // namespace lumatrove::cli
