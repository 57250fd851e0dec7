// The benchmark routes.
#include "lumatrove/server/routes/benchmark.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <variant>

#include "lumatrove/benchmark/capture.h"
#include "lumatrove/benchmark/mode_report.h"
#include "lumatrove/benchmark/preview_impact.h"
#include "lumatrove/benchmark/ranking_compare.h"
#include "lumatrove/benchmark/storage.h"
#include "lumatrove/search/ranking.h"
#include "lumatrove/server/request_body.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/search_engine.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace fs = std::filesystem;
namespace bm = lumatrove::benchmark;

namespace {

// These stand in for an absent or blank parameter. int_param returns them without clamping, so
// they have to lie inside the ranges its callers pass.
constexpr std::int64_t kDefaultTopK = 5;
constexpr std::int64_t kDefaultWindow = 50;

HttpError suite_not_found(const std::string& path) {
  return HttpError(400, "Suite file not found: " + path);
}

// The loaded suite. Throws HttpError 400 for a name that is no suite's, a missing file or one
// that does not load.
bm::BenchmarkSuite load_param_suite(const std::string& path) {
  // The name is tested before the file is opened, so a path with another extension gets the same
  // answer whether or not something exists there.
  if (!is_suite_file_name(path)) throw suite_not_found(path);
  try {
    return bm::load_suite(path);
  } catch (const FileNotFoundError&) {
    throw suite_not_found(path);
  } catch (const bm::BenchmarkLoadError& e) {
    throw HttpError(400, e.what());
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Failed to load suite: ") + e.what());
  }
}

// Gives either the trimmed value or a finished 400 answer. Callers must look for the Response with
// std::get_if and return it before they call std::get for the text, which throws on the other
// alternative. Absent and blank parameters are treated alike.
std::variant<std::string, Response> required_param(const Request& request, const char* name) {
  const auto raw = request.param(name);
  const std::string value = raw ? util::trim(*raw) : std::string();
  if (value.empty()) {
    return error_response(400, std::string("\"") + name + "\" query parameter is required.");
  }
  return value;
}

// An integer parameter clamped to [low, high], or the 400 answer for a value that is not one.
std::variant<std::int64_t, Response> int_param(const Request& request, const char* name,
                                               std::int64_t fallback, std::int64_t low,
                                               std::int64_t high) {
  const auto raw = request.param(name);
  if (!raw) return fallback;
  const std::string value = util::trim(*raw);
  if (value.empty()) return fallback;
  const auto parsed = parse_int_text(value);
  if (!parsed) {
    return error_response(400, std::string("Invalid ") + name + " '" + value +
                                   "': must be an integer.");
  }
  // A number outside the range is moved to the nearest bound, not refused: with the range 1 to
  // 200, top_k=500 becomes 200 and top_k=0 becomes 1. Only text that is not an integer gives the
  // 400.
  return std::clamp(*parsed, low, high);
}

// The ranking mode the parameter names. Throws HttpError 400 for a name outside the modes.
std::string mode_param(const Request& request, const char* name, const char* fallback) {
  const auto raw = request.param(name);
  try {
    // The fallback replaces only an absent parameter. One that is present but blank reaches the
    // normalization as an empty string, unlike in int_param, where blank also means the fallback.
    return search::normalize_ranking_mode(raw ? util::trim(*raw) : std::string(fallback));
  } catch (const ValueError& e) {
    throw HttpError(400, e.what());
  }
}

// Shared by the latest run and the recent list, so both carry the same keys. Only the latest run
// gets "failures" added afterwards, by serve_history.
Json run_summary(const bm::HistoryRun& run) {
  Json out = Json::object();
  out["run_id"] = run.id;
  out["run_at"] = run.run_at;
  out["suite_name"] = run.suite_name;
  out["suite_source_path"] = run.suite_source_path;
  out["total_cases"] = run.total_cases;
  out["passed_cases"] = run.passed_cases;
  out["failed_cases"] = run.total_cases - run.passed_cases;
  // Both counts are converted before dividing, since integer division would give 0 for any partly
  // passed run: 7 of 8 gives 0.875. A run without cases has no rate and gives null, which also
  // avoids dividing by zero.
  out["pass_rate"] = run.total_cases ? Json(static_cast<double>(run.passed_cases) /
                                            static_cast<double>(run.total_cases))
                                     : Json(nullptr);
  out["vision_model_name"] = util::or_null(run.vision_model_name);
  out["notes"] = util::or_null(run.notes);
  return out;
}

Json failure_record(const bm::HistoryCaseResult& c) {
  Json out = Json::object();
  out["case_id"] = c.case_id;
  out["query"] = c.query;
  out["search_mode"] = c.search_mode;
  out["matched_file"] = util::or_null(c.best_match_file);
  out["best_rank"] = c.best_rank ? Json(*c.best_rank) : Json(nullptr);
  out["acceptable_rank"] = c.acceptable_rank;
  out["best_match_score"] = c.best_match_score ? Json(*c.best_match_score) : Json(nullptr);
  // A missing rank means the expected file did not turn up at all. With a best rank of 7 and an
  // acceptable rank of 5 the text is "ranked #7, needed ≤ 5".
  out["reason"] = c.best_rank ? "ranked #" + std::to_string(*c.best_rank) + ", needed \u2264 " +
                                    std::to_string(c.acceptable_rank)
                              : std::string("expected file not found within search window");
  return out;
}

Response serve_suite(const Request& request) {
  auto path_or = required_param(request, "path");
  if (auto* answer = std::get_if<Response>(&path_or)) return *answer;
  const bm::BenchmarkSuite suite = load_param_suite(std::get<std::string>(path_or));
  Json cases = Json::array();
  for (const auto& c : suite.cases) {
    Json item = Json::object();
    item["case_id"] = c.id;
    item["query"] = c.query;
    // The two flat fields describe the first expected entry only, while the full list follows
    // under "expected". front() requires that a loaded case has at least one entry.
    item["expected_file"] = c.expected.front().file;
    item["acceptable_rank"] = c.expected.front().acceptable_rank;
    item["search_mode"] = c.search_mode;
    item["notes"] = util::or_null(c.notes);
    // Every expected entry, so that the page can judge a case the way a run does (the winning
    // entry's own rank decides).
    Json expected = Json::array();
    for (const auto& e : c.expected) {
      Json entry = Json::object();
      entry["file"] = e.file;
      entry["acceptable_rank"] = e.acceptable_rank;
      expected.push_back(std::move(entry));
    }
    item["expected"] = std::move(expected);
    cases.push_back(std::move(item));
  }
  Json out = Json::object();
  out["suite_path"] = suite.source_path;
  out["case_count"] = static_cast<std::int64_t>(suite.cases.size());
  out["cases"] = std::move(cases);
  return json_response(200, out);
}

Response serve_preview_impact(CatalogService& catalogs, VisionService& vision,
                              const Request& request) {
  auto path_or = required_param(request, "suite");
  if (auto* answer = std::get_if<Response>(&path_or)) return *answer;
  auto top_k = int_param(request, "top_k", kDefaultTopK, 1, 200);
  if (auto* answer = std::get_if<Response>(&top_k)) return *answer;
  auto window = int_param(request, "search_window", kDefaultWindow, 1, 500);
  if (auto* answer = std::get_if<Response>(&window)) return *answer;
  // The suite is loaded only after every parameter has passed, and before the reader and the
  // engine are obtained, so a bad request is answered without using either.
  const bm::BenchmarkSuite suite = load_param_suite(std::get<std::string>(path_or));

  // The handle and the engine are named locals because the evaluation borrows from both, a
  // connection and a raw pointer. They must live until it returns.
  ReadHandle read = catalogs.catalog()->reader();
  const auto engine = build_request_engine(vision);
  const bm::SuitePreviewImpact report =
      bm::evaluate_suite_preview_impact(suite, read.conn(), engine.get(), nullptr,
                                        std::get<std::int64_t>(top_k),
                                        std::get<std::int64_t>(window));
  Json out = report.to_json();
  // Set after to_json(), so this value is the one sent even if the report has a key of that name.
  out["suite_path"] = suite.source_path;
  return json_response(200, out);
}

Response serve_compare_modes(CatalogService& catalogs, VisionService& vision,
                             const Request& request) {
  auto path_or = required_param(request, "suite");
  if (auto* answer = std::get_if<Response>(&path_or)) return *answer;
  // mode_param reports a bad name by throwing, so these two results need no std::get_if check. An
  // unknown mode is therefore refused before top_k and search_window are looked at.
  const std::string base = mode_param(request, "baseline", search::kClassic);
  const std::string cand = mode_param(request, "candidate", search::kIntentAware);
  auto top_k = int_param(request, "top_k", kDefaultTopK, 1, 200);
  if (auto* answer = std::get_if<Response>(&top_k)) return *answer;
  auto window = int_param(request, "search_window", kDefaultWindow, 1, 500);
  if (auto* answer = std::get_if<Response>(&window)) return *answer;
  const bm::BenchmarkSuite suite = load_param_suite(std::get<std::string>(path_or));

  ReadHandle read = catalogs.catalog()->reader();
  const auto engine = build_request_engine(vision);
  // The searches are compared once, within the search window. The report, the per-mode statistics
  // and the deltas below are all taken from this one comparison, so they describe the same run;
  // top_k enters only when the report is built.
  const bm::ModeComparison cmp = bm::compare_ranking_modes(
      suite, read.conn(), engine.get(), nullptr, {base, cand}, std::get<std::int64_t>(window));
  const bm::ModeReport report =
      bm::build_mode_report(cmp, suite, base, cand, std::get<std::int64_t>(top_k));
  Json out = report.to_json();
  out["suite_path"] = suite.source_path;
  Json modes = Json::array();
  for (const auto& s : cmp.stats) modes.push_back(s.to_json());
  out["modes"] = std::move(modes);
  out["mode_deltas"] = cmp.deltas_json();
  return json_response(200, out);
}

Response serve_history(const Request& request, const std::optional<std::string>& default_history) {
  auto limit = int_param(request, "limit", 10, 1, 50);
  if (auto* answer = std::get_if<Response>(&limit)) return *answer;
  const auto given = request.param("history_db");
  // A history_db parameter of spaces counts as not given, and the path then comes from the default
  // the routes were registered with.
  const std::string path = given && !util::trim(*given).empty()
                               ? util::trim(*given)
                               : bm::resolve_history_db_path(default_history);
  Json out = Json::object();
  out["history_db_path"] = path;
  std::error_code ec;
  // A database that does not exist yet is an ordinary state: the answer is 200 with a null latest
  // run and an empty list, and it still names the path that was looked at. The error_code overload
  // keeps a failed lookup from throwing here.
  if (!fs::exists(path, ec)) {
    out["latest_run"] = nullptr;
    out["recent_runs"] = Json::array();
    return json_response(200, out);
  }
  // The optional lets the connection be opened inside the try and used after it. Only a failure to
  // open gets the 400 below; an exception from the later queries leaves this function unchanged.
  std::optional<db::Connection> conn;
  try {
    conn.emplace(bm::open_history_db_readonly(path));
  } catch (const std::exception& e) {
    throw HttpError(400, std::string("Failed to open history DB: ") + e.what());
  }
  const auto latest = bm::get_latest_run(*conn);
  if (latest) {
    Json summary = run_summary(*latest);
    Json failures = Json::array();
    // Failed cases are read for the latest run only. The runs in "recent_runs" carry their counts
    // without the case details.
    for (const auto& c : bm::get_failed_case_results(*conn, latest->id)) {
      failures.push_back(failure_record(c));
    }
    summary["failures"] = std::move(failures);
    out["latest_run"] = std::move(summary);
  } else {
    out["latest_run"] = nullptr;
  }
  Json recent = Json::array();
  for (const auto& run : bm::get_recent_runs(*conn, std::get<std::int64_t>(limit))) {
    recent.push_back(run_summary(run));
  }
  out["recent_runs"] = std::move(recent);
  return json_response(200, out);
}

// An absent key, a value that is not text and an empty text all give nothing, so a number under
// "query" is answered as a missing query. Text made only of spaces does come back, which is why
// handle_capture trims where that matters. contains() must be tested first, because operator[] on
// a const Json may not be given an absent key.
std::optional<std::string> body_text(const Json& body, const char* key) {
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  const std::string value = body[key].get<std::string>();
  if (value.empty()) return std::nullopt;
  return value;
}

// An integer from a JSON number (a fraction cut off) or a text that spells one.
std::optional<std::int64_t> body_integer(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Converting a double outside the range of int64 is undefined. The bound 9.2e18 lies just
    // under 2^63, about 9.223e18, so what passes can be converted; infinities and NaN are refused
    // as well. Truncation goes toward zero: 7.9 gives 7 and -7.9 gives -7.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return parse_int_text(value.get<std::string>());
  return std::nullopt;
}

Response handle_capture(CatalogService& catalogs, const Request& request) {
  Json body = Json::object();
  // An empty body is treated as an empty object, so the caller is told that "suite_path" is
  // required instead of that the JSON is invalid.
  if (!util::trim(request.body).empty()) {
    body = parse_object_body(request.body);
  }
  const std::string suite_path = util::trim(body_text(body, "suite_path").value_or(""));
  if (suite_path.empty()) return error_response(400, "\"suite_path\" is required.");
  const std::string query = body_text(body, "query").value_or("");
  // Trimming serves only this test. The query goes into the case as it was sent, with any outer
  // spaces, unlike suite_path, which is stored trimmed.
  if (util::trim(query).empty()) return error_response(400, "\"query\" is required.");
  if (!body.contains("file_id") || body["file_id"].is_null()) {
    return error_response(400, "\"file_id\" is required.");
  }
  const auto file_id = body_integer(body["file_id"]);
  if (!file_id) return error_response(400, "\"file_id\" must be an integer.");
  bm::CaptureRequest req;
  req.suite_path = suite_path;
  req.query = query;
  // An acceptable_rank that is no integer falls back to the default without an error, whereas an
  // unreadable file_id is refused above.
  req.acceptable_rank = body.contains("acceptable_rank")
                            ? body_integer(body["acceptable_rank"]).value_or(bm::kDefaultAcceptableRank)
                            : bm::kDefaultAcceptableRank;
  req.search_mode = body_text(body, "search_mode");
  req.case_id = body_text(body, "case_id");
  req.notes = body_text(body, "notes");

  // Only a file that already is a suite is ever rewritten.
  load_param_suite(suite_path);
  {
    ReadHandle read = catalogs.catalog()->reader();
    req.expected_file = bm::resolve_filename_for_file_id(read.conn(), *file_id);
  }
  std::string case_id;
  try {
    case_id = bm::append_case_to_suite(req);
  } catch (const FileNotFoundError&) {  // removed since it was loaded above
    throw suite_not_found(suite_path);
  }
  Json out = Json::object();
  // The id comes from the append, not from the request, where "case_id" may be absent.
  out["case_id"] = case_id;
  out["suite_path"] = suite_path;
  return json_response(201, out);
}

// The capture's own failures are the caller's to mend; anything else is unexpected.
FailureRules capture_failures() {
  return {.kinds = {{&is_kind<bm::CaptureError>, 400},
                    // the suite changed since it was loaded
                    {&is_kind<bm::YamlSyntaxError>, 400},
                    {&is_unanswered, 500, "Unexpected error: "}}};
}

}  // namespace

