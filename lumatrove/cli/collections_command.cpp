// The saved-search command.
#include "lumatrove/cli/collections_command.h"

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>

#include "lumatrove/cli/common.h"
#include "lumatrove/db/collection_queries.h"
#include "lumatrove/db/saved_searches.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/fusion.h"
#include "lumatrove/term_resolution/term_resolver.h"
#include "lumatrove/util/int_value.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/utf8.h"

namespace lumatrove::cli {
namespace fs = std::filesystem;

namespace {

// Carries out the saved-search actions on a catalog file. cmd_collections picks the action, and
// each action opens its own connection in an inner block, so the connection is gone before the
// result is printed. run and export share one path: parse the id, load the row, resolve the stored
// query's terms, fetch the matches, then record the count on the row. A step that fails writes its
// message to the error stream and the action returns 1, while notices about unresolved terms do
// not stop it.
constexpr std::string_view kCommand = "collections";
// Upper bound on the files in one export; export takes no notice of --limit, which applies to run
// alone.
constexpr std::int64_t kExportLimit = 10000;

// Gives "collections run" for "run", the subcommand part that write_error puts after the program
// name.
std::string where(std::string_view action) {
  return std::string(kCommand) + " " + std::string(action);
}

// Each action opens the catalog here, so the schema step has run before any query, even for list
// and export, which otherwise mostly read.
db::Connection open_catalog(const std::string& path) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  return conn;
}

// The id argument of run, delete and export, or nothing after the message.
std::optional<std::int64_t> id_argument(const std::vector<std::string>& args,
                                        std::string_view action, std::ostream& err) {
  // Arguments after the first are ignored, so "delete 3 4" deletes collection 3 only.
  if (args.empty()) {
    write_error(err, where(action), "requires a collection ID.");
    return std::nullopt;
  }
  // A text only: a JSON number could not arrive from the command line.
  if (const auto id = util::integer_value(Json(args[0]))) return *id;
  write_error(err, where(action), "ID must be an integer, got " + util::py_repr(args[0]) + ".");
  return std::nullopt;
}

// Loads the row before an action touches it. An unknown id gives the message and nothing, and the
// callers return 1 on that before any count is recorded or row deleted.
std::optional<db::SavedSearch> existing(db::Connection& conn, std::int64_t id,
                                        std::string_view action, std::ostream& err) {
  auto row = db::get_saved_search(conn, id);
  if (!row) write_error(err, where(action), "no collection with id=" + std::to_string(id) + ".");
  return row;
}

// The query-language terms of a stored query resolved on this catalog, each notice of what could
// not be resolved written to `err`.
term_resolution::ResolvedTerms resolve_terms_of(db::Connection& conn, const std::string& db_path,
                                                const std::string& query, std::ostream& err) {
  // The terms are resolved anew on each run or export, not stored with the search, so the same
  // saved query follows the catalog as it changes. Notices are informational: the caller goes on
  // with whatever could be resolved.
  term_resolution::CatalogTermResolver resolver(term_resolution::TermSources::over(conn, db_path));
  term_resolution::ResolvedTerms terms = term_resolution::resolve_terms(query, resolver);
  for (const std::string& notice : terms.notices) write_error(err, kCommand, notice);
  return terms;
}

// The live files among `ids`, by id, at most `limit`, as unscored results.
std::vector<search::SearchResult> listed_files(db::Connection& conn,
                                               const std::vector<std::int64_t>& ids,
                                               std::int64_t limit) {
  // The limit is applied here, before the file facts are fetched, so facts are read for at most
  // that many files.
  const std::vector<std::int64_t> live = db::active_file_ids_where(conn, {}, limit, &ids);
  const auto facts = search::SearchFusionEngine::batch_fetch_file_meta(conn, live);
  std::vector<search::SearchResult> out;
  // Walks the id list and not the fetched facts, which keeps the order of the ids. A file without
  // facts is skipped, so the result can be shorter than the limit.
  for (const std::int64_t id : live) {
    const auto it = facts.find(id);
    if (it == facts.end()) continue;
    search::SearchResult r;
    r.file_id = id;
    r.path = it->second.path;
    r.filename = it->second.filename;
    out.push_back(std::move(r));
  }
  return out;
}

// Reads one stored switch leniently. A missing key, or flags that are not an object, give the
// fallback. Otherwise the value counts by its truth: 0, null, an empty string and an empty list
// are off, and any non-empty string is on, even "false".
bool switch_on(const Json& flags, const char* key, bool fallback) {
  if (!flags.is_object() || !flags.contains(key)) return fallback;
  const Json& v = flags[key];
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  return !v.is_null() && !v.empty();
}

// Checks the arguments before the catalog, so a wrong call gets the usage example even where no
// catalog exists yet. The words after the name are joined with single spaces: save Trips red car
// stores the query "red car", with or without quotes around it.
int save(const std::vector<std::string>& args, const std::string& db_path,
         const std::optional<std::string>& description, std::ostream& out, std::ostream& err) {
  if (args.size() < 2) {
    write_error(err, where("save"), "requires NAME and QUERY.");
    err << "  Example: lumatrove collections save \"Coffee Photos\" coffee\n";
    return 1;
  }
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as missing instead of
  // throwing.
  if (!fs::exists(db_path, ec)) {
    write_error(err, where("save"), "no database found. Run 'lumatrove scan <path>' first.");
    return 1;
  }
  std::int64_t id = 0;
  std::optional<db::SavedSearch> saved;
  {
    db::Connection conn = open_catalog(db_path);
    id = db::create_saved_search(conn, args[0], util::join({args.begin() + 1, args.end()}, " "),
                                 description);
    // Reads the row back because the stored form may differ from the arguments. If it cannot be
    // read, the message falls back to the trimmed name and an empty query.
    saved = db::get_saved_search(conn, id);
  }
  // The name and query as stored (trimmed), which list, run and export show.
  const std::string name = saved ? saved->name : util::trim(args[0]);
  const std::string query = saved ? saved->query : std::string();
  out << "Saved collection #" << id << ": " << util::py_repr(name) << " \u2192 "
      << util::py_repr(query) << "\n";
  return 0;
}

// Copies the rows out, then prints them as fixed-width columns measured in code points. A search
// with no recorded count shows a dash, and one with no recorded run shows "never".
int list(const std::string& db_path, std::ostream& out) {
  std::vector<db::SavedSearch> rows;
  {
    db::Connection conn = open_catalog(db_path);
    rows = db::list_saved_searches(conn);
  }
  if (rows.empty()) {
    out << "No saved collections. Create one with:\n"
        << "  lumatrove collections save \"Name\" \"query\"\n";
    return 0;
  }
  const std::string gap = "  ";
  out << util::cp_pad_right("ID", 4) << gap << util::cp_pad_right("Name", 28) << gap
      << util::cp_pad_right("Query", 24) << gap << util::cp_pad_left("Results", 7) << gap
      << util::cp_pad_left("Run", 4) << gap << "Last Run\n";
  std::string rule;
  for (int i = 0; i < 80; ++i) rule += "\u2500";
  out << rule << "\n";
  for (const db::SavedSearch& s : rows) {
    const std::string results =
        s.last_result_count ? util::thousands(*s.last_result_count) : std::string("\u2014");
    const std::string last = s.last_run_at ? util::cp_cut(*s.last_run_at, 10) : "never";
    // Name and query are escaped first, then cut, then padded. A control character grows to four
    // characters when escaped, so cutting before that could push the later columns out of line.
    out << util::cp_pad_right(std::to_string(s.id), 4) << gap
        << util::cp_pad_right(util::cp_cut(terminal_text(s.name), 28), 28) << gap
        << util::cp_pad_right(util::cp_cut(terminal_text(s.query), 24), 24) << gap
        << util::cp_pad_left(results, 7) << gap
        << util::cp_pad_left(std::to_string(s.run_count), 4) << gap << last << "\n";
  }
  return 0;
}

// Runs the stored query and prints the ranked files. When the query's terms name a set of file
// ids, the search result is filtered down to that set afterwards; when they leave no text to
// search for, the set itself is listed.
int run(const std::vector<std::string>& args, const std::string& db_path, std::int64_t limit,
        std::ostream& out, std::ostream& err) {
  const auto id = id_argument(args, "run", err);
  if (!id) return 1;
  db::SavedSearch row;
  std::vector<search::SearchResult> results;
  {
    db::Connection conn = open_catalog(db_path);
    auto found = existing(conn, *id, "run", err);
    if (!found) return 1;
    row = std::move(*found);
    // The stored query's terms restrict the run as they restrict its export.
    const term_resolution::ResolvedTerms terms = resolve_terms_of(conn, db_path, row.query, err);
    const auto& restriction = terms.terms.within_ids;
    search::SearchRequest request;
    request.query = terms.terms.text;
    // Files outside the restriction are dropped after the search, so more are requested than will
    // be shown. The default limit of 20 asks for 400; a limit of 100 asks for 1000, the cap; a
    // limit of 5000 stays 5000, since the request never falls below the limit itself.
    request.limit = restriction ? std::max(limit, std::min<std::int64_t>(limit * 20, 1000)) : limit;
    // A search stored without switches uses each of these sources except vision, which has to be
    // switched on explicitly.
    request.enable_filename = switch_on(row.provider_flags, "filename", true);
    request.enable_ocr = switch_on(row.provider_flags, "ocr", true);
    request.enable_gps = switch_on(row.provider_flags, "gps", true);
    request.enable_audio = switch_on(row.provider_flags, "audio", true);
    request.enable_vision = switch_on(row.provider_flags, "vision", false);
    request.enable_archive = switch_on(row.provider_flags, "archive", true);
    // With no words left there is nothing to rank by, so the engine is bypassed and the files are
    // listed by id, with a dash for their matched sources.
    if (restriction && util::trim(terms.terms.text).empty()) {
      results = listed_files(conn, *restriction, limit);
    } else {
      // No vision provider: a vision switch adds no visual scores here.
      results = search::build_default_engine()->search(conn, request);
    }
    if (restriction) {
      // The binary search needs the restriction's ids in ascending order; in an unsorted list it
      // could miss ids and drop files that belong in the result.
      std::erase_if(results, [&](const search::SearchResult& r) {
        return !std::binary_search(restriction->begin(), restriction->end(), r.file_id);
      });
      if (static_cast<std::int64_t>(results.size()) > limit) {
        // A negative limit becomes 0 here, because converting it to an unsigned size would ask for
        // an enormous list.
        results.resize(static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)));
      }
    }
    // Records the number of files left after filtering and cutting, which list shows under
    // Results. An exception from the search leaves the earlier figures in place.
    db::update_saved_search_stats(conn, *id, static_cast<std::int64_t>(results.size()));
  }
  out << "Collection #" << *id << ": " << util::py_repr(row.name) << "\n"
      << "Query: " << util::py_repr(row.query) << "\n"
      << results.size() << " result(s):\n\n";
  std::size_t n = 0;
  for (const search::SearchResult& r : results) {
    const std::string sources =
        r.matched_sources.empty() ? std::string("\u2014") : util::join(r.matched_sources, ", ");
    out << util::cp_pad_left(std::to_string(++n), 3) << ". " << terminal_text(r.filename) << "\n"
        << "     score: " << util::format_fixed(r.score, 2) << "  matched: " << sources << "\n"
        << "     " << terminal_text(r.path) << "\n\n";
  }
  return 0;
}

