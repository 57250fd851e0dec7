// The repository commands: catalog table, presence listing, detail view and field edits.
#include "lumatrove/cli/repository_commands.h"

#include <algorithm>
#include <array>
#include <exception>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/repository/presence.h"
#include "lumatrove/repository/same_volume.h"
#include "lumatrove/server/catalog_json.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::cli {

namespace {

constexpr const char* kNoDatabase = "No database found. Run 'lumatrove scan <path>' first.";
constexpr std::string_view kRepositories = "repositories";
constexpr std::string_view kStatus = "repositories status";
constexpr std::string_view kRepository = "repository";
constexpr std::string_view kRepositorySet = "repository-set";

// A text member that is present and not empty.
std::optional<std::string> set_text(const Row& row, const char* key) {
  if (row.is_null()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Absent, null and non-numeric members all give nullopt, so a caller can tell "not known" from a
// real 0, which whole() cannot.
std::optional<double> number(const Row& row, const char* key) {
  if (row.is_null()) return std::nullopt;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Missing or non-numeric members count as 0. Integers are read directly because a double is not
// exact above 2^53; a fractional value is cut toward zero, so 12.9 gives 12.
std::int64_t whole(const Row& row, const char* key) {
  if (row.is_null()) return 0;
  const auto it = row.find(key);
  if (it == row.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<std::int64_t>()
                                 : static_cast<std::int64_t>(it->get<double>());
}

std::string id_text(const Row& row) {
  const auto it = row.find("repository_id");
  if (it == row.end() || it->is_null()) return "?";
  // A string id is returned as it is, since dump() would put JSON quotes around it; a numeric 7 is
  // dumped as 7.
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The width is counted in code points, not bytes, so an accented letter stored as two bytes still
// fills one column. Longer text is returned whole, which shifts the columns after it but loses
// nothing.
std::string pad_right(std::string text, std::size_t width) {
  const std::size_t n = util::cp_count(text);
  if (n < width) text.append(width - n, ' ');
  return text;
}

// With a width of 3, "7" becomes "  7" and "1234" stays unchanged.
std::string pad_left(const std::string& text, std::size_t width) {
  const std::size_t n = util::cp_count(text);
  return n < width ? std::string(width - n, ' ') + text : text;
}

// The label goes through terminal_text here, so callers can print the result without filtering it
// again.
std::string safe_label(const Row& repo) {
  return terminal_text(repo_display_label(repo));
}

// Unlike set_text, this keeps an empty string, so format_repo_type can receive "" as well as
// nullopt.
std::optional<std::string> type_of(const Row& repo) {
  const auto it = repo.find("type");
  if (it == repo.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The catalog opened with the standard settings and the schema applied.
db::Connection open_catalog(const std::string& path) {
  db::Connection conn = db::open_db(path);
  // The connection is handed out only after this call succeeds; if it throws, conn is destroyed on
  // the way out and the caller gets the exception.
  db::apply_schema(conn);
  return conn;
}

// Returns true after printing the hint and leaves the exit code to the caller: the viewing
// commands return 0, repository-set returns 1. This overload of exists() throws when the path
// cannot be examined, so such an error is not reported as a missing catalog.
bool catalog_missing(const std::string& path, std::ostream& out) {
  if (std::filesystem::exists(path)) return false;
  out << kNoDatabase << '\n';
  return true;
}

std::string status_icon(const std::string& status) {
  if (status == "ONLINE") return "\U0001F7E2";
  if (status == "OFFLINE") return "\U0001F7E1";
  if (status == "MISSING") return "\U0001F534";
  // Any other value, the empty string included, gets the neutral white circle. The comparisons are
  // exact, so a lower-case "online" would land here too.
  return "\u26AA";
}

const std::string& rule_line() {
  // Built once, on first use, and then shared by reference. The line character takes several bytes
  // in UTF-8, so it is appended as a string 60 times; the fill constructor of std::string repeats
  // only a single char.
  static const std::string rule = [] {
    std::string r = "  ";
    for (int i = 0; i < 60; ++i) r += "\u2500";
    return r;
  }();
  return rule;
}

}  // namespace

void run_presence_sweep(db::Connection& conn) {
  repository::PresenceDetector(conn).run();
}

std::string format_repository_row(const Row& repo) {
  // The label and type are filtered before they are padded, so the padding is measured on the text
  // that is really printed.
  std::string text = "  [" + pad_left(id_text(repo), 3) + "]  " + pad_right(safe_label(repo), 35) +
                     "  " + pad_right(terminal_text(format_repo_type(type_of(repo))), 15) + "  " +
                     pad_left(std::to_string(whole(repo, "total_files")), 6) + " files  " +
                     pad_left(format_bytes(whole(repo, "total_size_bytes")), 10) +
                     "  Last scan: " + format_timestamp(number(repo, "last_completed_scan_at"));
  if (const auto location = set_text(repo, "physical_location")) {
    text += "\n  Location: " + terminal_text(*location);
  }
  return text;
}

std::string format_repository_detail(const Row& repo, const Row& stats) {
  std::vector<std::string> lines;
  // The labels passed in are padded by hand to 14 characters, which keeps the colons aligned; a
  // new label needs the same width.
  const auto add = [&lines](std::string_view label, const std::string& value) {
    lines.push_back("  " + std::string(label) + ": " + value);
  };
  // Leaves the line out when the member is missing or empty. Root Path uses add() instead, so its
  // line appears even without a value.
  const auto add_set = [&](std::string_view label, const char* key) {
    if (const auto value = set_text(repo, key)) add(label, terminal_text(*value));
  };
  lines.push_back("  Repository #" + id_text(repo) + ": " + safe_label(repo));
  lines.push_back(rule_line());
  add_set("Display Name  ", "display_name");
  add_set("Volume Label  ", "name");
  add("Type          ", terminal_text(format_repo_type(type_of(repo))));
  add("Root Path     ", terminal_text(set_text(repo, "root_path").value_or("")));
  add_set("Location      ", "physical_location");
  add_set("Appearance    ", "appearance_notes");
  add_set("Description   ", "description");
  add_set("Image         ", "image_path");
  add_set("Filesystem    ", "filesystem");
  add_set("Serial Number ", "serial_number");
  add_set("Volume UUID   ", "volume_uuid");
  // number() serves only as the presence test: an unknown capacity drops the line, while a stored
  // 0 is still shown. The value itself is read with whole() to keep it an exact integer.
  if (number(repo, "total_bytes")) add("Capacity      ", format_bytes(whole(repo, "total_bytes")));
  lines.push_back(rule_line());

  // The source is chosen once for both totals, not per field. If statistics exist but lack
  // total_files, the line shows 0 and does not fall back to the repository row.
  const Row& totals = stats.is_null() ? repo : stats;
  add("Total Files   ", util::thousands(whole(totals, "total_files")));
  add("Total Size    ", format_bytes(whole(totals, "total_size_bytes")));
  add("First Seen    ", format_timestamp(number(repo, "created_time")));
  // Takes the first time present in list order, not the latest one, so the order of the arguments
  // is the order of preference.
  const auto first_known = [](std::initializer_list<std::optional<double>> times) {
    for (const auto& t : times) {
      if (t) return t;
    }
    return std::optional<double>{};
  };
  // The statistics come before the repository row, and any scan time before a completed one. If
  // only the row's last_completed_scan_at is known, that time is shown here and under Last
  // Complete as well.
  add("Last Scan     ",
      format_timestamp(first_known({number(stats, "last_scan_time"), number(repo, "last_scan_time"),
                                    number(stats, "last_completed_scan_at"),
                                    number(repo, "last_completed_scan_at")})));
  add("Last Complete ", format_timestamp(first_known({number(stats, "last_completed_scan_at"),
                                                      number(repo, "last_completed_scan_at")})));
  // Without statistics these lines are left out, so no count is claimed that was not looked up.
  // With them, Extracted is shown even at 0, but errors and skipped files only above 0.
  if (!stats.is_null()) {
    add("Extracted     ", util::thousands(whole(stats, "extracted_files")));
    if (const auto errors = whole(stats, "errored_files"); errors > 0) {
      add("Errors        ", util::thousands(errors));
    }
    if (const auto skipped = whole(stats, "skipped_files"); skipped > 0) {
      add("Skipped       ", util::thousands(skipped));
    }
  }
  std::string text;
  // Line breaks go between the lines only; the caller adds the last one.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += '\n';
    text += lines[i];
  }
  return text;
}

void print_repository_set_confirmation(const Row& repo, std::ostream& out) {
  out << "Repository updated:\n"
      << "  ID           : " << id_text(repo) << '\n'
      << "  Display Name : " << safe_label(repo) << '\n'
      << "  Type         : " << terminal_text(format_repo_type(type_of(repo))) << '\n';
  // The first entry names std::pair so that the element type can be deduced; the bare braces after
  // it convert to that type. A field that is empty after the update has no line here.
  for (const auto& [label, key] : {std::pair{"  Location     : ", "physical_location"},
                                   {"  Description  : ", "description"},
                                   {"  Appearance   : ", "appearance_notes"},
                                   {"  Image        : ", "image_path"}}) {
    if (const auto value = set_text(repo, key)) out << label << terminal_text(*value) << '\n';
  }
}

int cmd_repositories(const ParsedArgs& options, std::ostream& out, std::ostream& /*err*/) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (catalog_missing(db_path, out)) return 0;
  db::Connection conn = open_catalog(db_path);
  std::vector<Row> repos;
  // The parser already supplies a default for --sort; the fallback covers options that arrive
  // without one.
  for (const auto& repository :
       db::list_repositories_sorted(conn, options.text("sort").value_or(db::kRepoDefaultSort))) {
    repos.push_back(server::to_json(repository));
  }
  if (repos.empty()) {
    out << "No repositories found.\n";
    return 0;
  }
  out << repos.size() << " repository/repositories:\n\n";
  // One disk catalogued under two mount paths (before a moved volume was recognised) shows as
  // two repositories; each says which others hold the same volume, so the user can keep one.
  const auto same_volume = repository::drives_on_the_same_volume(conn);
  for (const Row& repo : repos) {
    out << format_repository_row(repo) << '\n';
    // The map is searched by repository id, and a repository without an entry gets no extra line.
    // If repository 2 maps to 4 and 9, its line reads "Same volume as: [4], [9]".
    const auto others = same_volume.find(whole(repo, "repository_id"));
    if (others == same_volume.end()) continue;
    std::string ids;
    for (const std::int64_t id : others->second) {
      ids += (ids.empty() ? "[" : ", [") + std::to_string(id) + "]";
    }
    out << "  Same volume as: " << ids << " (one disk catalogued more than once)\n";
  }
  return 0;
}

int cmd_repositories_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                            const PresenceSweep& sweep) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (catalog_missing(db_path, out)) return 0;
  db::Connection conn = open_catalog(db_path);
  if (options.flag("detect")) {
    out << "Detecting repository presence\u2026\n";
    out.flush();
    try {
      // Runs on the same connection and ahead of the listing query, so the list shows what the
      // sweep stored. In the other order, --detect would print the states from before the sweep.
      sweep(conn);
    } catch (const std::exception& e) {
      util::log_swallowed_failure(logging::named_logger("lumatrove.cli.repositories"),
                                  "repositories status: presence sweep",
                                  "the stored state is listed");
      // Reported on the error stream without returning, so a failed sweep still leads to the
      // listing and exit code 0.
      write_error(err, kStatus, "detection error: " + terminal_text(e.what()));
    }
  }
  std::vector<Row> repos;
  for (const auto& repository : db::list_repositories_with_status(conn)) {
    repos.push_back(server::to_json(repository));
  }
  if (repos.empty()) {
    out << "No repositories found.\n";
    return 0;
  }
  out << repos.size() << " repository/repositories:\n\n";
  // Only the three known states are counted. Five repositories with two online, one offline, one
  // missing and one without a status give a summary that adds up to four.
  std::int64_t online = 0, offline = 0, missing = 0;
  for (const Row& repo : repos) {
    const std::string status = set_text(repo, "status").value_or("");
    if (status == "ONLINE") ++online;
    if (status == "OFFLINE") ++offline;
    if (status == "MISSING") ++missing;
    const std::string label = safe_label(repo);
    const auto volume = set_text(repo, "volume_name");
    out << status_icon(status) << ' ' << label
        << (volume ? " [" + terminal_text(*volume) + "]" : std::string()) << "  "
        << terminal_text(status) << '\n';
    out << "   Mount:     " << terminal_text(set_text(repo, "root_path").value_or("")) << '\n';
    // The time may hold a fraction, which the cast drops: 1700000000.8 is formatted as 1700000000.
    // A repository without this time shows "Never".
    const auto seen = number(repo, "last_seen_at");
    out << "   Last seen: "
        << (seen ? util::format_local(static_cast<std::int64_t>(*seen), "%Y-%m-%d") : "Never")
        << '\n';
    // Everything but ONLINE gets this hint, including MISSING and an empty status.
    if (status != "ONLINE")
      out << "   \u26A0 Drive not connected \u2014 connect: " << label << '\n';
    out << '\n';
  }
  out << "Summary: " << online << " online  " << offline << " offline  " << missing << " missing\n";
  return 0;
}

int cmd_repository(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (catalog_missing(db_path, out)) return 0;
  const std::int64_t id = options.integer("id").value_or(0);
  Row repo, stats;
  {
    // The inner block closes the connection before the detail view is built; repo and stats are
    // declared outside it so that they outlive it.
    db::Connection conn = open_catalog(db_path);
    const auto found = db::get_repository(conn, id);
    if (!found) {
      write_error(err, kRepository, "no repository with id=" + std::to_string(id));
      return 1;
    }
    repo = server::to_json(*found);
    // A repository without statistics leaves stats as JSON null, which format_repository_detail
    // takes as the sign to use the row's own totals.
    if (auto s = db::get_repository_stats(conn, id)) stats = server::to_json(*s);
  }
  out << format_repository_detail(repo, stats) << '\n';
  return 0;
}

int cmd_repository_set(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (catalog_missing(db_path, out)) return 1;
  const std::int64_t id = options.integer("id").value_or(0);
  db::Connection conn = open_catalog(db_path);
  // Looked up before anything is written, and before the check for given fields, so an unknown id
  // is the error reported even when no field was given.
  if (!db::get_repository(conn, id)) {
    write_error(err, kRepositorySet, "no repository with id=" + std::to_string(id));
    return 1;
  }
  db::RepositoryMetadata metadata;
  // The optionals are passed on unchanged: nullopt means the option was not given, while "" is a
  // given value that clears the field.
  metadata.display_name = options.text("display_name");
  metadata.description = options.text("description");
  metadata.physical_location = options.text("location");
  metadata.appearance_notes = options.text("appearance");
  metadata.image_path = options.text("image");
  const auto type = options.text("type");
  // Tests whether an option was given, not whether it has content, so --description "" alone
  // counts as an update.
  const bool any_metadata = metadata.display_name || metadata.description ||
                            metadata.physical_location || metadata.appearance_notes ||
                            metadata.image_path;
  if (!type && !any_metadata) {
    write_error(err, kRepositorySet, "no fields specified.");
    err << "Use --display-name, --description, --location, --appearance, or --type to update a "
           "repository.\n";
    return 1;
  }
  // The type is written first, and each call runs only if it has something to set. If this one
  // throws, the metadata update is not reached.
  if (type) db::set_repository_type(conn, id, *type);
  if (any_metadata) db::update_repository_metadata(conn, id, metadata);
  // Read again so that the confirmation shows what the catalog now holds and not what was typed.
  const auto updated = db::get_repository(conn, id);
  if (!updated) {
    write_error(err, kRepositorySet, "unexpected error re-fetching repository.");
    return 1;
  }
  conn.close();
  print_repository_set_confirmation(server::to_json(*updated), out);
  return 0;
}

namespace {

// The size is a template parameter so that the sort keys and the repository types can share this
// function. The values become strings before sorting because comparing const char* would order
// them by address, not by text.
template <std::size_t N>
std::vector<std::string> sorted_texts(const std::array<const char*, N>& values) {
  std::vector<std::string> texts(values.begin(), values.end());
  std::sort(texts.begin(), texts.end());
  return texts;
}

void add_db_option(Parser& p) {
  p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
}

}  // namespace

Command repositories_command(PresenceSweep sweep) {
  const auto setup = [](Parser& p) {
    p.add_positional("subcmd")
        .metavar("SUBCMD")
        .optional()
        .choices({"status"})
        .help("'status' lists whether each repository is connected.");
    add_db_option(p);
    // Only the table reads this option; with 'status' it is accepted and has no effect. In the
    // same way, --detect does nothing without 'status'.
    p.add_option("--sort")
        .metavar("FIELD")
        .choices(sorted_texts(db::kRepoSortKeys))
        .default_value(std::string(db::kRepoDefaultSort))
        .help("Order of the table: files, last_scan, name or size (default: name).");
    p.add_flag("--detect").help("With 'status': detect which drives are connected first.");
  };
  return {
      std::string(kRepositories), "List all known storage repositories.", setup,
      [sweep = std::move(sweep)](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
        // An absent word is an empty optional, which compares unequal to "status" and so falls
        // through to the table.
        if (options.text("subcmd") == "status") {
          return cmd_repositories_status(options, out, err, sweep);
        }
        return cmd_repositories(options, out, err);
      }};
}

Command repository_command() {
  const auto setup = [](Parser& p) {
    p.add_positional("id").metavar("ID").type(ValueType::kInteger).help("Repository id.");
    add_db_option(p);
  };
  return {std::string(kRepository), "Show details for a specific repository.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_repository(options, out, err);
          }};
}

Command repository_set_command() {
  const auto setup = [](Parser& p) {
    p.add_positional("id").metavar("ID").type(ValueType::kInteger).help("Repository id.");
    add_db_option(p);
    // cmd_repository_set reads this as "display_name"; the other options keep their name without
    // the dashes. A renamed option must be renamed there too.
    p.add_option("--display-name").metavar("NAME").help("Display name (\"\" clears it).");
    p.add_option("--description").metavar("TEXT").help("Description.");
    p.add_option("--location").metavar("PATH").help("Physical location of the device.");
    p.add_option("--appearance").metavar("NOTES").help("Appearance notes.");
    // The choices come from RepositoryType::kAll, so a type added to that array is offered here
    // without a change.
    p.add_option("--type")
        .metavar("TYPE")
        .choices(sorted_texts(RepositoryType::kAll))
        .help("Repository type.");
    p.add_option("--image").metavar("PATH").help("Path of a picture of the device.");
  };
  return {std::string(kRepositorySet), "Update metadata for a repository.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_repository_set(options, out, err);
          }};
}

}  // namespace lumatrove::cli
