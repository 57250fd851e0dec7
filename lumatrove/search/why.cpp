// The "why" payload of a result: the genuine reasons a file is among the results.
#include "lumatrove/search/why.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "lumatrove/db/connection.h"
#include "lumatrove/search/explanation.h"
#include "lumatrove/search/place_names.h"
#include "lumatrove/search/query_terms.h"
#include "lumatrove/search/snippets.h"
#include "lumatrove/search/snippets_internal.h"
#include "lumatrove/search/tokens.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"

namespace lumatrove::search {

// Explains why each result is on the page through badges, reasons and ranking notes. attach_why
// reads the stored rows and parses the query's filters, then attach_why_prepared gets one payload
// per result and writes it into the item as JSON. For each result the reason builders append to
// one shared list, which is sorted by the order of this table; the badges come from the sorted
// list and in turn feed the ranking notes. Failed reads and failed payloads are logged and cost
// reasons, not the search.
const std::vector<std::pair<std::string, std::string>> kSources = {
    {"filename", "Filename"},
    {"folder", "Folder"},
    {"extension", "Extension"},
    {"title", "Title"},
    {"author", "Author"},
    {"document_text", "Document text"},
    {"pdf_text", "PDF text"},
    {"ocr", "OCR"},
    {"summary", "Summary"},
    {"audio_metadata", "Audio metadata"},
    {"archive", "Archive contents"},
    {"vision", "Vision AI"},
    {"gps", "GPS"},
    {"location_cluster", "Nearby GPS"},
    {"camera", "Camera"},
    {"date", "Date"},
    {"people", "People"},
    {"collection", "Collection"},
    {"event", "Event"},
    {"similarity", "Similar image"},
    {"duplicate", "Duplicate"},
    {"file_type", "File type"},
    {"audio_transcript", "Audio transcript"},
    {"video_transcript", "Video transcript"},
    {"vision_caption", "Vision caption"},
    {"vision_keywords", "Vision keywords"},
    {"ai_summary", "AI summary"},
    {"user_tags", "User tags"},
};

// Derived from kSources during static initialisation, which runs in order of definition within a
// source file, so it must stay below that table.
const std::vector<std::string> kSourceOrder = [] {
  std::vector<std::string> order;
  for (const auto& [key, label] : kSources) order.push_back(key);
  return order;
}();

// An unknown key is returned as its own label, so a badge or reason never lacks one.
std::string source_label(std::string_view source) {
  for (const auto& [key, label] : kSources) {
    if (key == source) return label;
  }
  return std::string(source);
}

namespace {

const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.search.why");
  return logger;
}

// Pointers to members let audio_reasons treat the four tag columns in one loop; the label opens
// the sentence, as in "Artist tag contains the word 'x'".
const std::vector<std::pair<std::optional<std::string> db::ResultRow::*, const char*>>
    kAudioFields = {
        {&db::ResultRow::track_title, "Track title"},
        {&db::ResultRow::track_artist, "Artist"},
        {&db::ResultRow::track_album, "Album"},
        {&db::ResultRow::track_genre, "Genre"},
};

// Wording for the names found in "matched_sources", which differ from the reason sources: "audio"
// here, "audio_metadata" there. Used only when build_ranking_reasons is given no reason sources.
const std::vector<std::pair<std::string, std::string>> kSourceDisplay = {
    {"filename", "filename"},    {"ocr", "document text"},        {"gps", "location"},
    {"audio", "audio metadata"}, {"archive", "archive contents"}, {"vision", "visual similarity"},
};

// The reason sources that count as places where the query matched. Filter reasons such as
// "people", "date" or "file_type" are left out, as they would inflate the number of matched
// sources.
const std::set<std::string, std::less<>> kContentSources = {
    "gps",     "ocr",     "title",    "author",   "camera",    "folder",        "vision",
    "archive", "summary", "filename", "pdf_text", "extension", "document_text", "audio_metadata"};

// An unknown source gets the position one past the end, so its reasons sort behind the known ones.
std::size_t source_position(const std::string& source) {
  const auto it = std::find(kSourceOrder.begin(), kSourceOrder.end(), source);
  return static_cast<std::size_t>(it - kSourceOrder.begin());
}

// One reason record; optional members are null when absent.
using Reason = WhyReason;

// The text of an optional column; "" for none.
const std::string& text_of(const std::optional<std::string>& value) {
  // Static, so that the returned reference stays valid for an empty column. For a filled one it
  // points into the caller's optional, which must outlive its use.
  static const std::string kNone;
  return value ? *value : kNone;
}

// A non-object item, a missing key or a non-list value gives an empty list; entries that are not
// strings are skipped.
std::vector<std::string> string_list(const Json& item, const char* key) {
  std::vector<std::string> out;
  if (!item.is_object()) return out;
  const auto it = item.find(key);
  if (it == item.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool has(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A linear search instead of a set keeps the order of first appearance, which the sentences and
// badges show.
void add_once(std::vector<std::string>& list, const std::string& value) {
  if (!has(list, value)) list.push_back(value);
}

// Reads an id in the forms JSON may carry it: 42, 42.0 and " +42 " all give 42, "-7" gives -7,
// while 4.5, true and null give nothing.
std::optional<std::int64_t> int_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The finite check is needed because infinity equals its own floor, and converting it to an
    // integer is undefined.
    if (std::isfinite(d) && d == std::floor(d)) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (value.is_string()) {
    const std::string text = util::trim(value.get_ref<const std::string&>());
    std::string_view digits = text;
    const bool negative = !digits.empty() && digits.front() == '-';
    // The sign is taken off first, so that the parser gets the digits alone; a minus is put back
    // on the result.
    if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
    if (const auto n = util::parse_decimal_digits(digits)) return negative ? -*n : *n;
  }
  return std::nullopt;
}

// A boolean is no JSON number and gives nothing, as does text that looks like a number.
std::optional<double> number_of(const Json& item, const char* key) {
  if (!item.is_object()) return std::nullopt;
  const auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The exact then the partial matches of the tokens in `text`.
std::vector<std::string> matched_tokens(const std::vector<std::string>& tokens,
                                        std::string_view text) {
  const TermClasses classes = classify_terms(tokens, text);
  // The missing class is left out, so an empty result means that none of the tokens was found.
  // Exact hits go first and therefore lead the sentences.
  std::vector<std::string> out = classes.exact;
  out.insert(out.end(), classes.partial.begin(), classes.partial.end());
  return out;
}

// Only the text is lower-cased here, so the phrases must come in lower case, as quoted_phrases
// makes them. This is a plain substring search: the phrase "art" is also found in "party".
std::vector<std::string> phrases_in(const std::vector<std::string>& phrases,
                                    std::string_view text) {
  std::vector<std::string> out;
  const std::string lower = util::to_lower(text);
  for (const auto& p : phrases) {
    if (lower.find(p) != std::string::npos) out.push_back(p);
  }
  return out;
}

// Collects the parts between pairs of double quotes, lower-cased and with inner whitespace
// collapsed: "New   York" gives new york. A quote without a partner yields nothing.
std::vector<std::string> quoted_phrases(std::string_view query) {
  std::vector<std::string> out;
  for (const auto& m : util::cached_regex(R"re("([^"]*)")re").find_all(query)) {
    const std::string phrase = util::to_lower(util::join(util::split_whitespace(m.group(1)), " "));
    // An empty phrase would be found in every text, so "" and a quoted blank are dropped here.
    if (!phrase.empty()) add_once(out, phrase);
  }
  return out;
}

// One term gives "the word 'rome'", two give "the words 'rome', 'beach'", and none gives an empty
// string.
std::string quote_terms(const std::vector<std::string>& terms) {
  if (terms.empty()) return {};
  std::vector<std::string> quoted;
  for (const auto& t : terms) quoted.push_back("'" + t + "'");
  return (terms.size() == 1 ? "the word " : "the words ") + util::join(quoted, ", ");
}

// "contains T" and "contains the phrase '...'", joined by " and ".
std::string contains_parts(const std::vector<std::string>& tokens,
                           const std::vector<std::string>& phrases) {
  // Only the first phrase is named in the sentence; callers put all of them into the matched
  // terms. With the token "tax" and the phrase "tax return" the result is "contains the word 'tax'
  // and contains the phrase 'tax return'".
  std::vector<std::string> parts;
  if (!tokens.empty()) parts.push_back("contains " + quote_terms(tokens));
  if (!phrases.empty()) parts.push_back("contains the phrase '" + phrases.front() + "'");
  return util::join(parts, " and ");
}

// `a` is taken by value and extended, so the caller's list stays as it was. Terms of `b` already
// present are skipped, which keeps a one-word phrase from being listed twice.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  for (const auto& v : b) add_once(a, v);
  return a;
}

// Backslashes become slashes first, so both path styles split alike: C:\Photos\Rome\a.jpg gives
// C:/Photos/Rome. A bare file name and a file directly under the root give an empty folder.
std::string folder_of(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const auto slash = p.rfind('/');
  if (slash == std::string::npos || slash == 0) return {};
  return p.substr(0, slash);
}

// The flavor becomes the source key of the reason and so decides its badge. A file with no MIME
// type counts as a document.
std::string text_flavor(std::string_view mime_type) {
  const std::string mime = util::to_lower(mime_type);
  if (mime == "application/pdf") return "pdf_text";
  if (mime.starts_with("image/")) return "ocr";
  return "document_text";
}

std::string flavor_noun(std::string_view flavor) {
  if (flavor == "pdf_text") return "PDF text";
  if (flavor == "ocr") return "Text recognised in this image (OCR)";
  return "Document text";
}

// Lower-cased, without leading dots.
std::string strip_dots(std::string_view text) {
  // Only leading dots go: ".JPG" gives "jpg", "tar.gz" stays whole, and a text of dots alone gives
  // an empty string.
  const std::string lower = util::to_lower(text);
  const auto first = lower.find_first_not_of('.');
  return first == std::string::npos ? std::string() : lower.substr(first);
}

// Holds references only, so the lists and the row must outlive it; build_why_payload makes it from
// its own locals and the caller's row.
struct WhyInput {
  const std::vector<std::string>& tokens;
  const std::vector<std::string>& phrases;
  const std::vector<std::string>& sources;
  const db::ResultRow& row;
};

void filename_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string name = in.row.filename;
  const auto tokens = matched_tokens(in.tokens, name);
  const auto phrases = phrases_in(in.phrases, name);
  // A literal hit is the strongest explanation and ends the method, so a result has at most one
  // filename reason.
  if (!tokens.empty() || !phrases.empty()) {
    out.push_back({"filename", "Filename " + contains_parts(tokens, phrases), name,
                   concat(tokens, phrases), std::nullopt, std::nullopt});
    return;
  }
  // From here on the words are not literally in the name. A fallback is due only if the search
  // itself reported a filename match.
  if (!has(in.sources, "filename")) return;
  const std::string folder = folder_of(in.row.path);
  const bool folder_hit = !matched_tokens(in.tokens, folder).empty() ||
                          !alias_term_coverage(in.tokens, folder).first.empty();
  // When the folder holds a token or a spelling variant of one, the index fallback would point at
  // the wrong place; folder_reasons examines the folder with the same tokens.
  if (folder_hit) return;
  out.push_back({"filename",
                 "Matched through the filename index (the exact query words do not appear "
                 "verbatim in the filename)",
                 name,
                 {},
                 std::nullopt,
                 std::nullopt});
}

void folder_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string folder = folder_of(in.row.path);
  std::vector<std::string> hit_segments;
  std::vector<std::string> hit_terms;
  // Segments are tested one by one, so that only those with a hit are shown. For Photos/Rome/2020
  // and the tokens "rome" and "2020" the matched text is Rome/2020, while the full folder goes
  // into the detail.
  for (const auto& segment : util::split(folder, '/')) {
    if (segment.empty()) continue;
    auto hits = concat(matched_tokens(in.tokens, segment), phrases_in(in.phrases, segment));
    // Spelling variants count only where the segment holds no literal hit.
    if (hits.empty()) hits = alias_term_coverage(in.tokens, segment).first;
    if (hits.empty()) continue;
    hit_segments.push_back(segment);
    // A term found in several segments is named once.
    for (const auto& term : hits) add_once(hit_terms, term);
  }
  if (hit_segments.empty()) return;
  out.push_back({"folder", "Folder name contains " + quote_terms(hit_terms),
                 util::join(hit_segments, "/"), hit_terms, std::nullopt, folder});
}

void extension_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string ext = strip_dots(in.row.extension);
  if (ext.empty()) return;
  for (const auto& token : in.tokens) {
    // Both sides lose their leading dots and their case, so "jpg", ".jpg" and ".JPG" all match.
    // The first matching token ends the search, which limits this to one reason.
    if (strip_dots(token) == ext) {
      out.push_back({"extension",
                     "File extension matches '." + ext + "'",
                     "." + ext,
                     {token},
                     std::nullopt,
                     std::nullopt});
      return;
    }
  }
}

// Looks at extracted text, title, author and summary independently, so one file can gain up to
// four reasons here. Quoted phrases are looked up in the extracted text only.
void text_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string flavor = text_flavor(text_of(in.row.mime_type));
  const std::string& extracted = in.row.extracted_text;
  const std::string title = text_of(in.row.title);
  const std::string insight = text_of(in.row.insight_text);
  const auto tokens = matched_tokens(in.tokens, extracted);
  const auto phrases = phrases_in(in.phrases, extracted);
  if (!tokens.empty() || !phrases.empty()) {
    const auto terms = concat(tokens, phrases);
    // The matched text is the first token that hit, or the first phrase when no token did; the
    // snippet marks tokens and phrases alike.
    out.push_back({flavor, flavor_noun(flavor) + " " + contains_parts(tokens, phrases),
                   tokens.empty() ? phrases.front() : tokens.front(), terms,
                   highlight_snippet(extracted, terms), std::nullopt});
  } else if (!extracted.empty() && has(in.sources, "ocr") && title.empty() && insight.empty()) {
    // The search reported a text match that the text at hand does not show, for instance because
    // fetch_why_rows loads only the beginning of a long text. A file with a title or insight text
    // gets no such reason, as the match may lie there instead.
    out.push_back({flavor,
                   "Matched through the full-text index (the exact query words do not appear "
                   "verbatim in the stored text)",
                   std::nullopt,
                   {},
                   std::nullopt,
                   std::nullopt});
  }
  if (const auto hits = matched_tokens(in.tokens, title); !hits.empty()) {
    out.push_back({"title", "Title contains " + quote_terms(hits), title, hits,
                   highlight_snippet(title, hits), std::nullopt});
  }
  const std::string author = text_of(in.row.author);
  if (const auto hits = matched_tokens(in.tokens, author); !hits.empty()) {
    out.push_back({"author", "Author contains " + quote_terms(hits), author, hits, std::nullopt,
                   std::nullopt});
  }
  // An insight that merely repeats the start of the extracted text would give the same reason
  // twice. The test also skips an empty insight, since every text starts with the empty string.
  if (!extracted.starts_with(insight)) {
    if (const auto hits = matched_tokens(in.tokens, insight); !hits.empty()) {
      const std::string origin = text_of(in.row.insight_source);
      out.push_back(
          {"summary", "Extracted summary contains " + quote_terms(hits), insight, hits,
           highlight_snippet(insight, hits),
           origin.empty() ? std::nullopt : std::optional<std::string>("derived from " + origin)});
    }
  }
}

void audio_reasons(const WhyInput& in, std::vector<Reason>& out) {
  // Each matching tag adds its own reason, but all share one source, so they end up under a single
  // badge.
  for (const auto& [column, label] : kAudioFields) {
    const std::string& value = text_of(in.row.*column);
    if (const auto hits = matched_tokens(in.tokens, value); !hits.empty()) {
      out.push_back({"audio_metadata", std::string(label) + " tag contains " + quote_terms(hits),
                     value, hits, std::nullopt, std::nullopt});
    }
  }
}

void archive_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string members = text_of(in.row.archive_member_list);
  const auto hits = matched_tokens(in.tokens, members);
  if (hits.empty()) return;
  std::vector<std::string> shown;
  // The member list is one text with names parted by line breaks, commas or semicolons; a run of
  // these counts as one separator.
  for (const auto& piece : util::cached_regex(R"([\n,;]+)").split(members)) {
    const std::string name = util::trim(piece);
    // At most three names are shown. The later pieces are still walked through but no longer
    // added.
    if (name.empty() || shown.size() == 3) continue;
    const std::string lower = util::to_lower(name);
    // Both sides are lower-cased, so a member is shown when it contains a hit in any case.
    if (std::any_of(hits.begin(), hits.end(), [&](const std::string& t) {
          return lower.find(util::to_lower(t)) != std::string::npos;
        })) {
      shown.push_back(name);
    }
  }
  // The hits were found in the whole list, so it is possible that no single name was picked; the
  // matched text is then left empty.
  out.push_back({"archive", "An archived file inside this archive contains " + quote_terms(hits),
                 shown.empty() ? std::nullopt : std::optional<std::string>(util::join(shown, ", ")),
                 hits, highlight_snippet(members, hits), std::nullopt});
}

