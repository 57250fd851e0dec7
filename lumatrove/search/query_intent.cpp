// Word tables and scoring of the query-intent classifier.
#include "lumatrove/search/query_intent.h"

#include <algorithm>
#include <cmath>

#include "lumatrove/util/json.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::search {

// Sorts a search query into word categories and turns the hits into scores, votes and a suggested
// result modality. classify_intent normalises the text, cuts it into ASCII tokens and tests them
// against the word tables. From the hits it derives ten signals, then four modality votes, and
// from the votes a hint with a confidence. The tables are constants shared by all calls, and one
// word may sit in several of them. result_modality and modality_matches work separately, comparing
// such a hint with a result's MIME type.
const WordSet kColors = {"beige",  "black",     "blue",   "brown", "crimson", "gold",
                         "golden", "gray",      "green",  "grey",  "maroon",  "navy",
                         "orange", "pink",      "purple", "red",   "silver",  "tan",
                         "teal",   "turquoise", "violet", "white", "yellow"};

// Each distinct word adds 0.5 to person_score, so "man" with "woman" saturates it, yet together
// they count as one category in the visual score.
const WordSet kPersonWords = {
    "babies",  "baby",   "boy",    "boys",    "child",     "children", "couple",  "crowd",
    "doctor",  "family", "friend", "friends", "gentleman", "girl",     "girls",   "guy",
    "guys",    "kid",    "kids",   "ladies",  "lady",      "man",      "men",     "nurse",
    "people",  "person", "player", "players", "soldier",   "somebody", "someone", "student",
    "teacher", "woman",  "women",  "worker",  "workers"};

// A gerund missing from this table, such as "kissing", still counts through the "ing" rule in
// classify_intent; other forms must be listed to match.
const WordSet kActionWords = {
    "catch",    "catching", "climb",    "climbing", "cook",     "cooking",  "cry",      "crying",
    "cut",      "cutting",  "dance",    "dancing",  "drink",    "drinking", "eat",      "eating",
    "fall",     "falling",  "fly",      "flying",   "hold",     "holding",  "hug",      "hugging",
    "jump",     "jumping",  "kick",     "kicking",  "kiss",     "laugh",    "laughing", "play",
    "playing",  "read",     "reading",  "ride",     "riding",   "run",      "running",  "sing",
    "singing",  "sit",      "sitting",  "sleep",    "sleeping", "smile",    "smiling",  "stand",
    "standing", "swim",     "swimming", "throw",    "throwing", "walk",     "walking",  "wear",
    "wearing",  "write",    "writing"};

// These words also count as objects, so a single garment fills two of the visual categories.
// Clothing has no signal of its own.
const WordSet kClothingWords = {
    "boots",  "cap",   "coat",       "dress",   "glasses", "gloves", "hat",    "helmet", "hoodie",
    "jacket", "jeans", "jersey",     "pants",   "scarf",   "shirt",  "shoes",  "shorts", "skirt",
    "socks",  "suit",  "sunglasses", "sweater", "tie",     "tshirt", "uniform"};

// Besides feeding object_score, this table keeps words such as "building" from being read as
// actions by the "ing" rule.
const WordSet kObjectWords = {
    "bag",     "ball",   "balloon",  "bicycle",  "bike",     "bird",   "boat", "book",
    "bottle",  "bridge", "building", "cake",     "camera",   "candle", "car",  "cat",
    "chair",   "clock",  "coffee",   "computer", "cup",      "dog",    "door", "flower",
    "flowers", "food",   "guitar",   "horse",    "house",    "kite",   "lamp", "laptop",
    "mug",     "phone",  "piano",    "pizza",    "plane",    "pool",   "road", "table",
    "tea",     "train",  "tree",     "truck",    "umbrella", "window"};

const WordSet kSpatialWords = {
    "above", "among",  "at",   "atop", "behind", "below", "beneath", "beside",  "between", "front",
    "in",    "inside", "into", "near", "next",   "on",    "onto",    "outside", "over",    "under"};

