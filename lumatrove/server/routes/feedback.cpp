// The relevance feedback routes.
#include "lumatrove/server/routes/feedback.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "lumatrove/feedback/feedback_store.h"
#include "lumatrove/server/routes/route_params.h"
#include "lumatrove/server/routes/routes.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::server {

namespace fb = lumatrove::feedback;

namespace {

// Records judgements of search results and reads them back as look-ups, a summary or an export.
// Each handler checks its input before it opens the feedback store, so a refused request does not
// open it. Required fields, labels and the export format are refused with 400 when wrong, whereas
// bad limits fall back to a default and are clamped. Look-ups and the summary list rows through
// one shared helper that marks rows of another catalog; the export writes its rows without that
// mark.
std::string label_list() {
  std::vector<std::string> labels(fb::kValidLabels.begin(), fb::kValidLabels.end());
  return util::join(labels, ", ");
}

// A whole number from a JSON number (its fraction dropped) or a text of digits; nothing else.
std::optional<std::int64_t> whole_number(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // Must come before the cast, since converting NaN, infinity or a double outside the 64-bit
    // range is undefined behaviour. The bound lies just under 2^63, about 9.223e18. A value that
    // passes is cut toward zero: 3.9 gives 3 and -3.9 gives -3.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(std::trunc(d));
  }
  if (value.is_string()) return parse_int_text(value.get<std::string>());
  return std::nullopt;
}

std::optional<std::string> text_of(const Json& body, const char* key) {
  // A missing key and a value of another type look the same to the caller, so a numeric "note" is
  // dropped without an error. An empty string is kept as text.
  if (!body.contains(key) || !body[key].is_string()) return std::nullopt;
  return body[key].get<std::string>();
}

std::int64_t clamped(const Request& request, const char* name, std::int64_t fallback,
                     std::int64_t low, std::int64_t high) {
  const auto raw = request.param(name);
  // For "recent", with fallback 20 and range 0 to 500, "-5" gives 0, "900" gives 500 and "abc"
  // gives 20.
  return std::clamp<std::int64_t>(raw ? parse_int_text(*raw).value_or(fallback) : fallback, low,
                                  high);
}

// The label parameter, checked whether or not it is used.
std::optional<Json> label_param(const Request& request) {
  const auto raw = request.param("label");
  if (!raw) return std::nullopt;
  // The label is returned as the caller wrote it; the check does not replace it with its
  // normalized form.
  const Json label(*raw);
  if (!fb::is_valid_label(label)) {
    throw HttpError(400, "Invalid \"label\". Must be one of: " + label_list() + ".");
  }
  return label;
}