bool is_suite_file_name(const std::string& path) {
  // Only the name is examined, not the file. "Cases.YAML" is accepted because the extension is
  // lower-cased first, but a file named just ".yaml" is not: std::filesystem treats a leading dot
  // as part of the name and reports no extension.
  const std::string ext = util::to_lower_ascii(fs::path(path).extension().string());
  return ext == ".yaml" || ext == ".yml";
}

// The handlers keep references to catalogs and vision, so both must outlive the router's use of
// these routes. default_history is copied into its handler because the parameter itself is gone
// once this function returns.
void add_benchmark_routes(Router& router, CatalogService& catalogs, VisionService& vision,
                          std::optional<std::string> default_history) {
  router.add("GET", "/benchmark/suite", [](const Request& request) { return serve_suite(request); });
  router.add("GET", "/benchmark/preview-impact", [&catalogs, &vision](const Request& request) {
    return serve_preview_impact(catalogs, vision, request);
  });
  router.add("GET", "/benchmark/compare-modes", [&catalogs, &vision](const Request& request) {
    return serve_compare_modes(catalogs, vision, request);
  });
  router.add("GET", "/benchmark/history", [default_history](const Request& request) {
    return serve_history(request, default_history);
  });
  // Only the capture route is given failure rules here; the GET routes above are added without
  // any.
  router
      .add("POST", "/benchmark/capture",
           [&catalogs](const Request& request) { return handle_capture(catalogs, request); })
      .answering(capture_failures());
}

}  // namespace lumatrove::server