// Scene words have no signal of their own; they feed the visual score and keep "wedding" out of
// the actions.
const WordSet kSceneWords = {
    "beach",   "city",    "concert",   "desert",   "field",     "forest",    "garden",
    "kitchen", "lake",    "landscape", "mountain", "mountains", "ocean",     "office",
    "park",    "party",   "rain",      "river",    "room",      "sea",       "skyline",
    "snow",    "stadium", "street",    "sunrise",  "sunset",    "waterfall", "wedding"};

// Words are matched one token at a time, so "purchase order" gives two hits and by itself brings
// document_intent_score to 1.0.
const WordSet kDocWords = {
    "agreement",    "agreements",    "bill",        "bills",        "brochure",  "certificate",
    "contract",     "contracts",     "cv",          "diploma",      "doc",       "docs",
    "document",     "documents",     "form",        "forms",        "invoice",   "invoices",
    "ledger",       "letter",        "letters",     "manual",       "manuals",   "manuscript",
    "memo",         "order",         "paper",       "papers",       "policies",  "policy",
    "presentation", "presentations", "proposal",    "proposals",    "purchase",  "quotation",
    "quote",        "receipt",       "receipts",    "report",       "reports",   "resume",
    "slide",        "slides",        "spreadsheet", "spreadsheets", "statement", "statements",
    "supplier",     "tax",           "taxes",       "thesis",       "vendor",    "whitepaper"};

// "quote" is also a document word: alone it gives 0.5 + 0.25 = 0.75 for document intent and 0.4 +
// 0.5 = 0.9 for text content.
const WordSet kTextContentWords = {
    "about",    "contains",  "email",  "emails", "heading", "mentions",  "message", "note",
    "notes",    "paragraph", "phrase", "quote",  "quoted",  "regarding", "said",    "says",
    "sentence", "text",      "titled", "word",   "words",   "written"};

const WordSet kImageMedia = {"image",       "images",   "photo",    "photograph",
                             "photographs", "photos",   "pic",      "pics",
                             "picture",     "pictures", "portrait", "screenshot",
                             "screenshots", "selfie",   "selfies",  "snapshot"};

// "recording" is listed under audio as well, so it adds 0.8 to both votes and pushes the hint
// towards "mixed".
const WordSet kVideoMedia = {"clip",      "clips", "film",  "footage", "movie",  "movies",
                             "recording", "reel",  "reels", "video",   "videos", "vlog"};

const WordSet kAudioMedia = {"album",      "albums",   "artist",    "audio", "music",
                             "podcast",    "podcasts", "recording", "song",  "songs",
                             "soundtrack", "track",    "tracks",    "voice", "voicemail"};

const WordSet kMonths = {"apr",      "april",    "aug",     "august",  "dec",  "december",
                         "feb",      "february", "jan",     "january", "jul",  "july",
                         "jun",      "june",     "mar",     "march",   "may",  "nov",
                         "november", "oct",      "october", "sep",     "sept", "september"};

// "fall" is an action word too, so it raises both date_score and action_score.
const WordSet kDateWords = {"afternoon", "autumn",  "evening", "fall",  "last",
                            "latest",    "month",   "morning", "night", "recent",
                            "recently",  "spring",  "summer",  "today", "tomorrow",
                            "week",      "weekend", "winter",  "year",  "yesterday"};

// Entries must be single tokens, because lookups never see a blank; "new york" is recognised
// through "york".
const WordSet kPlaceWords = {
    "africa",  "airport", "america",    "amsterdam",  "asia",    "beijing",  "berlin",
    "brazil",  "cairo",   "california", "canada",     "china",   "downtown", "dublin",
    "england", "europe",  "florida",    "france",     "germany", "hotel",    "india",
    "italy",   "japan",   "lisbon",     "location",   "london",  "madrid",   "mexico",
    "moscow",  "paris",   "portugal",   "restaurant", "rome",    "seoul",    "spain",
    "sydney",  "texas",   "tokyo",      "usa",        "york"};

const WordSet kLocationPreps = {"around", "at", "from", "in", "near"};

