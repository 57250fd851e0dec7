/*
 * Checks the request, counts the repair candidates, and then either stops at the estimate or runs
 * the repair job and prints its counts. The target and format keys are judged before the catalog
 * path is looked at, so a mistyped argument costs no database work. The estimate has a connection
 * of its own, closed before the job manager is built from the path. The repository and format
 * filters go to both the estimate and the job, but the limit goes to the job alone, so the printed
 * estimate ignores it.
 */
#include "lumatrove/cli/repair_command.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/preview/job.h"
#include "lumatrove/preview/operations.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/signals.h"
#include "lumatrove/util/text.h"

namespace lumatrove::cli {

namespace {

constexpr std::string_view kCommand = "repair";
constexpr std::size_t kEstimateWidth = 34;
constexpr std::size_t kResultWidth = 24;

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

// "lumatrove repair: <kind>: <message>".
void write_failure(std::ostream& err, const std::exception& failure) {
  // The kind is printed as it comes, while the message passes through terminal_text because it can
  // carry text from outside the program.
  const FailureInfo info = describe_failure(failure);
  write_error(err, kCommand, info.kind + ": " + terminal_text(info.message));
}

}  // namespace

int cmd_repair(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  // Trimming and lower-casing let " Orientation " match. A missing target becomes "" and ends in
  // the unknown-target branch.
  const std::string target = util::to_lower(util::trim(options.text("target").value_or("")));
  if (target != "orientation") {
    write_error(err, kCommand, "unknown target " + util::py_repr(target));
    err << "  Supported: orientation\n";
    return 1;
  }

  // One rejected key refuses the whole run even if others were accepted, and the message lists
  // each rejected key.
  const auto [accepted, rejected] = preview::validate_format_keys(options.texts("format"));
  if (!rejected.empty()) {
    std::vector<std::string> quoted;
    for (const auto& key : rejected) quoted.push_back(util::py_repr(key));
    write_error(err, "repair orientation", "unsupported format " + joined(quoted, ", "));
    err << "  Valid formats: " << joined(preview::format_keys(), ", ") << '\n';
    return 1;
  }

  const std::string db_path = resolve_db_path(options.text("db"));
  std::error_code ec;
  // The error_code overload does not throw: a lookup that fails counts as not found and ends in
  // the same message.
  if (!std::filesystem::exists(db_path, ec)) {
    err << "ERROR: database not found: " << terminal_text(db_path) << '\n';
    return 1;
  }

  const auto repository = options.integer("repository");
  const auto limit = options.integer("limit");
  const preview::FormatKeys formats =
      accepted.empty() ? preview::FormatKeys{} : preview::FormatKeys{accepted};

  // An optional lets the connection be created inside the try block, outlive it for the estimate,
  // and be closed early by reset().
  std::optional<db::Connection> conn;
  try {
    conn.emplace(db::open_db(db_path));
    db::apply_schema(*conn);
  } catch (const std::exception& e) {
    write_error(err, kCommand, "cannot open database: " + terminal_text(e.what()));
    return 1;
  }
  preview::Estimate est;
  try {
    est = preview::estimate(*conn, preview::Operation::repair_orientation, repository, formats);
  } catch (const std::exception& e) {
    write_failure(err, e);
    return 1;
  }
  // The counts are already in est, so the connection is given up here instead of staying open
  // beside the job.
  conn.reset();

  out << "Repair: preview orientation\n";
  out << "Database: " << terminal_text(db_path) << '\n';
  if (repository) out << "Repository filter: " << *repository << '\n';
  if (!accepted.empty()) out << "Format filter: " << joined(accepted, ", ") << '\n';
  if (limit) out << "Limit: " << util::thousands(*limit) << '\n';
  out << '\n';
  out << count_line("Eligible for orientation check:", est.actionable, kEstimateWidth) << '\n';
  out << count_line("Skipped, original drive offline:", est.offline, kEstimateWidth) << '\n';
  out << count_line("Skipped, unsupported format:", est.unsupported, kEstimateWidth) << '\n';
  out << count_line("Skipped, already current:", est.already_current, kEstimateWidth) << '\n';
  out << count_line("Out of format scope:", est.out_of_format_scope, kEstimateWidth) << '\n';

  // This return comes after the estimate but before the manager exists, so a dry run cannot start
  // a job.
  if (options.flag("dry_run")) {
    out << "\n(dry-run \u2014 nothing was read from image files and nothing was written)\n"
        << "Eligible files will be header-read for EXIF orientation; only previews that are "
           "actually rotated or mirrored are regenerated. Source files are never modified.\n";
    return 0;
  }
  if (est.actionable <= 0) {
    out << "\nNo cached previews currently need an orientation check.\n";
    return 0;
  }

  preview::PreviewJobManager manager(db_path);
  if (!options.flag("quiet")) {
    // With 500 candidates, a limit of 200 announces 200, no limit announces 500, and a limit of -5
    // is raised to 0. Only the announcement is clamped; the job receives the limit as given.
    const std::int64_t planned =
        limit ? std::min(est.actionable, std::max<std::int64_t>(*limit, 0)) : est.actionable;
    out << "\nChecking " << util::thousands(planned)
        << " cached previews (header-only EXIF read; regenerating only previews that are "
           "actually rotated or mirrored)\u2026\n";
    // Flushed so that the announcement is visible while the job runs, not after it.
    out.flush();
  }

  preview::JobProgress progress;
  try {
    // Ctrl-C stops the job between files; the counts of what was done are still printed.
    const util::SignalSubscription interrupts([&manager](int) { manager.cancel(); });
    manager.start(preview::Operation::repair_orientation, repository, formats, nullptr, true,
                  limit);
    // These counts are printed as final, so start() has to return only when the job has ended.
    progress = manager.status();
  } catch (const preview::PreviewJobConflict& e) {
    // The conflict handler must stand before the std::exception one to be reached; it prints the
    // message without a kind.
    write_error(err, kCommand, e.what());
    return 1;
  } catch (const std::exception& e) {
    write_failure(err, e);
    return 1;
  }

  out << '\n';
  out << count_line("Checked:", progress.processed, kResultWidth) << '\n';
  out << count_line("Previews regenerated:", progress.succeeded, kResultWidth) << '\n';
  out << count_line("Already correct:", progress.skipped, kResultWidth) << '\n';
  out << count_line("Failed:", progress.failed, kResultWidth) << '\n';
  out << count_line("Original offline:", progress.offline, kResultWidth) << '\n';
  if (progress.status != "complete") out << "Run status: " << progress.status << '\n';
  // With a limit of 200, the hint appears at 200 processed files but not at 150. A zero or
  // negative limit gives no hint.
  if (limit && *limit > 0 && progress.processed >= *limit) {
    out << "\nLimit reached. Run the same command again to continue with the remaining "
           "candidates.\n";
  }
  // A cancelled run counts as success because stopping between files is a normal way to end it.
  return progress.status == "complete" || progress.status == "cancelled" ? 0 : 1;
}

Command repair_command() {
  const auto setup = [](Parser& p) {
    p.add_positional("target").metavar("TARGET").help("What to repair: orientation.");
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    // The lookup key has an underscore where the option has a dash: cmd_repair reads this flag as
    // "dry_run".
    p.add_flag("--dry-run", "Print the estimate and write nothing.");
    p.add_option("--repository")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Only this repository.");
    p.add_option("--format")
        .metavar("KEY")
        .repeated()
        .help("Only this preview format (repeatable; default: every EXIF-capable format).");
    p.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .help("Check at most N candidate files in this run.");
    p.add_flag("--quiet", "Leave out the line announcing the check.");
  };
  return {std::string(kCommand),
          "Run a targeted repair. Currently: 'orientation' regenerates cached "
          "thumbnails/previews that were built ignoring EXIF orientation. Originals are never "
          "modified.",
          setup, [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_repair(options, out, err);
          }};
}

}  // namespace lumatrove::cli