// Tries three explanations from strongest to weakest: the literal words, a spelling variant, then
// the bare report of the location index. Each one returns, so there is at most one location
// reason.
void gps_reasons(const WhyInput& in, std::vector<Reason>& out) {
  const std::string location = text_of(in.row.gps_location);
  const auto tokens = matched_tokens(in.tokens, location);
  const auto phrases = phrases_in(in.phrases, location);
  if (!tokens.empty() || !phrases.empty()) {
    // The sentence names the tokens, and the phrases only when no token hit; the matched terms
    // hold both.
    out.push_back({"gps", "Location matches " + quote_terms(tokens.empty() ? phrases : tokens),
                   location, concat(tokens, phrases), std::nullopt, std::nullopt});
    return;
  }
  // The terms named are the ones from the query, so the reader sees which of their words led to a
  // differently spelled place.
  if (const auto variants = alias_term_coverage(in.tokens, location).first; !variants.empty()) {
    out.push_back({"gps",
                   "Location matches " + quote_terms(variants) +
                       " (as a spelling variant of the stored place name)",
                   location, variants, std::nullopt, std::nullopt});
    return;
  }
  // Reached only without a literal hit or a variant, so the sentence can say that the words do not
  // appear.
  if (has(in.sources, "gps")) {
    out.push_back({"gps",
                   "Matched through the location index (the exact query words do not appear "
                   "verbatim in the stored location)",
                   location,
                   {},
                   std::nullopt,
                   std::nullopt});
  }
}