// Loads the row first, both to tell an unknown id from a failed delete and to keep the name, which
// the closing message needs once the row is gone.
int remove(const std::vector<std::string>& args, const std::string& db_path, std::ostream& out,
           std::ostream& err) {
  const auto id = id_argument(args, "delete", err);
  if (!id) return 1;
  std::string name;
  bool deleted = false;
  {
    db::Connection conn = open_catalog(db_path);
    const auto found = existing(conn, *id, "delete", err);
    if (!found) return 1;
    name = found->name;
    deleted = db::delete_saved_search(conn, *id);
  }
  if (!deleted) {
    write_error(err, where("delete"), "failed to delete id=" + std::to_string(*id) + ".");
    return 1;
  }
  out << "Deleted collection #" << *id << ": " << util::py_repr(name) << "\n";
  return 0;
}

// Writes the whole text, creating or replacing the file; the system's reason on failure.
std::optional<std::string> write_text(const fs::path& path, const std::string& text) {
  // Clears any error code left by earlier calls, so that a failure below is not reported with an
  // unrelated reason.
  errno = 0;
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (file) file.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffered text, so a full disk may show up only here; the stream is tested
  // once more afterwards. Each step is skipped once the stream has failed.
  if (file) file.close();
  if (file) return std::nullopt;
  const int code = errno;
  return code != 0 ? std::string(std::strerror(code)) : std::string("write failed");
}

