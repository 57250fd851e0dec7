// The stored text of one file per search category.
#include "lumatrove/search/explain_source.h"

#include "lumatrove/db/connection.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Collects the stored texts of one file into a MatchSources value, which can then be read by key
// or turned into JSON. fetch_match_sources normalises the id, reads the files row and then the
// file_metadata row, and passes the columns through column_text. The two name lists here drive
// to_json, which looks up each name with field, so a name added to a list also needs a branch
// there or it is written as empty text.
const std::vector<std::string> kSourceCategories = {"filename", "text", "location", "audio",
                                                    "archive"};
const std::vector<std::string> kTextSubfields = {"text_extracted", "text_title", "text_insight"};

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.explain_source");
  return logger;
}

// A column by name, else by position; null as empty text, anything else as its text form.
std::string column_text(const Row& row, const char* name, std::size_t position) {
  const Json* value = nullptr;
  // The position counts only for array rows; an object row lacking the name gives empty text.
  // Callers therefore pass the column's index in their SELECT, and reordering the columns means
  // changing those indexes too.
  if (row.is_object()) {
    const auto it = row.find(name);
    if (it != row.end()) value = &*it;
  } else if (row.is_array() && position < row.size()) {
    value = &row[position];
  }
  if (value == nullptr || value->is_null()) return {};
  return value->is_string() ? value->get<std::string>() : value->dump();
}

// Accepts JSON integers and text with an optional single sign, so " -12 " becomes -12.
// Floating-point numbers, even 12.0, give nothing.
std::optional<std::int64_t> id_of(const Json& file_id) {
  if (file_id.is_number_integer()) return file_id.get<std::int64_t>();
  if (file_id.is_string()) {
    std::string_view text = file_id.get_ref<const std::string&>();
    const std::string trimmed = util::trim(text);
    // This view points into the trimmed string, which therefore has to stay a named local until
    // parsing is done.
    std::string_view digits = trimmed;
    const bool negative = !digits.empty() && digits.front() == '-';
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    const auto n = util::parse_decimal_digits(digits);
    if (n) return negative ? -*n : *n;
  }
  return std::nullopt;
}

}  // namespace

const std::string& MatchSources::field(std::string_view key) const {
  // A static string lets unknown keys return a reference that stays valid; the other references
  // last only as long as the object.
  static const std::string empty;
  if (key == "filename") return filename;
  if (key == "text") return text;
  if (key == "location") return location;
  if (key == "audio") return audio;
  if (key == "archive") return archive;
  if (key == "text_extracted") return text_extracted;
  if (key == "text_title") return text_title;
  if (key == "text_insight") return text_insight;
  if (key == "mime_type") return mime_type;
  return empty;
}

Json MatchSources::to_json() const {
  Json out = Json::object();
  for (const auto& key : kSourceCategories) out[key] = field(key);
  for (const auto& key : kTextSubfields) out[key] = field(key);
  out["mime_type"] = mime_type;
  return out;
}

MatchSources fetch_match_sources(db::Connection& conn, const Json& file_id) {
  MatchSources sources;
  const auto id = id_of(file_id);
  if (!id) return sources;
  // Each read has its own try block, so a failure on the files table still lets the metadata be
  // fetched, and a metadata failure keeps the name and type already stored.
  try {
    if (const auto row =
            conn.query_one("SELECT filename, mime_type FROM files WHERE id = ?", {*id})) {
      sources.filename = column_text(*row, "filename", 0);
      sources.mime_type = column_text(*row, "mime_type", 1);
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "explanation file read", "no file name");
  }
  std::optional<Row> meta;
  try {
    meta = conn.query_one(
        "SELECT extracted_text, title, insight_text, gps_location, "
        "TRIM(COALESCE(track_title, '') || ' ' || COALESCE(track_artist, '') || ' ' || "
        "COALESCE(track_album, '') || ' ' || COALESCE(track_genre, '')) AS audio_text, "
        "archive_member_list FROM file_metadata WHERE file_id = ?",
        {*id});
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "explanation metadata read", "no stored text");
  }
  if (!meta) return sources;
  const std::string extracted = column_text(*meta, "extracted_text", 0);
  const std::string title = column_text(*meta, "title", 1);
  const std::string insight = column_text(*meta, "insight_text", 2);
  sources.text_extracted = util::trim(extracted);
  sources.text_title = util::trim(title);
  sources.text_insight = util::trim(insight);
  std::vector<std::string> parts;
  for (const std::string* part : {&extracted, &title, &insight}) {
    // Leaving out empty parts avoids stray blanks from the join. The untrimmed texts are joined
    // and only the ends trimmed, so " Lake " and "Sunset" give "Lake  Sunset" with two blanks
    // inside.
    if (!part->empty()) parts.push_back(*part);
  }
  sources.text = util::trim(util::join(parts, " "));
  sources.location = util::trim(column_text(*meta, "gps_location", 3));
  sources.audio = util::trim(column_text(*meta, "audio_text", 4));
  sources.archive = util::trim(column_text(*meta, "archive_member_list", 5));
  return sources;
}

}  // namespace lumatrove::search