void camera_reasons(const WhyInput& in, std::vector<Reason>& out) {
  std::vector<std::string> parts;
  // Blank parts are skipped so that the joined text has no stray space. Both parts are then
  // searched as one text and give one reason.
  for (const auto* value_of : {&in.row.camera_make, &in.row.camera_model}) {
    const std::string value = util::trim(text_of(*value_of));
    if (!value.empty()) parts.push_back(value);
  }
  const std::string camera = util::join(parts, " ");
  if (const auto hits = matched_tokens(in.tokens, camera); !hits.empty()) {
    out.push_back({"camera", "Camera matches " + quote_terms(hits), camera, hits, std::nullopt,
                   std::nullopt});
  }
}

// dump() would put quotes round a string id, and the quoted form would miss the key in
// "sim_by_id".
std::string similarity_key(const Json& file_id) {
  return file_id.is_string() ? file_id.get<std::string>() : file_id.dump();
}

void similarity_reasons(const Json& item, const Json& similar_ctx,
                        const std::map<std::int64_t, std::string>& seed_names,
                        std::vector<Reason>& out) {
  if (!similar_ctx.is_object() || !item.is_object()) return;
  const auto sims = similar_ctx.find("sim_by_id");
  const auto id = item.find("file_id");
  if (sims == similar_ctx.end() || !sims->is_object() || id == item.end()) return;
  // The id is looked up as written first, then in its integer form: 42.0 is tried as "42.0" and
  // afterwards as "42".
  auto found = sims->find(similarity_key(*id));
  if (found == sims->end()) {
    if (const auto n = int_of(*id)) found = sims->find(std::to_string(*n));
  }
  if (found == sims->end() || !found->is_number()) return;
  const double sim = found->get<double>();
  std::vector<std::string> names;
  if (const auto seeds = similar_ctx.find("seed_ids");
      seeds != similar_ctx.end() && seeds->is_array()) {
    for (const Json& seed : *seeds) {
      const auto n = int_of(seed);
      const auto named = n ? seed_names.find(*n) : seed_names.end();
      // A seed whose name is unknown or empty is still listed, as "file #7" for the id 7, so a
      // failed read of the names does not lose the reason.
      if (named != seed_names.end() && !named->second.empty()) {
        names.push_back(named->second);
      } else {
        names.push_back("file #" + (n ? std::to_string(*n) : similarity_key(seed)));
      }
    }
  }
  // The sentence shows a whole percentage and the detail keeps three places: 0.874 gives "87%
  // visually similar" and "cosine similarity 0.874".
  std::string sentence =
      std::to_string(static_cast<std::int64_t>(util::round_half_even(sim * 100.0))) +
      "% visually similar";
  if (!names.empty()) sentence += " to " + util::join(names, ", ");
  out.push_back({"similarity",
                 sentence,
                 names.empty() ? std::nullopt : std::optional<std::string>(names.front()),
                 {},
                 std::nullopt,
                 "cosine similarity " + util::format_fixed(sim, 3)});
}