// The rows as their export mappings; one made under another catalog says so.
Json listed_rows(const fb::FeedbackStore& store, const std::vector<fb::FeedbackRecord>& rows) {
  Json out = Json::array();
  for (const fb::FeedbackRecord& r : rows) {
    Json row = r.to_json();
    // The key is added just for rows of another catalog; for the rest it is absent, not false.
    if (r.catalog != store.catalog()) row["other_catalog"] = true;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

// Query, file id and label are checked in that order, and the first failure is the one reported.
// The file id is checked for being a whole number, not for existing in the catalog.
Response handle_feedback_relevance(UserStoreService& stores, const Request& request) {
  auto parsed = required_body_object(request);
  // The parsed result holds either a ready refusal or the JSON object, so the refusal has to be
  // ruled out before the object is taken.
  if (auto* refusal = std::get_if<Response>(&parsed)) return std::move(*refusal);
  const Json body = std::move(std::get<Json>(parsed));
  const auto query = text_of(body, "query");
  // Trimming serves the blank test alone; the query is handed to the store as it was sent.
  if (!query || util::trim(*query).empty()) throw HttpError(400, "\"query\" is required.");
  const auto file_id = body.contains("file_id") ? whole_number(body["file_id"]) : std::nullopt;
  if (!file_id) throw HttpError(400, "\"file_id\" must be an integer.");
  // A missing label becomes null, so one validity check covers both a missing and a wrong label.
  const Json label = body.contains("label") ? body["label"] : Json(nullptr);
  if (!fb::is_valid_label(label)) {
    throw HttpError(400, "Invalid or missing \"label\". Must be one of: " + label_list() + ".");
  }
  fb::FeedbackInput input;
  input.query = *query;
  input.file_id = *file_id;
  input.label = label;
  const auto mode = text_of(body, "ranking_mode");
  // A missing, empty or non-string mode is recorded as "classic", and the answer repeats the mode
  // used.
  input.ranking_mode = mode && !mode->empty() ? *mode : "classic";
  input.file_path = text_of(body, "file_path");
  // Ranks are optional: one that is not a whole number is left empty and does not refuse the
  // judgement.
  if (body.contains("original_rank")) input.original_rank = whole_number(body["original_rank"]);
  if (body.contains("adjusted_rank")) input.adjusted_rank = whole_number(body["adjusted_rank"]);
  input.note = text_of(body, "note");
  input.suite_name = text_of(body, "suite_name");
  input.case_id = text_of(body, "case_id");
  fb::FeedbackStore store = stores.open_feedback();
  fb::RecordOutcome outcome;
  try {
    outcome = fb::record_feedback(store, input);
  } catch (const ValueError& e) {
    throw HttpError(400, e.what());
  }
  Json out = Json::object();
  out["id"] = outcome.id;
  // The status is 201 in both cases; this field tells a new judgement from a changed one.
  out["status"] = outcome.created ? "recorded" : "updated";
  out["file_id"] = *file_id;
  out["label"] = fb::normalize_label(label);
  out["ranking_mode"] = input.ranking_mode;
  out["note"] = kFeedbackNote;
  return json_response(201, out);
}

Response serve_feedback_relevance(UserStoreService& stores, const Request& request) {
  std::optional<std::int64_t> file_id;
  if (const auto raw = request.param("file_id")) {
    // Unlike "limit", a malformed file id is refused. Ignoring it would widen the look-up to other
    // files.
    file_id = parse_int_text(*raw);
    if (!file_id) throw HttpError(400, "\"file_id\" must be an integer.");
  }
  const auto label = label_param(request);
  const std::int64_t limit = clamped(request, "limit", 50, 1, 1000);
  const auto query = request.param("query");
  fb::FeedbackStore store = stores.open_feedback();
  Json out = Json::object();
  // A non-blank query selects the keyed look-up, which uses file_id and ranking_mode but neither
  // limit nor label. Without one the newest rows are listed, by limit and label, and file_id and
  // ranking_mode have no effect.
  if (query && !util::trim(*query).empty()) {
    const auto rows =
        fb::get_feedback_for_query(store, query, file_id, request.param("ranking_mode"));
    out["query"] = *query;
    out["normalized_query"] = fb::normalize_feedback_query(query);
    out["count"] = rows.size();
    out["feedback"] = listed_rows(store, rows);
    return json_response(200, out);
  }
  const auto rows = fb::get_recent_feedback(store, limit, label);
  out["query"] = nullptr;
  out["count"] = rows.size();
  out["feedback"] = listed_rows(store, rows);
  return json_response(200, out);
}

Response serve_feedback_summary(UserStoreService& stores, const Request& request) {
  const std::int64_t recent = clamped(request, "recent", 20, 0, 500);
  fb::FeedbackStore store = stores.open_feedback();
  Json out = fb::get_feedback_summary(store).to_json();
  // recent=0 skips the listing and answers an empty array; leaving the parameter out gives up to
  // 20 rows.
  out["recent"] = recent > 0 ? listed_rows(store, fb::get_recent_feedback(store, recent))
                             : Json::array();
  out["labels"] = Json::array();
  for (const char* label : fb::kValidLabels) out["labels"].push_back(label);
  return json_response(200, out);
}

Response serve_feedback_export(UserStoreService& stores, const Request& request) {
  const auto label = label_param(request);
  std::string format = "json";
  if (const auto raw = request.param("format")) format = util::to_lower(util::trim(*raw));
  // A blank format means JSON, the same as a missing one; " CSV " has already become "csv" here.
  if (format.empty()) format = "json";
  if (format != "json" && format != "csv") {
    throw HttpError(400, "\"format\" must be 'json' or 'csv'.");
  }
  fb::FeedbackStore store = stores.open_feedback();
  const auto rows = fb::get_all_feedback(store, label);
  if (format == "json") {
    Json out = Json::object();
    out["count"] = rows.size();
    out["feedback"] = fb::feedback_rows_to_dicts(rows);
    return json_response(200, out);
  }
  Response response;
  response.status = 200;
  response.content_type = "text/csv; charset=utf-8";
  response.body = fb::feedback_to_csv(rows);
  // Makes browsers save the CSV as a file under this name instead of showing it.
  response.headers.emplace_back("Content-Disposition",
                                "attachment; filename=relevance_feedback.csv");
  return response;
}

void add_feedback_get_routes(Router& router, UserStoreService& stores) {
  // The handlers keep a reference to the store service, so it must outlive the router.
  router.add("GET", "/feedback/relevance", [&stores](const Request& request) {
    return serve_feedback_relevance(stores, request);
  });
  router.add("GET", "/feedback/summary", [&stores](const Request& request) {
    return serve_feedback_summary(stores, request);
  });
  router.add("GET", "/feedback/export", [&stores](const Request& request) {
    return serve_feedback_export(stores, request);
  });
}

void add_feedback_post_routes(Router& router, UserStoreService& stores) {
  router.add("POST", "/feedback/relevance", [&stores](const Request& request) {
    return handle_feedback_relevance(stores, request);
  });
}

}  // namespace lumatrove::server