// Built once during static initialisation, so initialisers in other source files must not rely on
// it. The modality strings must stay equal to those classify_intent compares against, or an
// extension would be listed as a file type without voting.
const std::map<std::string, std::string, std::less<>> kFiletypeModality = [] {
  std::map<std::string, std::string, std::less<>> m;
  const std::pair<const char*, std::vector<const char*>> table[] = {
      {"documents",
       {"pdf", "docx", "doc", "xls", "xlsx", "csv", "ppt", "pptx", "txt", "md", "rtf", "odt",
        "pages"}},
      {"images", {"png", "jpg", "jpeg", "gif", "webp", "heic", "tiff", "tif", "bmp", "svg", "raw"}},
      {"videos", {"mp4", "mov", "avi", "mkv", "webm", "m4v", "wmv"}},
      {"audio", {"mp3", "wav", "flac", "aac", "ogg", "m4a", "aiff"}},
  };
  for (const auto& [modality, exts] : table) {
    // emplace keeps the first entry, so an extension listed under two modalities would stay with
    // the earlier one.
    for (const char* ext : exts) m.emplace(ext, modality);
  }
  return m;
}();

// The order is a contract with raw_signals in classify_intent, which is paired with these names by
// position. A change here needs the same change there.
const std::vector<std::string> kIntentSignals = {
    "visual_scene_score", "document_intent_score", "person_score",   "object_score",
    "action_score",       "color_score",           "location_score", "date_score",
    "file_type_score",    "text_content_score"};

namespace {

double round3(double v) {
  return util::round_half_even(v, 3);
}
// Gives each hit a fixed weight and caps the sum at 1.0: with 0.6 per hit, one hit scores 0.6 and
// two score 1.0 rather than 1.2.
double sat(std::size_t n, double per) {
  return std::min(1.0, static_cast<double>(n) * per);
}

// Lower bounds are inclusive. For example, 0.25 is "low", 0.5 and 0.6 are "medium", and 0.75 is
// "high".
const char* level_of(double score) {
  if (score <= 0) return "absent";
  if (score >= 0.66) return "high";
  if (score >= 0.33) return "medium";
  return "low";
}

// Explanation labels, in the order the explanation lines list the categories.
const std::pair<const char*, const char*> kExplainOrder[] = {
    {"person", "person reference"},
    {"color", "colour term"},
    {"clothing", "clothing item"},
    {"action", "action / verb"},
    {"object", "object"},
    {"scene", "scene / setting"},
    {"spatial", "spatial relation"},
    {"image_media", "image media word"},
    {"video_media", "video media word"},
    {"audio_media", "audio media word"},
    {"document", "document keyword"},
    {"file_type", "file-type token"},
    {"text_content", "text-content cue"},
    {"place", "place name"},
    {"month", "month"},
    {"year", "year"},
    {"date_word", "date word"},
};

bool in(const WordSet& set, const std::string& word) {
  return set.count(word) != 0;
}

}  // namespace

// Zero scores are dropped before the cut, so the result may be shorter than `top`, and is empty
// when nothing matched.
std::vector<std::pair<std::string, double>> QueryIntent::strongest_signals(std::size_t top) const {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& [name, score] : signals) {
    if (score > 0) out.emplace_back(name, score);
  }
  // The sort must be stable: many signals share values such as 0.5, and their order would
  // otherwise be unspecified.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (out.size() > top) out.resize(top);
  return out;
}

Json QueryIntent::to_json() const {
  Json d = Json::object();
  d["query"] = query;
  d["normalized_query"] = normalized_query;
  Json sig = Json::object();
  // classify_intent stores rounded values already; rounding again covers a QueryIntent whose
  // public fields were filled some other way.
  for (const auto& [name, score] : signals) sig[name] = round3(score);
  d["signals"] = sig;
  Json lev = Json::object();
  for (const auto& [name, level] : levels) lev[name] = level;
  d["levels"] = lev;
  Json terms = Json::object();
  for (const auto& [name, words] : matched_terms) terms[name] = words;
  d["matched_terms"] = terms;
  d["modality_hint"] = modality_hint;
  Json votes = Json::object();
  for (const auto& [name, vote] : modality_votes) votes[name] = round3(vote);
  d["modality_votes"] = votes;
  d["confidence"] = confidence;
  d["explanations"] = explanations;
  Json strongest = Json::array();
  for (const auto& [name, score] : strongest_signals()) {
    strongest.push_back(Json{{"signal", name}, {"score", round3(score)}});
  }
  d["strongest_signals"] = strongest;
  return d;
}