// The index covers the results of this page only, so a file whose duplicates are not on the page
// gets no reason; the closing words of the sentence rely on that.
void duplicate_reasons(const Json& item, const db::ResultRow& row,
                       const DuplicateIndex& group_index, std::vector<Reason>& out) {
  const auto& group = row.duplicate_group_id;
  if (!group) return;
  const auto members = group_index.find(*group);
  if (members == group_index.end()) return;
  const auto self = item.is_object() ? int_of(item.value("file_id", Json())) : std::nullopt;
  std::vector<std::string> peers;
  for (const auto& [file_id, name] : members->second) {
    // The group contains the file itself, which must not be named as its own duplicate.
    if (!self || file_id != *self) peers.push_back(name);
  }
  if (peers.empty()) return;
  // Two peers are named and the others counted: with peers a, b, c and d the sentence reads "Exact
  // duplicate of a, b and 2 more (also in these results)".
  const std::vector<std::string> shown(peers.begin(),
                                       peers.begin() + std::min<std::size_t>(2, peers.size()));
  std::string sentence = "Exact duplicate of " + util::join(shown, ", ");
  if (peers.size() > 2) sentence += " and " + std::to_string(peers.size() - 2) + " more";
  sentence += " (also in these results)";
  out.push_back({"duplicate", sentence, util::join(shown, ", "), {}, std::nullopt, std::nullopt});
}

}  // namespace

// Has the same four members as a payload without reasons, so readers need no special case after a
// failure.
Json empty_why() {
  return Json{{"badges", Json::array()},
              {"reasons", Json::array()},
              {"ranking", Json::array()},
              {"count", 0}};
}