// Formats the matches as text inside the catalog block, then writes that text to the file or to
// standard output.
int export_one(const std::vector<std::string>& args, const std::string& db_path,
               const std::string& format, const std::optional<std::string>& output,
               std::ostream& out, std::ostream& err) {
  const auto id = id_argument(args, "export", err);
  if (!id) return 1;
  db::SavedSearchExport exported;
  {
    db::Connection conn = open_catalog(db_path);
    const auto found = existing(conn, *id, "export", err);
    if (!found) return 1;
    const term_resolution::ResolvedTerms terms = resolve_terms_of(conn, db_path, found->query, err);
    // Only a query the full-text engine cannot parse lists nothing; a failing catalog throws.
    exported = db::export_saved_search_results(conn, terms.full_text, kExportLimit, format,
                                               terms.terms.within_ids);
    // Recorded before the text is written, so an export counts as a run even if its output file
    // then cannot be written.
    db::update_saved_search_stats(conn, *id, exported.count);
  }
  if (output) {
    if (const auto failure = write_text(*output, exported.text)) {
      write_error(err, where("export"), "cannot write file: " + *failure);
      return 1;
    }
    out << "Exported " << exported.count << " result(s) to " << *output << "\n";
    return 0;
  }
  // Printed without a heading, and notices go to the error stream, so redirected output holds just
  // the export.
  out << exported.text;
  return 0;
}

}  // namespace

