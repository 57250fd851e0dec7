// `lumatrove preview-status`: COUNT queries over one read-only connection, and an optional
// header-only sample of orientation-repair candidates.
#include "lumatrove/cli/preview_status_command.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/preview/operations.h"
#include "lumatrove/preview/registry.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/number_format.h"

namespace lumatrove::cli {

namespace {

namespace fs = std::filesystem;

// Prints a read-only report on how many catalogued files have a preview and which previews an
// orientation repair would touch. The command opens one connection and passes it to helpers that
// build a Query, a text with its bound values, and run it through count(), which turns a failure
// into 0 so that later lines still print. With the orientation option it goes on to a
// distribution, a candidate count and, for a positive sample size, a header read of some
// candidates through the given hooks. Clauses and values must be added in the same order, since
// values match the question marks by position.
constexpr std::string_view kCommand = "preview-status";

// Lower case with the leading dot, because these are compared with LOWER(f.extension); an
// upper-case entry would match nothing.
constexpr std::array<const char*, 3> kJpegExtensions = {".jpg", ".jpeg", ".jpe"};
constexpr std::array<const char*, 2> kHeicExtensions = {".heic", ".heif"};

// Needs file_metadata joined as m. It yields 0, not NULL, for a missing row or path (false AND
// NULL is false in SQL), so putting NOT in front selects exactly the files this leaves out.
constexpr std::string_view kHasPreview =
    "(m.thumbnail_path IS NOT NULL AND m.thumbnail_path != '')";
// A recorded version that is not a number was never verified.
constexpr std::string_view kVerifiedCurrent =
    "(typeof(ps.engine_version) IN ('integer', 'real') AND ps.engine_version >= ?)";

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.cli.preview_status");
  return logger;
}

// One query's text and its bound values, built up clause by clause.
struct Query {
  std::string sql;
  // The nth value belongs to the nth question mark in sql, so a clause and its values have to be
  // added together, before the next clause.
  db::Params params;