// Absent optional members are written as null rather than left out, so each reason has the same
// keys.
Json WhyReason::to_json() const {
  Json terms = Json::array();
  for (const auto& t : matched_terms) terms.push_back(t);
  return Json{{"source", source},
              {"label", source_label(source)},
              {"reason", sentence},
              {"matched_text", matched_text ? Json(*matched_text) : Json(nullptr)},
              {"matched_terms", std::move(terms)},
              {"snippet", snippet ? Json(*snippet) : Json(nullptr)},
              {"detail", detail ? Json(*detail) : Json(nullptr)}};
}

Json WhyPayload::to_json() const {
  Json badges = Json::array();
  for (const std::string& source : badge_sources) {
    badges.push_back(Json{{"source", source}, {"label", source_label(source)}});
  }
  Json list = Json::array();
  for (const WhyReason& r : reasons) list.push_back(r.to_json());
  Json payload = Json::object();
  payload["badges"] = std::move(badges);
  payload["reasons"] = std::move(list);
  payload["ranking"] = ranking;
  // Counts reasons, not badges: two matching audio tags give a count of 2 under one badge.
  payload["count"] = reasons.size();
  return payload;
}

std::optional<std::string> highlight_snippet(std::string_view text,
                                             const std::vector<std::string>& terms,
                                             std::size_t radius, std::size_t max_len) {
  if (util::trim(text).empty()) return std::nullopt;
  // Whitespace runs are collapsed first, so the snippet is a single line and its length is spent
  // on words. The match offsets below refer to this collapsed text, not to the input.
  const std::string collapsed = util::join(util::split_whitespace(text), " ");
  const auto first = detail::first_match(collapsed, terms);
  if (!first) return std::nullopt;
  // Signed, because the start of the window is a negative offset from the match.
  const auto r = static_cast<std::ptrdiff_t>(radius);
  const std::size_t start = detail::cp_offset(collapsed, first->begin, -r);
  // The window reaches further ahead than back: a radius of 40 takes 40 before the start of the
  // match and 120 from there on.
  const std::size_t end = detail::cp_offset(collapsed, first->begin, 3 * r);
  const std::string_view cut = std::string_view(collapsed).substr(start, end - start);
  std::string marked = highlight_terms(cut, terms);
  if (util::cp_count(marked) > max_len) {
    // The marks are already in the text and count towards max_len. cut_marked is used because a
    // plain cut could fall inside a mark.
    std::string shortened = cut_marked(marked, max_len);
    while (!shortened.empty() && shortened.back() == ' ') shortened.pop_back();
    marked = shortened + "\u2026";
  }
  // A window that does not begin at the start of the text gets a leading ellipsis. Both ellipses
  // are added after the length check and are not counted in it.
  if (start > 0) marked = "\u2026" + marked;
  return marked;
}

std::vector<std::string> build_ranking_reasons(
    const Json& item, const std::vector<std::string>& tokens,
    const std::vector<std::string>& phrases, const db::ResultRow* row,
    const std::optional<std::vector<std::string>>& reason_sources) {
  std::vector<std::string> out;
  const auto sources = string_list(item, "matched_sources");
  std::vector<std::string> breadth;
  // With reason sources the breadth is taken from what was actually explained, in lower-cased
  // labels. Without them it falls back to the names the search reported, and a name with no
  // display wording is shown as it is.
  if (reason_sources) {
    for (const auto& s : *reason_sources) {
      if (kContentSources.contains(s)) add_once(breadth, util::to_lower(source_label(s)));
    }
  } else {
    for (const auto& s : sources) {
      std::string wording = s;
      for (const auto& [name, display] : kSourceDisplay) {
        if (name == s) wording = display;
      }
      add_once(breadth, wording);
    }
  }
  // A single source says nothing about breadth, so the note needs at least two.
  if (breadth.size() > 1) {
    out.push_back("Matched in " + std::to_string(breadth.size()) +
                  " different sources: " + util::join(breadth, ", "));
  }
  // The stored name is preferred; the item's own "filename" serves when there is no row or its
  // name is empty.
  std::string name = row ? row->filename : std::string();
  if (name.empty() && item.is_object()) {
    if (const auto it = item.find("filename"); it != item.end() && it->is_string()) {
      name = it->get<std::string>();
    }
  }
  if (!tokens.empty() && !name.empty()) {
    const TermClasses classes = classify_terms(tokens, name);
    // One missing or only partially matched word is enough to drop this note. The check for exact
    // hits keeps an empty classification from passing.
    if (classes.missing.empty() && classes.partial.empty() && !classes.exact.empty()) {
      out.emplace_back("Strong filename match \u2014 every query word appears in the filename");
    }
  }
  std::vector<std::string> candidates = phrases;
  // The query words in their order count as a phrase even without quotes: the tokens rome and
  // beach also try "rome beach". A single word is no phrase and is left out.
  if (tokens.size() > 1) candidates.push_back(util::join(tokens, " "));
  const std::string haystack =
      util::to_lower(name + " " + (row ? row->extracted_text : std::string()));
  for (const auto& candidate : candidates) {
    if (haystack.find(candidate) != std::string::npos) {
      out.push_back("Exact phrase '" + candidate + "' found");
      // Only the first phrase found is reported, and the quoted phrases are tried before the
      // joined query words.
      break;
    }
  }
  if (has(sources, "vision")) {
    const auto raw = number_of(item, "raw_similarity");
    out.push_back(raw ? "Semantic visual similarity contributed (raw cosine " +
                            util::format_fixed(*raw, 2) + ")"
                      : std::string("Semantic visual similarity contributed"));
  }
  if (item.is_object()) {
    const auto adj = item.find("ranking_adjustment");
    if (adj != item.end() && adj->is_object()) {
      const auto delta = int_of(adj->value("rank_delta", Json()));
      // A positive delta means the result moved up: 3 gives "Moved up 3 places by the active
      // ranking mode", -1 gives "Moved down 1 place by the active ranking mode", and 0 or an
      // unreadable value gives no note.
      if (delta && *delta != 0) {
        const std::int64_t places = std::abs(*delta);
        std::string sentence = std::string("Moved ") + (*delta > 0 ? "up" : "down") + " " +
                               std::to_string(places) + " place" + (places == 1 ? "" : "s") +
                               " by the active ranking mode";
        const Json why = adj->value("adjustment_reason", Json());
        if (why.is_string() && !why.get_ref<const std::string&>().empty()) {
          sentence += " (" + why.get<std::string>() + ")";
        }
        out.push_back(std::move(sentence));
      }
    }
  }
  return out;
}

