// The export command: catalog and repository checks, the chosen text form, and where it goes.
#include "lumatrove/cli/export_command.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "lumatrove/admin/catalog_export.h"
#include "lumatrove/cli/common.h"
#include "lumatrove/db/repository_queries.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/util/json.h"

namespace lumatrove::cli {
namespace fs = std::filesystem;

namespace {

// Turns the parsed `export` options into a filter, opens the catalog, renders the chosen format
// into one string and then delivers it to a file or to the output stream. The text is built in a
// scope that ends before delivery, so the connection is closed before anything is written, and a
// render that throws leaves an existing output file untouched. Expected failures become one line
// on the error stream and exit code 1.
constexpr std::string_view kCommand = "export";

std::string render(db::Connection& conn, const std::string& format,
                   const catalog_export::ExportFilter& filter) {
  // JSON is the fallthrough, so a format word that did not pass the parser's choices gives JSON
  // rather than an error.
  if (format == "csv") return catalog_export::export_csv(conn, filter);
  if (format == "markdown") return catalog_export::export_markdown(conn, filter);
  return catalog_export::export_json(conn, filter);
}

// Writes the whole text, creating or replacing the file; the system's reason on failure.
std::optional<std::string> write_text(const fs::path& path, const std::string& text) {
  // Cleared first so that an old code from an unrelated call is not reported as the reason; the
  // stream may fail without setting it, hence the general text at the end.
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a full disk may show up only here; left to the destructor, that
  // failure would be lost.
  if (file) file.close();
  if (file) return std::nullopt;
  const int code = errno;
  return code != 0 ? std::string(std::strerror(code)) : std::string("write failed");
}

}  // namespace

int cmd_export(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  std::error_code ec;
  // With the error code overload a failed check does not throw; it returns false and is reported
  // as a missing database.
  if (!fs::exists(db_path, ec)) {
    write_error(err, kCommand, "no database found. Run 'lumatrove scan <path>' first.");
    return 1;
  }
  catalog_export::ExportFilter filter;
  filter.repository_id = options.integer("repository");
  filter.status = options.text("status");
  filter.limit = options.integer("limit");
  const std::string format = options.text("format").value_or("json");

  std::string text;
  {
    db::Connection conn = db::open_db(db_path);
    db::apply_schema(conn);
    if (filter.repository_id && !db::get_repository(conn, *filter.repository_id)) {
      write_error(err, kCommand, "no repository with id=" + std::to_string(*filter.repository_id));
      return 1;
    }
    text = render(conn, format, filter);
  }

  if (const auto output = options.text("output")) {
    if (const auto failure = write_text(*output, text)) {
      write_error(err, kCommand,
                  "could not write to " + terminal_text(*output) + ": " + terminal_text(*failure));
      return 1;
    }
    return 0;
  }
  out << text;
  // An empty export prints one bare line break; the empty test comes first because back() needs at
  // least one character.
  if (text.empty() || text.back() != '\n') out << '\n';
  return 0;
}

Command export_command() {
  const auto setup = [](Parser& p) {
    p.add_option("--format")
        .metavar("FORMAT")
        .choices(std::vector<std::string>(kExportFormats.begin(), kExportFormats.end()))
        .default_value(std::string("json"))
        .help("Output format: json, csv or markdown (default: json).");
    p.add_option("--output").metavar("PATH").help("Write to this file instead of standard output.");
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: ~/.lumatrove/lumatrove.db).");
    p.add_option("--repository")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Only this repository.");
    p.add_option("--status").metavar("STATUS").help("Only files with this status.");
    p.add_option("--limit").metavar("N").type(ValueType::kInteger).help("Most file rows.");
  };
  return {std::string(kCommand), "Export the file catalog as JSON, CSV, or Markdown.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_export(options, out, err);
          }};
}

}  // namespace lumatrove::cli
