// The benchmark commands: the fixed corpus and the suite tools.
#include "lumatrove/cli/benchmark_commands.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "lumatrove/benchmark/capture.h"
#include "lumatrove/benchmark/mode_report.h"
#include "lumatrove/benchmark/preview_impact.h"
#include "lumatrove/benchmark/ranking_compare.h"
#include "lumatrove/benchmark/runner.h"
#include "lumatrove/benchmark/storage.h"
#include "lumatrove/benchmark/trend.h"
#include "lumatrove/cli/common.h"
#include "lumatrove/cli/parser.h"
#include "lumatrove/db/schema.h"
#include "lumatrove/search/benchmark.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/number_format.h"
#include "lumatrove/util/quote.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"
#include "lumatrove/util/utf8.h"
#include "lumatrove/vision/provider.h"

namespace lumatrove::cli {

namespace fs = std::filesystem;
namespace bm = lumatrove::benchmark;

namespace {

// Implements the benchmark commands and declares their options: one runs a query corpus, the
// others run, extend, compare and chart YAML suites. Each handler resolves the database paths,
// checks that the needed file exists, opens it, lets the benchmark library do the work, and then
// prints text, JSON or CSV. Suites are handled one after another, and one that cannot be loaded
// sets exit code 1 without stopping the rest. The suite run writes to the history store that the
// trend command later reads. The two functions at the end tie options and handlers together for
// the registry.
constexpr const char* kBenchmark = "benchmark";
// This name and the one before it also register the commands, and the help listing places them by
// the same texts; the longer names below only label error lines.
constexpr const char* kSuite = "benchmark-suite";
constexpr const char* kRun = "benchmark-suite run";
constexpr const char* kCapture = "benchmark-suite capture";
constexpr const char* kImpact = "benchmark-suite preview-impact";
constexpr const char* kCompare = "benchmark-suite compare-modes";
constexpr const char* kTrend = "benchmark-suite trend";

std::string plain(double v) { return util::py_float_repr(v); }
std::string plain_or_na(const std::optional<double>& v) { return v ? plain(*v) : "n/a"; }
std::string rank_or_dash(const std::optional<std::int64_t>& v) {
  return v ? std::to_string(*v) : std::string("-");
}

// Takes a fraction, not a percentage, and rounds halves to the even number: 0.875 gives 87.5 and
// prints "88%", while 0.125 gives 12.5 and prints "12%".
std::string whole_percent(const std::optional<double>& rate) {
  if (!rate) return "n/a";
  return std::to_string(static_cast<std::int64_t>(util::round_half_even(*rate * 100.0, 0))) + "%";
}

// "+0.5", "-0.9", "+0": three decimals with the sign, trailing zeros and point removed.
std::string signed_delta(const std::optional<double>& v) {
  if (!v) return "n/a";
  // Three fixed decimals guarantee a point in the text, so removing zeros stops there: 10 goes
  // from "+10.000" to "+10." and then "+10", not "+1".
  std::string text = util::format_fixed(*v, 3);
  if (text[0] != '-') text = "+" + text;
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

std::string json_text(const Json& value) {
  util::DumpOptions options;
  options.indent = 2;
  return util::dumps(value, options) + "\n";
}

// One object alone, or an array of zero or several.
std::string json_one_or_array(const std::vector<Json>& items) {
  // The shape follows the number of reports made, not of suites asked for: two suites of which one
  // fails to load still give a single object, and none at all gives an empty array.
  if (items.size() == 1) return json_text(items.front());
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return json_text(list);
}

// Callers test that the file exists before coming here, so a mistyped path is reported as missing.
// The schema is applied before any query runs.
db::Connection open_catalog(const std::string& path) {
  db::Connection conn = db::open_db(path);
  db::apply_schema(conn);
  return conn;
}

bool has_vision_case(const bm::BenchmarkSuite& suite) {
  return std::any_of(suite.cases.begin(), suite.cases.end(),
                     [](const bm::BenchmarkCase& c) { return c.search_mode == "vision"; });
}

// The vision model is loaded only for suites with a vision case, and tried again for the next
// such suite after a failure.
class VisionSlot {
 public:
  // Holds the hooks by reference, so they must outlive the slot. The tail completes the warning,
  // closing bracket included, as each command describes the effect on its vision cases
  // differently.
  VisionSlot(const BenchmarkHooks& hooks, std::string tail) : hooks_(hooks), tail_(std::move(tail)) {}

  void prepare(const bm::BenchmarkSuite& suite, std::ostream* out) {
    // A provider that has been loaded is kept for all later suites, so the model is loaded at most
    // once per command.
    if (provider_ || !has_vision_case(suite)) return;
    try {
      provider_ = hooks_.load_vision ? hooks_.load_vision() : vision::make_default_provider();
    } catch (const std::exception& e) {
      provider_.reset();
      // Without a stream the failure goes unmentioned; the JSON and CSV modes pass none so that
      // their output stays parseable. The command carries on with an empty provider.
      if (out) *out << "  (vision provider unavailable: " << e.what() << tail_ << '\n';
    }
  }
  const std::shared_ptr<vision::VisionProvider>& provider() const { return provider_; }

 private:
  const BenchmarkHooks& hooks_;
  std::string tail_;
  std::shared_ptr<vision::VisionProvider> provider_;
};

// Loads one suite, or reports why not; false when it failed.
std::optional<bm::BenchmarkSuite> load_or_report(const std::string& path, std::ostream& err,
                                                 const char* where) {
  // Any standard exception counts as a failure of this one suite, which lets the callers' loops go
  // on to the next path.
  try {
    return bm::load_suite(path);
  } catch (const std::exception& e) {
    write_error(err, where, e.what());
    return std::nullopt;
  }
}

bool require_catalog(const std::string& db_path, std::ostream& err, const char* where) {
  if (fs::exists(db_path)) return true;
  write_error(err, where, "catalog database not found: " + db_path);
  return false;
}

// Whole seconds in a fixed-width form, so the texts sort in time order. Runs recorded within one
// second share the same text.
std::string now_utc() {
  const auto now = std::chrono::system_clock::now();
  return util::format_utc(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
      "%Y-%m-%dT%H:%M:%SZ");
}

void print_suite_trend(std::ostream& out, const bm::SuiteTrend& trend) {
  const auto s = trend.summary();
  out << "Suite trend: " << trend.suite_name << "  (" << s.runs << " runs)\n";
  out << "  REPORTING ONLY -- reads recorded history; changes nothing.\n";
  // A suite without runs ends here, with the blank line that also closes the full report, so
  // several trends print evenly one after another.
  if (trend.points.empty()) {
    out << "  (no runs recorded)\n\n";
    return;
  }
  out << "  direction: " << s.direction << "  pass-rate delta " << plain_or_na(s.pass_rate_delta)
      << "  avg-rank delta " << plain_or_na(s.average_rank_delta) << '\n';
  for (const auto& p : trend.points) {
    out << "    run " << p.run_id << " [" << p.run_at << "] mode=" << p.ranking_mode << " "
        << p.passed_cases << "/" << p.total_cases << " (" << whole_percent(p.pass_rate)
        << ") avg-rank " << plain_or_na(p.average_best_rank) << '\n';
  }
  out << '\n';
}

// Accepts an optional sign and digits with white space around them: " +7 " is 7. A lone sign, an
// empty text or a number beyond 64 bits gives nothing.
std::optional<std::int64_t> parse_whole(const std::string& text) {
  const std::string t = util::trim(text);
  if (t.empty()) return std::nullopt;
  std::size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // Every character is checked first because stoll would stop quietly at the first bad one and
  // read "3x" as 3.
  for (std::size_t j = i; j < t.size(); ++j) {
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  }
  try {
    return std::stoll(t);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// Returns 1 when the catalog is missing, the run throws or the JSON file cannot be written, and 0
// otherwise. The quality of the results does not affect the code.
int cmd_benchmark(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (!fs::exists(db_path)) {
    write_error(err, kBenchmark, "no database found. Run 'lumatrove scan <path>' first.");
    return 1;
  }
  db::Connection conn = open_catalog(db_path);
  const std::vector<std::string> given = options.texts("queries");
  // Repeats the default declared in benchmark_command, for arguments that carry no limit; change
  // both together.
  const std::int64_t limit = options.integer("limit").value_or(10);
  const bool vision = options.flag("vision");
  // Must follow the same rule as the call to run below, where an empty list selects the fixed
  // corpus; otherwise the heading would give the wrong number of queries.
  const std::size_t count = given.empty() ? search::kBenchmarkCorpus.size() : given.size();
  // "--json -": the JSON alone on standard output, so it can be piped; the text report goes to
  // standard error.
  const std::optional<std::string> json_path = options.text("json");
  const bool json_to_out = json_path && *json_path == "-";
  std::ostream& text = json_to_out ? err : out;
  text << "Lumatrove Search Benchmark\n"
      << "Database: " << db_path << '\n'
      << "Queries:  " << count << " | Limit: " << limit << " | Vision: "
      << (vision ? "True" : "False") << "\n\n";
  search::BenchmarkReport report;
  try {
    const auto engine = bm::build_benchmark_engine();
    // The benchmark is built on the engine and declared after it, so it is destroyed first.
    search::SearchBenchmark bench(*engine);
    report = bench.run(conn, given.empty() ? std::nullopt
                                           : std::optional<std::vector<std::string>>(given),
                       limit, vision);
  } catch (const std::exception& e) {
    write_error(err, kBenchmark, std::string("error during run: ") + e.what());
    return 1;
  }
  text << report.summary() << '\n';
  if (json_to_out) {
    out << report.to_json() << '\n';
    out.flush();
  } else if (json_path) {
    std::ofstream file(*json_path, std::ios::binary | std::ios::trunc);
    file << report.to_json();
    // Closing before the test brings out errors that appear only when buffered data is written.
    // The one check then covers a failed open, write or close.
    file.close();
    if (!file) {
      write_error(err, kBenchmark, "cannot write JSON: " + util::os_error_text(errno, *json_path));
      return 1;
    }
    out << "\nJSON report written to " << *json_path << '\n';
  }
  return 0;
}

// Runs when no second-level command was chosen: that level is declared optional, and the handlers
// set on the nested parsers replace this one.
int cmd_benchmark_suite(const ParsedArgs&, std::ostream&, std::ostream& err) {
  write_error(err, kSuite, "a subcommand is required (run, capture, preview-impact).");
  return 1;
}

// Searches the catalog and records every suite that loads in the separate history store. The exit
// code is 1 if a suite could not be loaded or any case failed, so a script can use it as a pass
// mark; the remaining suites still run.
int cmd_benchmark_suite_run(const ParsedArgs& options, std::ostream& out, std::ostream& err,
                            const BenchmarkHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  // Checked before the history store is opened, so a wrong catalog path ends the command without
  // touching the history.
  if (!require_catalog(db_path, err, kRun)) return 1;
  db::Connection conn = open_catalog(db_path);
  const std::string history_path = bm::resolve_history_db_path(options.text("history"));
  db::Connection history = bm::open_history_db(history_path);
  const std::int64_t window = options.integer("search_window").value_or(50);
  const std::string mode = options.text("ranking_mode").value_or("classic");
  const bool quiet = options.flag("quiet");
  // Declared outside the loop so that one loaded model serves all the suites.
  VisionSlot vision(hooks, " -- vision cases will score as not-found)");
  int code = 0;
  for (const std::string& path : options.texts("suites")) {
    const auto suite = load_or_report(path, err, kRun);
    if (!suite) {
      code = 1;
      continue;
    }
    // Has to come before the run, which takes whatever provider is in the slot. The warning is
    // printed even with --quiet, which silences only the lines of run_suite.
    vision.prepare(*suite, &out);
    out << "Suite: " << suite->suite << "  (" << suite->cases.size() << " cases)  [" << path
        << "]";
    if (mode != "classic") out << "  [ranking_mode=" << mode << "]";
    out << '\n';
    const bm::SuiteRunResult result =
        bm::run_suite(*suite, conn, vision.provider(), window, mode, quiet ? nullptr : &out);
    bm::RunMeta meta;
    if (vision.provider()) meta.vision_model_name = vision.provider()->model_name();
    // The ranking mode is stored in the notes as "ranking_mode=<mode>". The trend reports read it
    // back from there, so writer and reader must agree on the form.
    meta.notes = bm::format_run_notes(mode);
    // Recorded whether or not cases failed; the trend needs the bad runs as much as the good ones.
    const std::int64_t run_id =
        bm::record_run(history, now_utc(), suite->suite, suite->source_path,
                       bm::outcomes_to_records(result.outcomes), meta);
    out << "  -> " << result.passed_cases() << "/" << result.total_cases()
        << " passed (run_id=" << run_id << " in " << history_path << ")\n\n";
    if (result.passed_cases() < result.total_cases()) code = 1;
  }
  return code;
}

// Adds one case to a suite file. The expected file comes either straight from --file or from a
// catalog lookup by --file-id, and exactly one of them must be given. Both checks are made before
// anything is opened.
int cmd_benchmark_suite_capture(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const auto file = options.text("file");
  const auto file_id = options.integer("file_id");
  if (file && file_id) {
    write_error(err, kCapture, "--file and --file-id are mutually exclusive.");
    return 1;
  }
  if (!file && !file_id) {
    write_error(err, kCapture, "one of --file or --file-id is required.");
    return 1;
  }
  bm::CaptureRequest req;
  // The parser requires suite and query, so the empty fallbacks matter only for arguments put
  // together in another way.
  req.suite_path = options.text("suite").value_or("");
  req.query = options.text("query").value_or("");
  req.acceptable_rank = options.integer("rank").value_or(bm::kDefaultAcceptableRank);
  req.case_id = options.text("id");
  req.search_mode = options.text("search_mode");
  req.notes = options.text("notes");
  try {
    // The catalog is needed for the id lookup alone; with --file the command works without any
    // database.
    if (file_id) {
      const std::string db_path = resolve_db_path(options.text("db"));
      if (!require_catalog(db_path, err, kCapture)) return 1;
      db::Connection conn = open_catalog(db_path);
      req.expected_file = bm::resolve_filename_for_file_id(conn, *file_id);
    } else {
      req.expected_file = *file;
    }
    // Returns the id in use, which the message needs because the case may have been given a
    // generated one.
    const std::string id = bm::append_case_to_suite(req);
    out << "Added case '" << id << "' to " << req.suite_path << '\n'
        << "  query:           " << util::py_repr(req.query) << '\n'
        << "  expected file:   " << util::py_repr(req.expected_file) << '\n'
        << "  acceptable_rank: " << req.acceptable_rank << '\n';
    // Capture errors and missing files become error lines below and end in exit code 1. Other
    // exceptions leave this handler and are reported by run_main.
    return 0;
  } catch (const bm::CaptureError& e) {
    write_error(err, kCapture, e.what());
  } catch (const FileNotFoundError& e) {
    write_error(err, kCapture, e.what());
  }
  return 1;
}

// Compares actual and preview ranks for each suite. The exit code tells only whether every suite
// could be loaded; worsened cases do not change it.
int cmd_benchmark_suite_preview_impact(const ParsedArgs& options, std::ostream& out,
                                       std::ostream& err, const BenchmarkHooks& hooks) {
  const std::string db_path = resolve_db_path(options.text("db"));
  if (!require_catalog(db_path, err, kImpact)) return 1;
  db::Connection conn = open_catalog(db_path);
  // Zero and negative values are raised to 1, so --top-k 0 counts the first place.
  const std::int64_t top_k = std::max<std::int64_t>(1, options.integer("top_k").value_or(5));
  const std::int64_t window = options.integer("search_window").value_or(50);
  const bool json = options.flag("json");
  VisionSlot vision(hooks, " -- vision cases will report as unavailable)");
  std::vector<Json> reports;
  int code = 0;
  for (const std::string& path : options.texts("suites")) {
    const auto suite = load_or_report(path, err, kImpact);
    if (!suite) {
      code = 1;
      continue;
    }
    vision.prepare(*suite, json ? nullptr : &out);
    const bm::SuitePreviewImpact report = bm::evaluate_suite_preview_impact(
        *suite, conn, nullptr, vision.provider(), top_k, window);
    if (json) {
      // Collected and printed after the loop, because several reports must form one JSON document.
      reports.push_back(report.to_json());
      continue;
    }
    const auto s = report.summary();
    out << "Suite: " << report.suite_name << "  (" << s.total_cases << " cases)  ["
        << report.suite_source_path << "]\n"
        << "  DIAGNOSTIC ONLY -- does not change real search results.\n"
        << "  improved=" << s.improved << "  worsened=" << s.worsened
        << "  unchanged=" << s.unchanged << "  unavailable=" << s.unavailable << '\n'
        << "  avg actual rank=" << plain_or_na(s.average_actual_rank)
        << "  avg preview rank=" << plain_or_na(s.average_preview_rank)
        << "  net rank delta=" << s.net_rank_delta << '\n'
        << "  entered top-" << s.top_k << "=" << s.entered_top_k << "  left top-" << s.top_k
        << "=" << s.left_top_k << "  verdict=" << s.verdict << '\n';
    for (const auto& c : report.cases) {
      // Eleven columns fit "unavailable", the longest of the four outcomes counted above, so the
      // ids line up.
      out << "    [" << util::cp_pad_right(c.impact, 11) << "] " << c.case_id << ": \"" << c.query
          << "\" -> actual " << rank_or_dash(c.actual_rank) << " / preview "
          << rank_or_dash(c.preview_rank) << '\n';
    }
    out << '\n';
  }
  if (json) out << json_one_or_array(reports);
  return code;
}

// Runs each suite under every mode in the list. The first mode is the baseline, and the first two
// also get a detailed pairwise report. The mode list is checked before the catalog is opened, so
// an unknown mode fails early.
int cmd_benchmark_suite_compare_modes(const ParsedArgs& options, std::ostream& out,
                                      std::ostream& err, const BenchmarkHooks& hooks) {
  std::vector<std::string> modes;
  for (const std::string& piece : util::split(options.text("modes").value_or(""), ',')) {
    const std::string item = util::trim(piece);
    // Skips blank pieces, so a trailing or doubled comma does no harm.
    if (item.empty()) continue;
    std::string mode;
    try {
      mode = search::normalize_ranking_mode(item);
    } catch (const ValueError& e) {
      write_error(err, kCompare, e.what());
      return 1;
    }
    // Duplicates are removed after normalizing, so two spellings of one mode count once. Order is
    // kept because position decides which mode is the baseline: "classic, intent_aware,classic"
    // leaves classic, then intent_aware.
    if (std::find(modes.begin(), modes.end(), mode) == modes.end()) modes.push_back(mode);
  }
  // Reached when the list held nothing but commas and blanks, or was not given at all.
  if (modes.empty()) modes = {"classic", "intent_aware"};
  const std::string db_path = resolve_db_path(options.text("db"));
  if (!require_catalog(db_path, err, kCompare)) return 1;
  db::Connection conn = open_catalog(db_path);
  const std::int64_t window = options.integer("search_window").value_or(50);
  const std::int64_t top_k = std::max<std::int64_t>(1, options.integer("top_k").value_or(5));
  const std::string sort = options.text("sort").value_or("delta");
  const bool json = options.flag("json");
  const bool csv = options.flag("csv");
  const bool per_case = options.flag("per_case");
  VisionSlot vision(hooks, " -- vision cases will report as not-found)");
  std::vector<Json> objects;
  std::vector<std::string> csvs;
  int code = 0;
  for (const std::string& path : options.texts("suites")) {
    const auto suite = load_or_report(path, err, kCompare);
    if (!suite) {
      code = 1;
      continue;
    }
    vision.prepare(*suite, json || csv ? nullptr : &out);
    const bm::ModeComparison cmp =
        bm::compare_ranking_modes(*suite, conn, nullptr, vision.provider(), modes, window);
    std::optional<bm::ModeReport> pair;
    // Further modes appear in the averages and deltas but not in this pair. With a single mode
    // there is no pair, and the parts below that depend on it are left out.
    if (modes.size() >= 2) pair = bm::build_mode_report(cmp, *suite, modes[0], modes[1], top_k);
    // CSV is tested before JSON here and again after the loop, so it wins when both flags are set.
    // The two places must keep the same order.
    if (csv) {
      if (pair) csvs.push_back(pair->to_csv(sort));
      continue;
    }
    if (json) {
      Json object = cmp.to_json();
      // The key is present only when there is a pair, so readers of the JSON must allow for its
      // absence.
      if (pair) object["pairwise"] = pair->to_json();
      objects.push_back(std::move(object));
      continue;
    }
    out << "Suite: " << cmp.suite_name << "  [" << cmp.suite_source_path << "]\n"
        << "  REPORTING ONLY -- does not change real search results.\n";
    for (const auto& s : cmp.stats) {
      out << "  " << util::cp_pad_right(s.ranking_mode, 13) << " average rank: "
          << util::cp_pad_right(plain_or_na(s.average_rank), 6) << " (passed " << s.passed << "/"
          << s.total_cases << ", available " << s.available << ")\n";
    }
    for (const auto& [mode, delta] : cmp.deltas()) {
      out << "  delta (" << mode << " vs " << cmp.baseline_mode << "): " << signed_delta(delta)
          << '\n';
    }
    if (pair) {
      const auto s = pair->summary();
      out << "  " << pair->candidate_mode << " vs " << pair->baseline_mode << ": improved "
          << s.improved << " / worsened " << s.worsened << " / unchanged " << s.unchanged
          << " / unavailable " << s.unavailable << '\n'
          << "  avg improvement " << plain_or_na(s.average_improvement) << " / avg degradation "
          << plain_or_na(s.average_degradation) << " / avg rank delta "
          << plain_or_na(s.average_rank_delta) << " (verdict: " << s.verdict << ")\n"
          << "  top-" << s.top_k << " gained " << s.top_k_gained << " / lost " << s.top_k_lost
          << '\n';
      // Affects the text report alone; the JSON and CSV branches have already moved on to the next
      // suite.
      if (per_case) {
        out << "  per-case (sorted by " << sort << "):\n";
        for (const auto& c : pair->sorted_cases(sort)) {
          out << "    [" << util::cp_pad_right(c.classification, 11) << "] " << c.case_id << ": \""
              << c.query << "\" -> " << pair->baseline_mode << " "
              << rank_or_dash(c.baseline_rank) << " / " << pair->candidate_mode << " "
              << rank_or_dash(c.candidate_rank) << '\n';
        }
      }
    }
    out << '\n';
  }
  if (csv) {
    std::string joined;
    for (std::size_t i = 0; i < csvs.size(); ++i) {
      std::string text = csvs[i];
      // Takes one closing line break off each table, since the joining and the final output add
      // their own: "a\n" and "b\n" become "a\nb\n" without a blank line between them.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      if (i) joined += '\n';
      joined += text;
    }
    out << joined << '\n';
  } else if (json) {
    out << json_one_or_array(objects);
  }
  return code;
}

// Reports on recorded runs in one of four forms, tried in this order: two runs compared, runs
// grouped by mode, one suite, or every suite. The first that applies returns, so --compare-runs
// ignores --suite, --limit and --by-mode, and --by-mode ignores --limit.
int cmd_benchmark_suite_trend(const ParsedArgs& options, std::ostream& out, std::ostream& err) {
  const std::string path = bm::resolve_history_db_path(options.text("history"));
  const bool json = options.flag("json");
  // A history that does not exist yet is a normal state and not an error: it is answered with exit
  // code 0 before the store is opened. The JSON form marks it with "empty" so that scripts can
  // tell it from recorded data.
  if (!fs::exists(path)) {
    if (json) {
      Json object = Json::object();
      object["history_db_path"] = path;
      object["empty"] = true;
      out << json_text(object);
    } else {
      out << "No benchmark history yet (" << path
          << "). Run 'lumatrove benchmark-suite run <suite.yaml>' to record one.\n";
    }
    return 0;
  }
  db::Connection conn = bm::open_history_db(path);
  const auto suite = options.text("suite");
  const auto limit = options.integer("limit");
  if (const auto pair = options.text("compare_runs")) {
    std::vector<std::string> parts;
    // Trimming allows a blank after the comma, as in "3, 7".
    for (const auto& p : util::split(*pair, ',')) parts.push_back(util::trim(p));
    // Counted before parsing, so that a wrong number of ids and an id that is not a number get
    // different messages.
    if (parts.size() != 2) {
      write_error(err, kTrend,
                  "--compare-runs needs exactly two run ids, e.g. --compare-runs 3,7");
      return 1;
    }
    const auto a = parse_whole(parts[0]);
    const auto b = parse_whole(parts[1]);
    if (!a || !b) {
      write_error(err, kTrend, "--compare-runs ids must be integers.");
      return 1;
    }
    const auto cmp = bm::compare_runs(conn, *a, *b);
    // Nothing comes back when either run is missing, without telling which one; the message
    // therefore names both ids.
    if (!cmp) {
      write_error(err, kTrend,
                  "run id " + std::to_string(*a) + " or " + std::to_string(*b) +
                      " not found in " + path + ".");
      return 1;
    }
    if (json) {
      out << json_text(cmp->to_json());
      return 0;
    }
    const auto s = cmp->summary();
    // A minus sign comes with the number itself, so only zero and positive passed deltas get a
    // sign added: 2 prints as "+2" and 0 as "+0".
    out << "Run comparison: #" << *a << " (" << cmp->run_a.ranking_mode << ") vs #" << *b << " ("
        << cmp->run_b.ranking_mode << ")\n"
        << "  REPORTING ONLY -- reads recorded history; changes nothing.\n"
        << "  improved " << s.improved << " / worsened " << s.worsened << " / unchanged "
        << s.unchanged << " / unavailable " << s.unavailable << '\n'
        << "  pass-rate delta " << plain_or_na(s.pass_rate_delta) << "  avg-rank delta "
        << plain_or_na(s.average_rank_delta) << "  passed delta "
        << (s.passed_delta >= 0 ? "+" : "") << s.passed_delta << '\n';
    for (const auto& c : cmp->cases) {
      out << "    [" << util::cp_pad_right(c.classification, 11) << "] " << c.case_id << ": \""
          << c.query << "\" -> #" << *a << " " << rank_or_dash(c.rank_a) << " / #" << *b << " "
          << rank_or_dash(c.rank_b) << '\n';
    }
    out << '\n';
    return 0;
  }
  if (options.flag("by_mode")) {
    // Without a suite name this covers the runs of all suites together.
    const auto report = bm::compare_modes_across_history(conn, suite);
    if (json) {
      out << json_text(report.to_json());
      return 0;
    }
    out << "Ranking mode history: " << (suite ? *suite : std::string("all suites")) << '\n'
        << "  REPORTING ONLY -- mode recovered from run notes; 'unspecified' = pre-Phase-20J "
           "runs.\n";
    if (report.stats.empty()) {
      out << "  (no runs recorded)\n\n";
      return 0;
    }
    for (const auto& s : report.stats) {
      out << "  " << util::cp_pad_right(s.ranking_mode, 13) << " runs " << s.runs
          << "  avg pass-rate " << whole_percent(s.average_pass_rate) << "  avg of avg-rank "
          << plain_or_na(s.average_of_avg_rank) << "  (" << s.total_passed << "/"
          << s.total_cases << " cases passed)\n";
    }
    out << '\n';
    return 0;
  }
  if (suite) {
    // A name without recorded runs is not an error: the trend is empty, the text says so, and the
    // exit code is 0.
    const auto trend = bm::compute_suite_trend(conn, *suite, limit);
    if (json) {
      out << json_text(trend.to_json());
    } else {
      print_suite_trend(out, trend);
    }
    return 0;
  }
  const auto names = bm::get_distinct_suite_names(conn);
  if (names.empty()) {
    if (json) {
      // Keeps the shape of the filled report, an object with a "suites" array, so readers need no
      // special case for an empty store.
      Json object = Json::object();
      object["suites"] = Json::array();
      out << json_text(object);
    } else {
      out << "No benchmark runs recorded yet.\n";
    }
    return 0;
  }
  Json list = Json::array();
  for (const auto& name : names) {
    // The limit applies to each suite separately: with --limit 5 every suite shows up to five
    // runs.
    const auto trend = bm::compute_suite_trend(conn, name, limit);
    if (json) {
      list.push_back(trend.to_json());
    } else {
      print_suite_trend(out, trend);
    }
  }
  if (json) {
    Json object = Json::object();
    object["suites"] = std::move(list);
    out << json_text(object);
  }
  return 0;
}

// Bundles name, help, option set-up and handler for the registry. build_parser sets the handler
// and then runs the set-up on the command's own parser.
Command benchmark_command() {
  const auto setup = [](Parser& p) {
    p.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    p.add_option("--queries")
        .metavar("QUERY")
        .arity(Arity::kOneOrMore)
        .help("Run only these queries (default: the fixed corpus).");
    // Only the exact value "-" means standard output; anything else is taken as a file path.
    p.add_option("--json").metavar("PATH").help(
        "Also write the full report as JSON to PATH; '-' writes it to standard output (the text "
        "report then goes to standard error).");
    p.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{10})
        .help("Results per query (default: 10).");
    p.add_flag("--vision", "Switch the vision provider on in each request.");
  };
  return {kBenchmark, "Run the search quality benchmark against the catalog.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_benchmark(options, out, err);
          }};
}

// Declares the suite command and its five nested commands. The small lambdas at the top add the
// options that several of them share, which keeps names, defaults and help texts alike.
Command benchmark_suite_command() {
  const auto setup = [](Parser& p) {
    // Optional, so that the bare command reaches cmd_benchmark_suite and gets its own message
    // rather than a parser error.
    p.add_subcommands("suite_command", /*required=*/false);
    const std::vector<std::string> ranking_modes(search::kValidRankingModes.begin(),
                                                 search::kValidRankingModes.end());
    auto db_option = [](Parser& sub) {
      sub.add_option("--db").metavar("DB_PATH").help("Catalog database file.");
    };
    auto window_option = [](Parser& sub) {
      // Handlers read this as "search_window": hyphens in an option become underscores in its key.
      // A rename must be made in both places.
      sub.add_option("--search-window")
          .metavar("N")
          .type(ValueType::kInteger)
          .default_value(std::int64_t{50})
          .help("Results requested per query (default: 50).");
    };
    auto suites = [](Parser& sub) {
      sub.add_positional("suites")
          .metavar("SUITE_YAML")
          .arity(Arity::kOneOrMore)
          .help("Benchmark suite YAML files.");
    };

    Parser& run = p.add_subcommand("run", "Execute one or more benchmark suite YAML files.");
    run.set_handler([](const ParsedArgs& o, std::ostream& out, std::ostream& err) {
      return cmd_benchmark_suite_run(o, out, err);
    });
    suites(run);
    db_option(run);
    run.add_option("--history")
        .metavar("HISTORY_DB_PATH")
        .help("Benchmark history store (default: ~/.lumatrove/benchmark_history.db).");
    window_option(run);
    run.add_flag("--quiet", "No per-case lines.");
    run.add_option("--ranking-mode")
        .metavar("MODE")
        .choices(ranking_modes)
        .default_value(std::string("classic"))
        .help("Ranking mode applied before scoring (default: classic).");

    Parser& capture = p.add_subcommand(
        "capture", "Append a benchmark case to an existing suite YAML from a real search result.");
    capture.set_handler([](const ParsedArgs& o, std::ostream& out, std::ostream& err) {
      return cmd_benchmark_suite_capture(o, out, err);
    });
    capture.add_option("--suite").metavar("SUITE_YAML").required().help("Suite file to append to.");
    capture.add_option("--query").metavar("TEXT").required().help(
        "The query that produced the result.");
    // Neither this nor --file-id is marked as required, because the rule is that exactly one is
    // given; the handler checks that.
    capture.add_option("--file").metavar("FILENAME").help(
        "Expected file name or path suffix (excludes --file-id).");
    capture.add_option("--file-id")
        .metavar("ID")
        .type(ValueType::kInteger)
        .help("Expected file's catalog id; its file name is looked up (excludes --file).");
    capture.add_option("--rank")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(bm::kDefaultAcceptableRank)
        .help("Acceptable rank (default: 5).");
    capture.add_option("--id").metavar("CASE_ID").help("Case id (default: generated).");
    capture.add_option("--search-mode")
        .metavar("MODE")
        .choices({"text", "vision", "hybrid"})
        .help("The case's search mode (default: the suite's).");
    capture.add_option("--notes").metavar("TEXT").help("Free note stored with the case.");
    db_option(capture);

    Parser& impact = p.add_subcommand(
        "preview-impact", "Report whether the Phase 20G ranking preview would help or hurt a suite.");
    impact.set_handler([](const ParsedArgs& o, std::ostream& out, std::ostream& err) {
      return cmd_benchmark_suite_preview_impact(o, out, err);
    });
    suites(impact);
    db_option(impact);
    impact.add_option("--top-k")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{5})
        .help("Threshold of the entered/left top-k counts (default: 5).");
    window_option(impact);
    impact.add_flag("--json", "Print the reports as JSON.");

    Parser& compare = p.add_subcommand(
        "compare-modes", "Compare ranking modes (classic vs intent_aware) on a suite.");
    compare.set_handler([](const ParsedArgs& o, std::ostream& out, std::ostream& err) {
      return cmd_benchmark_suite_compare_modes(o, out, err);
    });
    suites(compare);
    db_option(compare);
    // Holds a whole list in one text, so it has no fixed choices; the handler splits it and checks
    // each mode.
    compare.add_option("--modes")
        .metavar("LIST")
        .default_value(std::string("classic,intent_aware"))
        .help("Comma-separated ranking modes; the first is the baseline.");
    window_option(compare);
    compare.add_flag("--json", "Print the reports as JSON.");
    compare.add_option("--top-k")
        .metavar("N")
        .type(ValueType::kInteger)
        .default_value(std::int64_t{5})
        .help("Threshold of the pairwise top-k gained/lost counts (default: 5).");
    compare.add_flag("--per-case", "Also print the per-case table.");
    // The same key orders the printed table and the CSV rows, but it has no effect on the JSON.
    compare.add_option("--sort")
        .metavar("KEY")
        .choices({"delta", "case", "baseline", "candidate"})
        .default_value(std::string("delta"))
        .help("Order of the per-case table and of the CSV (default: delta).");
    compare.add_flag("--csv", "Print the pairwise per-case comparison as CSV.");

    Parser& trend =
        p.add_subcommand("trend", "Report benchmark trends over recorded run history.");
    trend.set_handler([](const ParsedArgs& o, std::ostream& out, std::ostream& err) {
      return cmd_benchmark_suite_trend(o, out, err);
    });
    trend.add_option("--suite").metavar("NAME").help("One suite's time-ordered trend.");
    trend.add_option("--history")
        .metavar("HISTORY_DB_PATH")
        .help("Benchmark history store (default: ~/.lumatrove/benchmark_history.db).");
    // Has no default on purpose: when it is absent the handler passes on an empty limit, and the
    // trend covers every recorded run.
    trend.add_option("--limit")
        .metavar("N")
        .type(ValueType::kInteger)
        .help("A suite trend keeps only the latest N runs.");
    trend.add_option("--compare-runs")
        .metavar("A,B")
        .help("Compare two recorded runs case by case (A the older baseline).");
    trend.add_flag("--by-mode", "Group recorded runs by ranking mode (optionally of --suite).");
    trend.add_flag("--json", "Print the report as JSON.");
  };
  return {kSuite, "Run a YAML-defined retrieval benchmark suite and record results.", setup,
          [](const ParsedArgs& options, std::ostream& out, std::ostream& err) {
            return cmd_benchmark_suite(options, out, err);
          }};
}

}  // namespace lumatrove::cli