WhyPayload build_why_payload(std::string_view query, const Json& item, const db::ResultRow* row,
                             const QueryFilters& filters, const Json& similar_ctx,
                             const std::map<std::int64_t, std::string>& seed_names,
                             const DuplicateIndex& group_index,
                             const std::optional<std::vector<std::string>>& include_types,
                             const std::optional<std::string>& category) {
  const auto tokens = tokenize(query);
  const auto phrases = quoted_phrases(query);
  const auto sources = string_list(item, "matched_sources");
  std::vector<Reason> reasons;
  // Without a stored row there is no text to compare, so just the reasons drawn from the item, the
  // filters and the similarity context can follow.
  if (row) {
    const WhyInput in{tokens, phrases, sources, *row};
    filename_reasons(in, reasons);
    folder_reasons(in, reasons);
    extension_reasons(in, reasons);
    text_reasons(in, reasons);
    audio_reasons(in, reasons);
    archive_reasons(in, reasons);
    gps_reasons(in, reasons);
    camera_reasons(in, reasons);
  }
  if (has(sources, "location_cluster")) {
    std::optional<std::string> detail;
    if (item.is_object()) {
      const auto cluster = item.find("location_cluster");
      if (cluster != item.end() && cluster->is_object()) {
        // The distance is optional, and the reason stands without it; 2.34 becomes "about 2.3 km
        // from the cluster of matches".
        if (const auto km = number_of(*cluster, "distance_km")) {
          detail = "about " + util::format_fixed(*km, 1) + " km from the cluster of matches";
        }
      }
    }
    reasons.push_back({"location_cluster",
                       "Taken at the same place as this search's other matches (GPS coordinates "
                       "in the same local area)",
                       std::nullopt,
                       {},
                       std::nullopt,
                       detail});
  }
  // An image match has no words behind it, so matched text and terms stay empty and the raw cosine
  // is the one detail: 0.274 is shown as 0.27.
  if (has(sources, "vision")) {
    const auto raw = number_of(item, "raw_similarity");
    reasons.push_back(
        {"vision",
         "Visually similar to your query (matched holistically by image embedding, "
         "not by literal words)",
         std::nullopt,
         {},
         std::nullopt,
         raw ? std::optional<std::string>("visual similarity " + util::format_fixed(*raw, 2) +
                                          " (raw cosine)")
             : std::nullopt});
  }
  // The item must be a JSON object, since value() throws on other types; why_payloads_prepared
  // skips such items before it calls this method.
  const auto file_id = int_of(item.value("file_id", Json()));
  // A person is named only on files listed in person_files. If that set was not supplied, no
  // result gets this reason, even when the query names people.
  const bool person_applies =
      filters.person_files && file_id && filters.person_files->contains(*file_id);
  for (const auto& name : person_applies ? filters.people : std::vector<std::string>{}) {
    reasons.push_back(
        {"people", "Tagged with person '" + name + "'", name, {}, std::nullopt, std::nullopt});
  }
  // Unlike people, collections, events and the date are added to every result a payload is built
  // for, with no check per file.
  for (const auto& name : filters.collections) {
    reasons.push_back(
        {"collection", "In collection '" + name + "'", name, {}, std::nullopt, std::nullopt});
  }
  for (const auto& name : filters.events) {
    reasons.push_back(
        {"event", "Part of the event '" + name + "'", name, {}, std::nullopt, std::nullopt});
  }
  if (filters.date_label) {
    reasons.push_back({"date",
                       "Date matches your filter (" + *filters.date_label + ")",
                       *filters.date_label,
                       {},
                       std::nullopt,
                       std::nullopt});
  }
  similarity_reasons(item, similar_ctx, seed_names, reasons);
  // Skipped when nothing on the page belongs to a duplicate group.
  if (row && !group_index.empty()) duplicate_reasons(item, *row, group_index, reasons);
  if (include_types && !include_types->empty()) {
    // Sorted on a copy, so the sentence reads the same whatever order the types came in. An
    // explicit list of types takes precedence over the category, and a file never gets both
    // reasons.
    std::vector<std::string> types = *include_types;
    std::sort(types.begin(), types.end());
    reasons.push_back({"file_type",
                       "Matched your file-type filter (" + util::join(types, ", ") + ")",
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt});
  } else if (category && !category->empty() && *category != "all") {
    reasons.push_back({"file_type",
                       "Matched the '" + *category + "' category you selected",
                       std::nullopt,
                       {},
                       std::nullopt,
                       std::nullopt});
  }
  // The sort must be stable: reasons of one source keep the order in which they were added, for
  // example track title before artist.
  std::stable_sort(reasons.begin(), reasons.end(), [](const Reason& a, const Reason& b) {
    return source_position(a.source) < source_position(b.source);
  });
  WhyPayload payload;
  // Runs after the sort, so the badges follow the same order as the reasons, with one badge per
  // source.
  for (const Reason& r : reasons) {
    if (!has(payload.badge_sources, r.source)) payload.badge_sources.push_back(r.source);
  }
  // Needs the finished badge list, so that the note on the number of sources agrees with the
  // badges shown.
  payload.ranking = build_ranking_reasons(item, tokens, phrases, row, payload.badge_sources);
  // Moved last, because the badge loop above still reads the reasons.
  payload.reasons = std::move(reasons);
  return payload;
}