// Dispatches on the action name. The fallbacks for limit and format repeat the parser's defaults,
// so both places must change together.
int cmd_collections(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string action = options.text("action").value_or("");
  const std::vector<std::string> args = options.texts("args");
  const std::string db_path = resolve_db_path(options.text("db"));
  std::error_code ec;
  // save is left out because it checks its arguments first and then looks for the catalog itself.
  if (action != "save" && !fs::exists(db_path, ec)) {
    write_error(err, kCommand, "no database found. Run 'lumatrove scan <path>' first.");
    return 1;
  }
  if (action == "save") return save(args, db_path, options.text("description"), out, err);
  if (action == "list") return list(db_path, out);
  if (action == "run") return run(args, db_path, options.integer("limit").value_or(20), out, err);
  if (action == "delete") return remove(args, db_path, out, err);
  if (action == "export") {
    return export_one(args, db_path, options.text("format").value_or("csv"),
                      options.text("output"), out, err);
  }
  write_error(err, kCommand, "unknown action " + util::py_repr(action) + ".");
  return 1;
}

Command collections_command() {
  const auto setup = [](Parser& p) {
    // These choices must match the names compared in cmd_collections; a name added here alone
    // would end in its "unknown action" message.
    p.add_positional("action")
        .metavar("ACTION")
        .choices({"save", "list", "run", "delete", "export"})
        .help("save, list, run, delete or export.");
    // The number of words differs by action, so the parser accepts any number and each action
    // checks what it needs.
    p.add_positional("args")
        .metavar("ARG")
        .arity(Arity::kZeroOrMore)
        .help("save: NAME then QUERY words; run, delete, export: ID.");
    p.add_option("--db").metavar("DB_PATH").help(
        "Catalog file (default: ~/.lumatrove/lumatrove.db).");
    p.add_option("--description").metavar("TEXT").help("save: description to store with it.");
    p.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{20})
        .help("run: results shown (default: 20).");
    p.add_option("--format")
        .metavar("FMT")
        .choices({"csv", "txt"})
        .default_value(std::string("csv"))
        .help("export: csv or txt (default: csv).");
    p.add_option("--output").metavar("PATH").help(
        "export: write to this file instead of standard output.");
  };
  return {std::string(kCommand), "Manage saved searches and dynamic collections.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_collections(options, out, err);
          }};
}

}  // namespace lumatrove::cli