  Query& where(std::string_view clause) {
    // The first clause opens the WHERE part and later ones are joined with AND: adding "a = ?" and
    // then "b = ?" gives " WHERE a = ? AND b = ?". The test is a plain text search, so a select or
    // join text that already contains " WHERE " would make the first clause start with AND.
    sql += sql.find(" WHERE ") == std::string::npos ? " WHERE " : " AND ";
    sql += clause;
    return *this;
  }
  Query& bind(Json value) {
    params.push_back(std::move(value));
    return *this;
  }
  template <std::size_t N>
  Query& in(std::string_view expr, const std::array<const char*, N>& values) {
    // Adds one mark and one value per array entry, so three extensions give "LOWER(f.extension) IN
    // (?, ?, ?)" and three more params.
    std::string clause = std::string(expr) + " IN (";
    for (std::size_t i = 0; i < N; ++i) {
      clause += i ? ", ?" : "?";
      params.emplace_back(values[i]);
    }
    return where(clause + ")");
  }
  Query& formats(const std::vector<std::string>& keys) {
    // Hands over params itself, so that values for the predicate's marks land behind those already
    // bound.
    return where(preview::format_predicate_sql(keys, params));
  }
};

// The joins text must begin with a blank, as it is appended straight after the alias f that every
// clause here relies on.
Query count_from(std::string_view joins = "") {
  return {"SELECT COUNT(*) FROM files f" + std::string(joins), {}};
}

// A LEFT JOIN keeps files that have no metadata row; an inner join would drop them from the
// missing-preview count. COUNT(*) counts joined rows, so a file counts once only while a joined
// table has at most one row for it.
constexpr std::string_view kWithMetadata = " LEFT JOIN file_metadata m ON m.file_id = f.id";
constexpr std::string_view kWithMetadataAndState =
    " LEFT JOIN file_metadata m ON m.file_id = f.id"
    " LEFT JOIN preview_state ps ON ps.file_id = f.id";

// The previewable files of an eligible status.
Query base_set(std::string_view joins = "") {
  Query q = count_from(joins);
  q.in("f.status", preview::kEligibleFileStatuses);
  return q.formats(preview::format_keys());
}

// Files of an eligible status in an EXIF-capable format whose cached preview predates the
// orientation-aware engine.
Query repair_candidates(std::string select) {
  std::vector<std::string> keys(imaging::kExifCapableFormatKeys.begin(),
                                imaging::kExifCapableFormatKeys.end());
  // Sorted so that the query text does not depend on the order in which the source container lists
  // its keys.
  std::sort(keys.begin(), keys.end());
  Query q{std::move(select) + " FROM files f" + std::string(kWithMetadataAndState), {}};
  q.in("f.status", preview::kEligibleFileStatuses).formats(keys).where(kHasPreview);
  // Without a preview_state row typeof() gives 'null', the inner test is false and NOT makes it
  // true, so a cached preview with no recorded version is a candidate. The single bind fills the
  // mark inside kVerifiedCurrent.
  return q.where("NOT " + std::string(kVerifiedCurrent)).bind(preview::kPreviewEngineVersion);
}

// A report count never stops the report: a failing query counts 0.
std::int64_t count(db::Connection& conn, const Query& q, std::string_view what) {
  try {
    const Json value = conn.scalar(q.sql, q.params);
    // Anything but an integer result, such as NULL, also counts as 0.
    return value.is_number_integer() ? value.get<std::int64_t>() : 0;
  } catch (...) {
    util::log_swallowed_failure(log(), "preview-status count of " + std::string(what),
                                "counted as 0", logging::Level::DEBUG);
    return 0;
  }
}

std::vector<std::string> sample_paths(db::Connection& conn, std::int64_t limit) {
  Query q = repair_candidates("SELECT f.path AS path");
  // Narrows the candidates to files whose orientation is not recorded, so the sample can be
  // smaller than the limit, or empty, while the candidate count is large.
  q.where("m.exif_orientation IS NULL");
  // Has to follow the last where(), which would otherwise append its AND after the LIMIT. The
  // limit is bound last because its mark comes last, and ordering by id makes repeated runs pick
  // the same files while the data is unchanged.
  q.sql += " ORDER BY f.id ASC LIMIT ?";
  q.bind(limit);
  std::vector<std::string> paths;
  try {
    for (const Row& row : conn.query(q.sql, q.params)) {
      const auto it = row.find("path");
      if (it != row.end() && it->is_string()) paths.push_back(it->get<std::string>());
    }
  } catch (...) {
    util::log_swallowed_failure(log(), "preview-status sample query", "empty sample",
                                logging::Level::DEBUG);
    // Rows gathered before the failure are dropped too, so the caller gets a complete sample or
    // none.
    return {};
  }
  return paths;
}

void print_coverage(db::Connection& conn, std::ostream& out, std::string_view label,
                    const Query& total_query, const Query& cached_query) {
  // The label serves both as the printed heading and as the name of the count in the log.
  const std::int64_t total = count(conn, total_query, label);
  const std::int64_t cached = count(conn, cached_query, label);
  out << "  " << label << ":  " << util::thousands(cached) << " / " << util::thousands(total)
      << '\n';
}

// Counts every file not marked removed, whereas base_set() asks for the eligible statuses, so
// these totals need not agree with the summary figures. LOWER makes ".JPG" and ".jpg" count alike.
// Both queries repeat the same filters, which keeps the cached figure a subset of the total.
template <std::size_t N>
void print_format_coverage(db::Connection& conn, std::ostream& out, std::string_view label,
                           const std::array<const char*, N>& extensions) {
  Query total = count_from();
  total.where("f.status != ?").bind("removed").in("LOWER(f.extension)", extensions);
  Query cached = count_from(kWithMetadata);
  cached.where("f.status != ?").bind("removed").in("LOWER(f.extension)", extensions);
  cached.where(kHasPreview);
  print_coverage(conn, out, label, total, cached);
}

void print_orientation_section(db::Connection& conn, std::ostream& out, std::int64_t sample,
                               bool detailed, const PreviewStatusHooks& hooks) {
  out << "\nEXIF orientation (recorded where indexed)\n" << std::string(41, '-') << '\n';
  // Counts any non-null value, even one outside 1 to 8, which the loop below does not list.
  const std::int64_t recorded =
      count(conn, {"SELECT COUNT(*) FROM file_metadata WHERE exif_orientation IS NOT NULL", {}},
            "recorded orientations");
  if (recorded == 0) {
    out << "No orientation values indexed yet. Orientation is recorded by new scans and by "
           "'lumatrove repair orientation'.\n";
  } else {
    std::int64_t non_normal = 0;
    // EXIF defines orientations 1 to 8, with 1 as the upright one, so only 2 and above add to the
    // non-normal total. With 900 files at 1 and 100 at 6, two lines are printed and the total is
    // 100; the detailed option prints all eight lines.
    for (int value = 1; value <= 8; ++value) {
      const std::int64_t n =
          count(conn, {"SELECT COUNT(*) FROM file_metadata WHERE exif_orientation = ?", {value}},
                "orientation " + std::to_string(value));
      if (value >= 2) non_normal += n;
      if (n == 0 && !detailed) continue;
      out << "  " << value << " (" << imaging::orientation_label(value).value_or("")
          << "): " << util::thousands(n) << '\n';
    }
    out << "  Total with non-normal orientation: " << util::thousands(non_normal) << '\n';
  }

  const std::int64_t candidates =
      count(conn, repair_candidates("SELECT COUNT(*)"), "repair candidates");
  out << "\nEstimated orientation-repair candidates: " << util::thousands(candidates) << '\n'
      << "(previews generated before the orientation-aware engine, in formats that can carry EXIF "
         "orientation; the repair header-reads each one and regenerates only those actually "
         "rotated or mirrored)\n";
  if (candidates > 0) {
    out << "\nPreview-engine migration: REQUIRED \u2014 run\n  " << kOrientationRepairHint << '\n';
  } else {
    out << "\nPreview-engine migration: not required \u2014 all cached previews are verified "
           "current.\n";
  }

  // Also turns away negative sizes, which SQLite would take as a LIMIT without bound.
  if (sample <= 0) return;
  const std::vector<std::string> paths = sample_paths(conn, sample);
  std::int64_t sideways = 0;
  std::int64_t unreadable = 0;
  for (const std::string& path : paths) {
    // Orientation comes from the file through the hook, not from the catalog, so a test can supply
    // its own reader.
    const imaging::EffectiveOrientation facts = hooks.read_header(fs::path(path));
    if (!facts.readable) {
      // Unreadable files are only tallied; they get no sample line even in detailed mode.
      ++unreadable;
      continue;
    }
    if (facts.needs_transpose()) ++sideways;
    if (detailed) {
      out << "  sample: " << terminal_text(path) << " -> "
          << (facts.file_tag ? std::to_string(*facts.file_tag) : "none") << '\n';
    }
  }
  // The number of paths found, not the number asked for. The middle figure is what remains: 20
  // paths with 5 sideways and 3 unreadable leave 12.
  const auto sampled = static_cast<std::int64_t>(paths.size());
  out << "\nSample of " << util::thousands(sampled) << " candidate files (header-only read):\n"
      << "  non-normal orientation (sideways previews): " << util::thousands(sideways) << '\n'
      << "  normal/no orientation: " << util::thousands(sampled - sideways - unreadable) << '\n'
      << "  unreadable: " << util::thousands(unreadable) << '\n';
}

}  // namespace