// Exceptions from building the payload pass through to the caller here; the methods that work on a
// whole page catch them per result.
Json build_why(std::string_view query, const Json& item, const db::ResultRow* row,
               const QueryFilters& filters, const Json& similar_ctx,
               const std::map<std::int64_t, std::string>& seed_names,
               const DuplicateIndex& group_index,
               const std::optional<std::vector<std::string>>& include_types,
               const std::optional<std::string>& category) {
  return build_why_payload(query, item, row, filters, similar_ctx, seed_names, group_index,
                           include_types, category)
      .to_json();
}

// The returned map has no entry for an id that cannot be read as an integer, is not stored, or
// sits in a chunk that failed, so callers must expect gaps.
std::map<std::int64_t, db::ResultRow> fetch_why_rows(db::Connection& conn,
                                                     const std::vector<Json>& file_ids) {
  std::map<std::int64_t, db::ResultRow> rows;
  std::vector<std::int64_t> ids;
  for (const Json& id : file_ids) {
    // Repeated ids are dropped, which keeps the statements short and means that no two chunks ask
    // for the same row.
    if (const auto n = int_of(id); n && std::find(ids.begin(), ids.end(), *n) == ids.end()) {
      ids.push_back(*n);
    }
  }
  // Ids go out in chunks to bound the number of parameters per statement. If the chunk size were
  // 500, then 1200 ids would make three statements with 500, 500 and 200 ids.
  for (std::size_t at = 0; at < ids.size(); at += kWhyIdChunk) {
    const std::size_t n = std::min(kWhyIdChunk, ids.size() - at);
    std::string marks;
    // Three ids give "?, ?, ?". Only placeholders are put into the SQL text; the ids themselves
    // are bound.
    for (std::size_t i = 0; i < n; ++i) marks += i ? ", ?" : "?";
    try {
      // The columns are read by position below, so this list and the indexes 0 to 18 must change
      // together. The LEFT JOIN keeps files that have no metadata row, and COALESCE gives these an
      // empty text instead of NULL.
      db::Statement statement = conn.prepare(
          "SELECT f.id AS id, f.filename AS filename, f.path AS path, "
          "f.extension AS extension, f.mime_type AS mime_type, "
          "f.duplicate_group_id AS duplicate_group_id, m.title AS title, m.author AS author, "
          "COALESCE(substr(m.extracted_text, 1, ?), '') AS extracted_text, "
          "m.gps_location AS gps_location, m.camera_make AS camera_make, "
          "m.camera_model AS camera_model, m.track_title AS track_title, "
          "m.track_artist AS track_artist, m.track_album AS track_album, "
          "m.track_genre AS track_genre, m.archive_member_list AS archive_member_list, "
          "m.insight_text AS insight_text, m.insight_source AS insight_source "
          "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.id IN (" +
          marks + ")");
      // The placeholder in substr comes before those of the IN list, so the text cap must be bound
      // ahead of the ids.
      statement.bind(static_cast<std::int64_t>(kTextCap));
      // Rows are gathered apart and merged only once the whole chunk is read, so a failure halfway
      // adds no partial chunk.
      std::map<std::int64_t, db::ResultRow> chunk;
      for (std::size_t i = 0; i < n; ++i) statement.bind(ids[at + i]);
      for (const db::Statement::Row& r : statement.rows()) {
        db::ResultRow row;
        row.file_id = r.int64(0);
        row.filename = r.text(1);
        row.path = r.text(2);
        row.extension = r.text(3);
        row.mime_type = r.optional_text(4);
        row.duplicate_group_id = r.optional_int64(5);
        row.title = r.optional_text(6);
        row.author = r.optional_text(7);
        row.extracted_text = r.text(8);
        row.gps_location = r.optional_text(9);
        row.camera_make = r.optional_text(10);
        row.camera_model = r.optional_text(11);
        row.track_title = r.optional_text(12);
        row.track_artist = r.optional_text(13);
        row.track_album = r.optional_text(14);
        row.track_genre = r.optional_text(15);
        row.archive_member_list = r.optional_text(16);
        row.insight_text = r.optional_text(17);
        row.insight_source = r.optional_text(18);
        const std::int64_t id = row.file_id;
        chunk[id] = std::move(row);
      }
      rows.merge(chunk);
    } catch (const std::exception&) {
      // The loop goes on with the next chunk; files of this one simply have no row later on.
      util::log_swallowed_failure(log(), "why rows read", "fewer reasons for this chunk");
    }
  }
  return rows;
}

std::map<std::int64_t, std::string> fetch_filenames(db::Connection& conn,
                                                    const std::vector<Json>& file_ids) {
  std::map<std::int64_t, std::string> names;
  std::vector<std::int64_t> ids;
  for (const Json& id : file_ids) {
    // Repeated ids do no harm in an IN list, so they are not filtered here.
    if (const auto n = int_of(id)) ids.push_back(*n);
  }
  if (ids.empty()) return names;
  try {
    std::string marks;
    db::Params params;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      marks += i ? ", ?" : "?";
      params.emplace_back(ids[i]);
    }
    for (const Row& row :
         conn.query("SELECT id, filename FROM files WHERE id IN (" + marks + ")", params)) {
      const auto id = int_of(row.value("id", Json()));
      if (!id) continue;
      const Json name = row.value("filename", Json());
      // A name that is not text is stored as empty, which similarity_reasons treats like an
      // unknown one.
      names[*id] = name.is_string() ? name.get<std::string>() : std::string();
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "seed names read", "seeds named by id");
    // Drops names read before the failure, so the seeds are not shown partly by name and partly by
    // id.
    names.clear();
  }
  return names;
}