// Works in stages that build on each other: normalise, tokenise, collect hits, score signals, cast
// votes, choose the hint, explain. Later stages read the hit lists and not the text, so a new
// category needs a hit list, an entry in `categories` and a label in kExplainOrder to be reported.
QueryIntent classify_intent(std::string_view query) {
  static const util::Regex kWhitespace(R"(\s+)");
  // Anything but ASCII letters and digits ends a token. "report.pdf" therefore yields "report" and
  // "pdf", and "t-shirt" yields "t" and "shirt", which is enough to match both tables concerned.
  static const util::Regex kToken("[a-z0-9]+");
  // The word boundaries reject digits inside longer runs: "2024-05" contains a year, while
  // "img2024" and "20245" do not.
  static const util::Regex kYear(R"(\b(?:19|20)\d{2}\b)");

  QueryIntent intent;
  intent.query = std::string(query);
  std::string normalized;
  for (const std::string& piece : kWhitespace.split(util::to_lower(query))) {
    // Leading or trailing white space produces empty pieces; skipping them trims the text and
    // avoids doubled blanks.
    if (piece.empty()) continue;
    if (!normalized.empty()) normalized += ' ';
    normalized += piece;
  }
  intent.normalized_query = normalized;

  std::vector<std::string> tokens;
  for (const auto& m : kToken.find_all(normalized)) tokens.push_back(m.str());

  // Returns the tokens that pass the test in first-seen order without repeats, so typing a word
  // twice does not raise its score. It reads `tokens` by reference and must run after they are
  // filled.
  auto distinct_hits = [&](auto&& test) {
    std::vector<std::string> hits;
    for (const std::string& t : tokens) {
      if (test(t) && std::find(hits.begin(), hits.end(), t) == hits.end()) hits.push_back(t);
    }
    return hits;
  };
  // The returned test keeps a reference to the set, which is fine for the namespace-level tables
  // but would dangle for a temporary.
  auto table_test = [](const WordSet& set) {
    return [&set](const std::string& t) { return in(set, t); };
  };

  const std::vector<std::string> color = distinct_hits(table_test(kColors));
  const std::vector<std::string> person = distinct_hits(table_test(kPersonWords));
  // The length test leaves out short words such as "king" and "ring", while "skiing" passes
  // without being in the table.
  const std::vector<std::string> action = distinct_hits([](const std::string& t) {
    if (in(kActionWords, t)) return true;
    // Gerunds read as actions unless they name a thing or a place ("building", "wedding").
    return util::cp_count(t) > 4 && t.ends_with("ing") && !in(kObjectWords, t) &&
           !in(kSceneWords, t);
  });
  const std::vector<std::string> clothing = distinct_hits(table_test(kClothingWords));
  // Clothing is merged in, so "dress" scores under object_score and appears in both matched-term
  // lists.
  const std::vector<std::string> object = distinct_hits(
      [](const std::string& t) { return in(kObjectWords, t) || in(kClothingWords, t); });
  const std::vector<std::string> spatial = distinct_hits(table_test(kSpatialWords));
  const std::vector<std::string> scene = distinct_hits(table_test(kSceneWords));
  const std::vector<std::string> image_media = distinct_hits(table_test(kImageMedia));
  const std::vector<std::string> video_media = distinct_hits(table_test(kVideoMedia));
  const std::vector<std::string> audio_media = distinct_hits(table_test(kAudioMedia));
  const std::vector<std::string> document = distinct_hits(table_test(kDocWords));
  const std::vector<std::string> text_content = distinct_hits(table_test(kTextContentWords));
  const std::vector<std::string> month = distinct_hits(table_test(kMonths));
  const std::vector<std::string> date_word = distinct_hits(table_test(kDateWords));
  const std::vector<std::string> place = distinct_hits(table_test(kPlaceWords));

  // Years are matched by pattern on the normalised text, not through distinct_hits, so repeated
  // years are kept and each one counts towards date_score.
  std::vector<std::string> years;
  for (const auto& m : kYear.find_all(normalized)) years.push_back(m.str());

  // Two tallies are kept: the counters take every occurrence and drive the votes, while file_types
  // holds distinct extensions and drives file_type_score. "pdf pdf" gives a count of 2 but one
  // file type.
  std::size_t ft_occ_docs = 0, ft_occ_images = 0, ft_occ_videos = 0, ft_occ_audio = 0;
  std::vector<std::string> file_types;
  for (const std::string& t : tokens) {
    auto it = kFiletypeModality.find(t);
    if (it == kFiletypeModality.end()) continue;
    if (it->second == "documents")
      ++ft_occ_docs;
    else if (it->second == "images")
      ++ft_occ_images;
    else if (it->second == "videos")
      ++ft_occ_videos;
    else if (it->second == "audio")
      ++ft_occ_audio;
    if (std::find(file_types.begin(), file_types.end(), t) == file_types.end())
      file_types.push_back(t);
  }

  // Holds pointers to the local hit lists, so they must all be complete by this point and outlive
  // the loop below.
  const std::pair<const char*, const std::vector<std::string>*> categories[] = {
      {"color", &color},
      {"person", &person},
      {"action", &action},
      {"clothing", &clothing},
      {"object", &object},
      {"spatial", &spatial},
      {"scene", &scene},
      {"image_media", &image_media},
      {"video_media", &video_media},
      {"audio_media", &audio_media},
      {"document", &document},
      {"text_content", &text_content},
      {"month", &month},
      {"date_word", &date_word},
      {"place", &place},
      {"year", &years},
      {"file_type", &file_types},
  };
  for (const auto& [name, hits] : categories) {
    // Leaving out empty categories lets the explanation loop treat a missing key as "no hits".
    if (!hits->empty()) intent.matched_terms.insert_or_assign(name, *hits);
  }

  // Counts categories, not words, so variety makes a query look visual. "red dress" fills colour,
  // clothing and object, giving 3 / 4 = 0.75.
  int visual_count = 0;
  for (const auto* hits : {&color, &person, &action, &clothing, &object, &scene, &image_media}) {
    if (!hits->empty()) ++visual_count;
  }
  // A spatial word only strengthens other visual evidence; "near" or "in" on its own leaves the
  // score at zero.
  if (!spatial.empty() && visual_count > 0) ++visual_count;
  const double visual = std::min(1.0, visual_count / 4.0);
  const double docs = static_cast<double>(document.size());
  const double texts = static_cast<double>(text_content.size());
  const double doc_ft = static_cast<double>(ft_occ_docs);
  // One document word plus one document extension reaches the cap: "invoice pdf" gives 0.5 + 0.5 =
  // 1.0. "doc" is in both tables and gets there alone.
  const double document_intent = std::min(1.0, 0.5 * docs + 0.5 * doc_ft + 0.25 * texts);
  const double text_score = std::min(1.0, 0.4 * texts + 0.5 * docs + 0.5 * doc_ft);

  // Must list exactly one value per name in kIntentSignals, in the same order, because the loop
  // below indexes both with the same counter.
  const double raw_signals[] = {
      visual,
      document_intent,
      sat(person.size(), 0.5),
      sat(object.size(), 0.5),
      sat(action.size(), 0.5),
      sat(color.size(), 0.5),
      sat(place.size(), 0.6),
      sat(month.size() + years.size() + date_word.size(), 0.5),
      sat(file_types.size(), 0.6),
      text_score,
  };
  for (std::size_t i = 0; i < kIntentSignals.size(); ++i) {
    // The level is taken from the rounded score, so the two published values cannot disagree at a
    // threshold.
    const double rounded = round3(raw_signals[i]);
    intent.signals.insert_or_assign(kIntentSignals[i], rounded);
    intent.levels.insert_or_assign(kIntentSignals[i], level_of(rounded));
  }

  // Votes are not capped at 1.0, so explicit media words and extensions can outweigh descriptive
  // ones. "photo of a dog" gives images 0.5 + 0.6 = 1.1, and "video mp4" gives videos 1.6.
  const std::pair<const char*, double> votes[] = {
      {"images", visual + 0.6 * image_media.size() + 0.6 * ft_occ_images},
      {"videos", 0.8 * video_media.size() + 0.8 * ft_occ_videos},
      {"documents", document_intent + 0.4 * doc_ft},
      {"audio", 0.8 * audio_media.size() + 0.8 * ft_occ_audio},
  };
  for (const auto& [name, vote] : votes) intent.modality_votes.insert_or_assign(name, round3(vote));

  // All four modalities are entered even with a zero vote, which is what makes reading ranked[0]
  // and ranked[1] valid.
  std::vector<std::pair<std::string, double>> ranked(intent.modality_votes.begin(),
                                                     intent.modality_votes.end());
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  const double top = ranked[0].second;
  const double second = ranked[1].second;
  const double margin = top - second;
  // Weak evidence is settled first. A tie at the top never picks a winner: below 0.4 it ends as
  // "unknown", otherwise the zero margin makes it "mixed".
  if (top < 0.4) {
    intent.modality_hint = "unknown";
    intent.confidence = "low";
  } else if (second >= 0.4 && margin < 0.25) {
    // Reached when two modalities are both strong and close. "photo video" gives images 0.25 + 0.6
    // = 0.85 and videos 0.8, a margin of 0.05, so the hint is "mixed" with low confidence.
    intent.modality_hint = "mixed";
    intent.confidence = top >= 0.9 ? "medium" : "low";
  } else {
    intent.modality_hint = ranked[0].first;
    // High confidence needs a strong vote and a clear lead. "photo contract" gives images 0.85
    // against documents 0.5: the margin of 0.35 is enough to choose images, but confidence is only
    // "medium".
    if (top >= 0.9 && margin >= 0.4)
      intent.confidence = "high";
    else if (top >= 0.6)
      intent.confidence = "medium";
    else
      intent.confidence = "low";
  }

  for (const auto& [category, label] : kExplainOrder) {
    const auto* words = intent.matched_terms.find(category);
    if (words == nullptr) continue;
    intent.explanations.push_back(std::string("Detected ") + label + ": " +
                                  util::join(*words, ", "));
  }
  // This check has to come before the modality line is appended, since after that the list is
  // never empty.
  if (intent.explanations.empty())
    intent.explanations.emplace_back("No strong intent signals detected.");
  intent.explanations.push_back("Suggested modality (diagnostic only): " + intent.modality_hint +
                                " (confidence: " + intent.confidence +
                                "). This does not affect ranking.");
  return intent;
}

// Looks only at the prefix before the slash, ignoring ASCII case, so parameters such as ";
// charset=utf-8" make no difference.
std::string result_modality(std::optional<std::string_view> mime_type) {
  const std::string mime = util::to_lower_ascii(mime_type.value_or(""));
  auto starts = [&](std::string_view p) { return mime.starts_with(p); };
  if (starts("image/")) return "images";
  if (starts("video/")) return "videos";
  if (starts("audio/")) return "audio";
  // Every application type counts as a document, archives and other binary formats included.
  if (starts("application/") || starts("text/")) return "documents";
  return "unknown";
}

// The result has three states: true and false are real comparisons, while no value means there was
// nothing to compare. Callers must not read an absent value as a mismatch.
std::optional<bool> modality_matches(std::string_view query_modality,
                                     std::optional<std::string_view> result_mime) {
  if (query_modality.empty() || query_modality == "unknown" || query_modality == "mixed") {
    return std::nullopt;
  }
  const std::string modality = result_modality(result_mime);
  if (modality == "unknown") return std::nullopt;
  // The comparison is exact, so the hint must be spelled as classify_intent produces it, for
  // example "images" in lower case.
  return modality == query_modality;
}

}  // namespace lumatrove::search