// Returns 1 when the database is absent or cannot be opened, otherwise 0. A count that failed
// shows as 0 in the report and does not change the exit code.
int cmd_preview_status(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                       const PreviewStatusHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined is reported as not
  // found as well.
  if (!fs::exists(db_path, ec)) {
    err << "ERROR: database not found: " << db_path << std::endl;
    return 1;
  }
  // Held in an optional so the connection can be made inside the try block and still outlive it;
  // conn below refers to the object in here.
  std::optional<db::Connection> opened;
  try {
    opened.emplace(db::open_db_uri_readonly(db::read_only_uri(db_path), kStatusBusyTimeoutMs));
  } catch (const std::exception& e) {
    err << "ERROR: could not open database read-only: " << terminal_text(e.what()) << std::endl;
    return 1;
  }
  db::Connection& conn = *opened;
  const int version = preview::kPreviewEngineVersion;

  // The queries split one base set twice: total is cached plus missing plus failed, and cached is
  // current plus pre. For example 100 = 80 + 15 + 5 and 80 = 60 + 20. A change to one filter needs
  // the matching change in its counterpart, or files drop out or count twice. The sums can still
  // differ if a query fails or the data changes between queries.
  const std::int64_t total = count(conn, base_set(), "supported files");
  const std::int64_t cached = count(conn, base_set(kWithMetadata).where(kHasPreview), "previews");
  Query current_query = base_set(kWithMetadataAndState).where(kHasPreview);
  current_query.where(kVerifiedCurrent).bind(version);
  const std::int64_t current = count(conn, current_query, "current previews");
  Query pre_query = base_set(kWithMetadataAndState).where(kHasPreview);
  pre_query.where("NOT " + std::string(kVerifiedCurrent)).bind(version);
  const std::int64_t pre = count(conn, pre_query, "pre-orientation previews");
  Query missing_query = base_set(kWithMetadataAndState).where("NOT " + std::string(kHasPreview));
  // COALESCE is needed because a file without a state row has a NULL state, and NULL != 'failed'
  // is NULL, which would leave that file out of both the missing and the failed count.
  missing_query.where("COALESCE(ps.state, '') != ?").bind("failed");
  const std::int64_t missing = count(conn, missing_query, "missing previews");
  Query failed_query = base_set(kWithMetadataAndState).where("NOT " + std::string(kHasPreview));
  failed_query.where("ps.state = ?").bind("failed");
  const std::int64_t failed = count(conn, failed_query, "failed previews");
  // Stands outside the total above: it selects by MIME type among files not removed, then excludes
  // the formats that base_set() accepts.
  Query ungenerated_query = count_from();
  ungenerated_query.where("f.status != ?").bind("removed");
  ungenerated_query.where("f.mime_type LIKE ?").bind("image/%");
  // Comes after both binds because the predicate shares the params list and its marks follow
  // theirs in the text.
  ungenerated_query.where(
      "NOT " + preview::format_predicate_sql(preview::format_keys(), ungenerated_query.params));
  const std::int64_t ungenerated = count(conn, ungenerated_query, "images without a generator");

  out << "Lumatrove preview status\n"
      << std::string(26, '=') << '\n'
      << "Database: " << db_path << '\n'
      << "Preview engine version: " << version << " (v2 = EXIF-orientation aware)\n\n"
      << count_line("Supported image files:", total, kStatusLabelWidth) << '\n'
      << count_line("  with a cached preview:", cached, kStatusLabelWidth) << '\n'
      << count_line("    verified current (v" + std::to_string(version) + "):", current,
                    kStatusLabelWidth)
      << '\n'
      << count_line("    pre-orientation policy:", pre, kStatusLabelWidth) << '\n'
      << count_line("  missing preview:", missing, kStatusLabelWidth) << '\n'
      << count_line("  failed preview:", failed, kStatusLabelWidth) << '\n'
      << count_line("Image files without a generator:", ungenerated, kStatusLabelWidth) << '\n'
      << "\nFormat coverage (previews cached / total):\n";
  print_format_coverage(conn, out, "JPEG", kJpegExtensions);
  print_format_coverage(conn, out, "HEIC", kHeicExtensions);

  // The sample and detailed options are read only here, so without the orientation option they
  // have no effect.
  if (options.flag("orientation")) {
    print_orientation_section(conn, out, options.integer("sample").value_or(0),
                              options.flag("detailed"), hooks);
  }
  conn.close();
  out.flush();
  return 0;
}

Command preview_status_command() {
  // The names read in cmd_preview_status, such as "db" and "sample", derive from these long names,
  // so renaming an option means changing the read too; an unknown name throws LookupError.
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    p.add_flag("--orientation").help("Add the EXIF-orientation section.");
    // The default is spelled as std::int64_t because integer() throws ValueError when the stored
    // value is of another kind.
    p.add_option("--sample")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{0})
        .help("With --orientation: header-read the orientation of at most N candidate files.");
    p.add_flag("--detailed")
        .help(
            "With --orientation: also show orientations with no files; with --sample: also show "
            "each sampled path.");
  };
  // The handler passes no hooks, so a normal run uses the default ones, while a direct call to
  // cmd_preview_status can supply others.
  return {std::string(kCommand),
          "Report preview coverage and EXIF-orientation repair impact: current vs "
          "pre-orientation previews, orientation distribution, repair eligibility (read-only).",
          setup, [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_preview_status(options, out, err);
          }};
}

}  // namespace lumatrove::cli