// Each kind of term has its own try block, so a parser that fails costs only its own filter.
// person_files is not set here; attach_why adds it.
QueryFilters parse_query_filters(std::string_view raw_query) {
  QueryFilters filters;
  try {
    filters.people = parse_person_terms(raw_query).values;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "person terms");
  }
  try {
    filters.collections = parse_collection_terms(raw_query).values;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "collection terms");
  }
  try {
    filters.events = parse_event_terms(raw_query).values;
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "event terms");
  }
  try {
    const auto date = parse_date_terms(raw_query).second;
    if (date && !date->is_empty()) {
      // Goes through query_filters_of so that parsed and given dates share one wording; only the
      // label is taken over.
      filters.date_label =
          query_filters_of({}, {}, {}, date->year, date->month, date->day).date_label;
    }
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "date terms");
  }
  return filters;
}

QueryFilters query_filters_of(std::vector<std::string> people, std::vector<std::string> collections,
                              std::vector<std::string> events,
                              const std::optional<std::int64_t>& year,
                              const std::optional<std::int64_t>& month,
                              const std::optional<std::int64_t>& day) {
  QueryFilters filters;
  filters.people = std::move(people);
  filters.collections = std::move(collections);
  filters.events = std::move(events);
  std::vector<std::string> parts;
  // A year 2021 with month 5 gives "2021, month 5". When no part is set there is no label, and so
  // no date reason.
  if (year) parts.push_back(std::to_string(*year));
  if (month) parts.push_back("month " + std::to_string(*month));
  if (day) parts.push_back("day " + std::to_string(*day));
  if (!parts.empty()) filters.date_label = util::join(parts, ", ");
  return filters;
}

void attach_why(db::Connection& conn, std::vector<Json>& results, std::string_view query,
                std::string_view raw_query, const Json& similar_ctx,
                const std::optional<std::vector<std::string>>& include_types,
                const std::optional<std::string>& category,
                const std::optional<std::vector<std::int64_t>>& person_files) {
  if (results.empty()) return;
  std::map<std::int64_t, db::ResultRow> rows;
  QueryFilters filters;
  try {
    std::vector<Json> ids;
    for (const Json& item : results) {
      // The key is checked first because reading an absent key from a const JSON object with [] is
      // not allowed.
      if (item.is_object() && item.contains("file_id")) ids.push_back(item["file_id"]);
    }
    rows = fetch_why_rows(conn, ids);
    // Filter terms are read from the raw query if there is one, while the words to match always
    // come from `query`.
    filters = parse_query_filters(raw_query.empty() ? query : raw_query);
    // Left unset when no list is given, which is different from an empty set only in form: neither
    // yields a people reason.
    if (person_files) filters.person_files.emplace(person_files->begin(), person_files->end());
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "why preparation", "empty payloads");
    for (Json& item : results) {
      // On this path a payload that an item already carries is kept; the normal path below
      // replaces it.
      if (item.is_object() && !item.contains("why")) item["why"] = empty_why();
    }
    return;
  }
  attach_why_prepared(conn, results, query, rows, filters, similar_ctx, include_types, category);
}

std::vector<WhyPayload> why_payloads_prepared(
    db::Connection& conn, const std::vector<Json>& results, std::string_view query,
    const std::map<std::int64_t, db::ResultRow>& rows, const QueryFilters& filters,
    const Json& similar_ctx, const std::optional<std::vector<std::string>>& include_types,
    const std::optional<std::string>& category) {
  // Sized up front, so payload i belongs to result i on every path, also after a failure.
  // attach_why_prepared relies on this when it uses the same index for both lists.
  std::vector<WhyPayload> payloads(results.size());
  if (results.empty()) return payloads;
  try {
    std::map<std::int64_t, std::string> seed_names;
    if (similar_ctx.is_object()) {
      const auto seeds = similar_ctx.find("seed_ids");
      if (seeds != similar_ctx.end() && seeds->is_array() && !seeds->empty()) {
        // Read once for the whole page, as the seeds are the same for all results.
        seed_names = fetch_filenames(conn, std::vector<Json>(seeds->begin(), seeds->end()));
      }
    }
    // Gives a pointer into `rows`, which must stay unchanged while payloads are built, or null
    // when the item has no usable id or stored row.
    auto row_of = [&](const Json& item) -> const db::ResultRow* {
      const auto id = int_of(item.value("file_id", Json()));
      if (!id) return nullptr;
      const auto it = rows.find(*id);
      return it == rows.end() ? nullptr : &it->second;
    };
    // Built over the whole page before the first payload, because the duplicate of a result may
    // stand further down.
    DuplicateIndex group_index;
    for (const Json& item : results) {
      if (!item.is_object()) continue;
      const db::ResultRow* row = row_of(item);
      if (!row) continue;
      const auto& group = row->duplicate_group_id;
      const auto id = int_of(item.value("file_id", Json()));
      if (group && id) group_index[*group].emplace_back(*id, row->filename);
    }
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Json& item = results[i];
      if (!item.is_object()) continue;
      // The inner try confines a failure to one result; the others keep their reasons.
      try {
        payloads[i] = build_why_payload(query, item, row_of(item), filters, similar_ctx, seed_names,
                                        group_index, include_types, category);
      } catch (const std::exception&) {
        util::log_swallowed_failure(log(), "why payload", "an empty payload for this result");
        payloads[i] = {};
      }
    }
  } catch (const std::exception&) {
    // Reached when the shared preparation fails. The list still has its full length, and payloads
    // not built yet are empty.
    util::log_swallowed_failure(log(), "why preparation", "empty payloads");
  }
  return payloads;
}

void attach_why_prepared(db::Connection& conn, std::vector<Json>& results, std::string_view query,
                         const std::map<std::int64_t, db::ResultRow>& rows,
                         const QueryFilters& filters, const Json& similar_ctx,
                         const std::optional<std::vector<std::string>>& include_types,
                         const std::optional<std::string>& category) {
  const std::vector<WhyPayload> payloads = why_payloads_prepared(
      conn, results, query, rows, filters, similar_ctx, include_types, category);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Replaces a "why" that is already there. Items that are no objects cannot hold one and are
    // left alone.
    if (results[i].is_object()) results[i]["why"] = payloads[i].to_json();
  }
}

}  // namespace lumatrove::search
