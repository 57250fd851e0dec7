// Timeline-event detection and merging.
#include "lumatrove/timeline/grouper.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include "lumatrove/db/timeline_sources.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/timeline/calendar.h"
#include "lumatrove/timeline/grouper_internal.h"
#include "lumatrove/util/regex.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/time.h"

namespace lumatrove::timeline {

namespace {

using detail::timeline_confidence;

// Finds candidate events with four detectors, over image times, folder names, GPS positions and
// saved searches, then merges those that share enough files. Each detector drops groups below the
// minimum file count and fills a RawEvent with title, dates, confidence, file ids and the drive of
// its first file. Dates and confidence both come from the earliest and latest modification times
// of the group. Candidate order matters: the merge lets an earlier candidate absorb later ones, so
// the detectors run in a fixed sequence and the result is sorted by start date only afterwards.
constexpr std::int64_t kDaySecs = 86400;
// Row cap handed to the full-text read of each saved query. The dates, file ids and drive of such
// an event come from the returned rows alone.
constexpr std::int64_t kFtsRowCap = 2000;

// Occasion words of folder names; the groups only order the list.
constexpr std::array<std::array<const char*, 5>, 8> kKeywordGroups = {{
    {"trip", "vacation", "holiday", "visite", "voyage"},
    {"christmas", "noel", "no\u00ebl", "xmas", nullptr},
    {"birthday", "anniversary", "wedding", "mariage", nullptr},
    {"lesson", "cours", "class", "workshop", nullptr},
    {"project", "film", "shooting", "recording", nullptr},
    {"thanksgiving", "easter", "halloween", "diwali", nullptr},
    {"reunion", "conference", "summit", "festival", nullptr},
    {"camp", "excursion", "hike", "trail", nullptr},
}};

// Year, month and optional day with "-" or "_" between them, or eight digits in a row.
constexpr const char* kDatePattern = R"((\d{4})[-_](\d{2})(?:[-_](\d{2}))?|(\d{4})(\d{2})(\d{2}))";

const util::Regex& keyword_regex() {
  // Built on first use and then shared; initialization of a function-local static is thread-safe.
  // "Noel_2019" matches, while "classic" does not, because a letter follows "class".
  static const util::Regex regex = [] {
    std::string words;
    for (const auto& group : kKeywordGroups) {
      for (const char* word : group) {
        // Groups with fewer than five words are padded with null pointers.
        if (!word) continue;
        if (!words.empty()) words += '|';
        words += word;
      }
    }
    // A word counts only where no ASCII letter touches it (digits, blanks, "_" and "-" may).
    return util::Regex("(?<![a-zA-Z])(?:" + words + ")(?![a-zA-Z])", util::kRegexCaseless);
  }();
  return regex;
}

// The UTC date of an epoch time; nothing when absent or outside the years 1 to 9999.
std::optional<CivilDate> date_of(std::optional<std::int64_t> epoch) {
  if (!epoch) return std::nullopt;
  // Past about +-2.9e11 s the year leaves 1..9999 anyway; the bound keeps the arithmetic sane.
  constexpr std::int64_t kLimit = 400000000000;
  // This is a coarse guard of roughly 12,700 years either side of 1970. The exact year check
  // follows the conversion.
  if (*epoch > kLimit || *epoch < -kLimit) return std::nullopt;
  const CivilDate date = utc_date(*epoch);
  if (date.year < 1 || date.year > 9999) return std::nullopt;
  return date;
}

std::optional<std::string> iso_of(const std::optional<CivilDate>& date) {
  if (!date) return std::nullopt;
  return iso_date(*date);
}

std::int64_t day_number(const CivilDate& d) {
  return util::days_from_civil(d.year, static_cast<unsigned>(d.month),
                               static_cast<unsigned>(d.day));
}

// Whole days between the dates in seconds, never negative; nothing (infinite) without both.
std::optional<std::int64_t> span_secs(const std::optional<CivilDate>& a,
                                      const std::optional<CivilDate>& b) {
  if (!a || !b) return std::nullopt;
  // Counts calendar days, not elapsed time: 23:59 and 00:01 the next day are 86400 seconds apart,
  // and two times on one day give 0. Reversed dates also give 0.
  return std::max<std::int64_t>(0, (day_number(*b) - day_number(*a)) * kDaySecs);
}

std::string date_title(std::int64_t year, std::optional<std::int64_t> month,
                       std::optional<std::int64_t> day) {
  // A day without a month is ignored and the title falls back to the year. Day 5 is written "05".
  if (month && day) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02lld", static_cast<long long>(*day));
    return std::string(buffer) + " " + month_abbrev(*month) + " " + std::to_string(year);
  }
  if (month) return month_abbrev(*month) + " " + std::to_string(year);
  return std::to_string(year);
}

std::string cluster_title(const CivilDate& first, const CivilDate& last) {
  // The largest differing unit decides the form. The year must be tested first, or December 2019
  // and December 2020 would pass as the same month.
  if (first.year != last.year) {
    return std::to_string(first.year) + "\u2013" + std::to_string(last.year);
  }
  if (first.month != last.month) {
    return month_abbrev(first.month) + "\u2013" + month_abbrev(last.month) + " " +
           std::to_string(first.year);
  }
  if (first.day != last.day) return date_title(first.year, first.month, std::nullopt);
  return date_title(first.year, first.month, first.day);
}

// Smallest and largest non-zero modification time of the files.
template <class Files>
std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> time_bounds(
    const Files& files) {
  std::optional<std::int64_t> low, high;
  for (const auto& f : files) {
    // A time of 0 counts as unknown, like an absent one. The result therefore has either both
    // bounds or neither.
    if (!f.modified_at || *f.modified_at == 0) continue;
    if (!low || *f.modified_at < *low) low = *f.modified_at;
    if (!high || *f.modified_at > *high) high = *f.modified_at;
  }
  return {low, high};
}

RawEvent dated_event(std::string title, std::string source,
                     std::pair<std::optional<std::int64_t>, std::optional<std::int64_t>> bounds,
                     int signals) {
  RawEvent event;
  event.title = std::move(title);
  event.source = std::move(source);
  // Each bound is converted separately, so one outside the years 1 to 9999 loses only its own
  // date. A missing date makes the span infinite and the confidence low. The caller still has to
  // add file ids and drive.
  const auto start = date_of(bounds.first);
  const auto end = date_of(bounds.second);
  event.start_date = iso_of(start);
  event.end_date = iso_of(end);
  event.confidence = timeline_confidence(span_secs(start, end), signals);
  return event;
}

std::vector<RawEvent> date_clusters(db::Connection& conn) {
  const std::vector<db::TimedFile> files = db::timed_active_images(conn);
  std::vector<RawEvent> out;
  auto close = [&out](const std::vector<const db::TimedFile*>& group) {
    if (group.size() < static_cast<std::size_t>(kTimelineMinFileCount)) return;
    // The files arrive in time order, so the first and last members carry the earliest and latest
    // times. A group whose ends have no usable calendar date is dropped.
    const auto first = date_of(group.front()->modified_at);
    const auto last = date_of(group.back()->modified_at);
    if (!first || !last) return;
    RawEvent event;
    event.title = cluster_title(*first, *last);
    event.start_date = iso_date(*first);
    event.end_date = iso_date(*last);
    event.source = TimelineSource::kExifDate;
    event.confidence = timeline_confidence(span_secs(first, last), 1);
    for (const db::TimedFile* f : group) event.file_ids.push_back(f->id);
    event.repository_id = group.front()->drive_id;
    out.push_back(std::move(event));
  };
  // The pointers refer into `files`, which is not changed while groups are open.
  std::vector<const db::TimedFile*> group;
  std::int64_t latest = 0;
  for (const db::TimedFile& f : files) {
    const std::int64_t t = *f.modified_at;
    // The gap is measured from the latest member, not the first, so a cluster can run much longer
    // than the gap. With a gap of G, files at 0, G and 2G stay together, and one at 3G + 1 starts
    // a new cluster.
    if (!group.empty() && t - latest > kTimelineDateGapHighSecs) {
      close(group);
      group.clear();
    }
    group.push_back(&f);
    // The first member sets the value outright. Taking the maximum with the initial 0 or the
    // previous group's time would be wrong, for instance for times before 1970.
    latest = group.size() == 1 ? t : std::max(latest, t);
  }
  // No later file closes the last group, so it is closed here.
  if (!group.empty()) close(group);
  return out;
}

// The last component of the folder part of a path; "" when the path has no folder.
std::string_view immediate_folder(std::string_view path) {
  // Both separators count, whatever the platform. "/photos/2019//a.jpg" gives "2019", and "/a.jpg"
  // gives "". The result is a view into `path` and must be copied to outlive it.
  const auto sep = path.find_last_of("/\\");
  if (sep == std::string_view::npos) return {};
  std::string_view folder = path.substr(0, sep);
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) {
    folder.remove_suffix(1);
  }
  const auto start = folder.find_last_of("/\\");
  return start == std::string_view::npos ? folder : folder.substr(start + 1);
}

// Folder names looked up by view, so a file whose folder is already known allocates nothing.
struct NameHash {
  using is_transparent = void;
  // Stored strings and looked-up views both hash through this, so equal names land in the same
  // bucket. Lookup by view also needs the transparent std::equal_to<> in the map.
  std::size_t operator()(std::string_view name) const noexcept {
    return std::hash<std::string_view>{}(name);
  }
};

std::vector<RawEvent> folder_events(db::Connection& conn) {
  struct Group {
    std::string name;
    std::vector<db::TimedFile> files;
  };
  // Groups stay in first-seen order, which becomes their candidate order. They are keyed by folder
  // name alone, so "/a/Christmas" and "/b/Christmas" form one group, even across drives.
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index;
  db::for_each_active_file_path(conn, [&](const db::TimedFile& f, std::string_view path) {
    const std::string_view name = immediate_folder(path);
    if (name.empty()) return;
    auto it = index.find(name);
    if (it == index.end()) {
      // The index stores a position rather than a pointer, because `groups` may reallocate as it
      // grows. The name is copied since the view belongs to the callback's path.
      it = index.emplace(std::string(name), groups.size()).first;
      groups.push_back({std::string(name), {}});
    }
    groups[it->second].files.push_back(f);
  });
  std::vector<RawEvent> out;
  for (const Group& g : groups) {
    if (g.files.size() < static_cast<std::size_t>(kTimelineMinFileCount)) continue;
    detail::FolderSignal signal = detail::folder_signal(g.name);
    if (!signal.date_pattern && !signal.keyword) continue;
    // A date and an occasion word together, as in "2019-12 Christmas", count as two signals, which
    // is what lets a short span reach high confidence.
    RawEvent event =
        dated_event(std::move(signal.title), TimelineSource::kFolderName, time_bounds(g.files),
                    signal.date_pattern && signal.keyword ? 2 : 1);
    for (const db::TimedFile& f : g.files) event.file_ids.push_back(f.id);
    event.repository_id = g.files.front().drive_id;
    out.push_back(std::move(event));
  }
  return out;
}

std::string two_decimals(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value);
  return buffer;
}

std::vector<RawEvent> gps_clusters(db::Connection& conn) {
  struct Cluster {
    double sum_lat = 0.0;
    double sum_lon = 0.0;
    double lat = 0.0;
    double lon = 0.0;
    std::optional<std::int64_t> earliest;
    std::optional<std::int64_t> latest;
    std::string place;
    std::optional<std::int64_t> drive_id;
    std::vector<std::int64_t> files;
  };
  // Absent and 0 both mean no known time. When the file or the cluster has none, position alone
  // decides the match.
  auto known = [](std::optional<std::int64_t> t) { return t && *t != 0; };
  std::vector<Cluster> clusters;
  for (const db::GpsFile& f : db::active_gps_files(conn)) {
    // The file joins the first cluster that fits, not the nearest. Because centres move as files
    // join, the clusters depend on row order.
    Cluster* home = nullptr;
    for (Cluster& c : clusters) {
      // Latitude and longitude are compared separately, so the reach is a box in degrees around
      // the centre, not a distance.
      if (std::fabs(f.lat - c.lat) > kTimelineGpsClusterDegrees ||
          std::fabs(f.lon - c.lon) > kTimelineGpsClusterDegrees) {
        continue;
      }
      // Same place, another time: the file may still join a later cluster at this place.
      if (known(f.modified_at) && known(c.latest) &&
          std::llabs(*f.modified_at - *c.latest) > kTimelineDateGapMediumSecs) {
        continue;
      }
      home = &c;
      break;
    }
    if (!home) {
      clusters.push_back({});
      // Taken after the push_back, which may move the clusters. The pointer is used for this file
      // only.
      home = &clusters.back();
      home->drive_id = f.drive_id;
    }
    home->files.push_back(f.id);
    home->sum_lat += f.lat;
    home->sum_lon += f.lon;
    // The id was added above, so n is at least 1 and includes this file. Latitudes 48.0 and 48.2
    // put the centre at 48.1.
    const double n = static_cast<double>(home->files.size());
    home->lat = home->sum_lat / n;
    home->lon = home->sum_lon / n;
    if (known(f.modified_at)) {
      // Files without a time leave the bounds alone. The latest time is also what following files
      // are measured against.
      if (!home->earliest || *f.modified_at < *home->earliest) home->earliest = f.modified_at;
      if (!home->latest || *f.modified_at > *home->latest) home->latest = f.modified_at;
    }
    // The first non-empty place name stays, even if later files bring another.
    if (home->place.empty()) home->place = f.place;
  }
  std::vector<RawEvent> out;
  for (const Cluster& c : clusters) {
    if (c.files.size() < static_cast<std::size_t>(kTimelineMinFileCount)) continue;
    RawEvent event = dated_event("", TimelineSource::kGpsCluster, {c.earliest, c.latest}, 2);
    if (c.place.empty()) {
      // Without a place name the title shows the averaged centre, such as "Location (48.10,
      // 2.35)". With one, the year of the start date is appended when known, as in "Lyon 2019".
      event.title = "Location (" + two_decimals(c.lat) + ", " + two_decimals(c.lon) + ")";
    } else {
      event.title = c.place;
      if (event.start_date) event.title += " " + event.start_date->substr(0, 4);
    }
    event.file_ids = c.files;
    event.repository_id = c.drive_id;
    out.push_back(std::move(event));
  }
  return out;
}

std::vector<RawEvent> saved_search_events(db::Connection& conn) {
  std::vector<RawEvent> out;
  const auto searches = db::saved_queries(conn);
  // No result here means a catalog without saved searches, which is not an error.
  if (!searches) return out;
  for (const db::SavedQuery& s : *searches) {
    std::string query = util::trim(s.query);
    if (query.empty()) continue;
    for (char& c : query) {
      // These characters become blanks instead of being removed, so that words stay apart:
      // red(car) is searched as "red car". A quoted phrase is therefore searched as separate
      // words.
      if (std::string_view("\"'*()[]{}").find(c) != std::string_view::npos) c = ' ';
    }
    // Trimmed again because a query made only of such characters is now blank and has to be
    // skipped.
    query = util::trim(query);
    if (query.empty()) continue;
    // A query the full-text engine rejects gives no result and is skipped, so the remaining
    // searches still run.
    const auto files = db::fts_matching_files(conn, query, kFtsRowCap);
    if (!files || files->size() < static_cast<std::size_t>(kTimelineMinFileCount)) continue;
    RawEvent event = dated_event(s.name, TimelineSource::kCollection, time_bounds(*files), 1);
    for (const db::TimedFile& f : *files) event.file_ids.push_back(f.id);
    event.repository_id = files->front().drive_id;
    out.push_back(std::move(event));
  }
  return out;
}

int confidence_rank(const std::string& confidence) {
  // The labels need explicit ranks, since alphabetical order would put "medium" above "high". An
  // unknown label ranks 0 and never displaces a known one.
  if (confidence == TimelineConfidence::kHigh) return 3;
  if (confidence == TimelineConfidence::kMedium) return 2;
  if (confidence == TimelineConfidence::kLow) return 1;
  return 0;
}

}  // namespace

namespace detail {

std::string timeline_confidence(std::optional<std::int64_t> span, int signals) {
  // A span of 0 gives medium for one signal and high for two. Between the two gaps it is medium
  // even with two signals, and beyond them, or without a span, it is low.
  if (span && *span <= kTimelineDateGapHighSecs) {
    return signals >= 2 ? TimelineConfidence::kHigh : TimelineConfidence::kMedium;
  }
  if (span && *span <= kTimelineDateGapMediumSecs && signals >= 1) {
    return TimelineConfidence::kMedium;
  }
  return TimelineConfidence::kLow;
}

std::string folder_title(std::string_view name) {
  std::string spaced(name);
  // Replacing single bytes is sound in UTF-8, where ASCII bytes never occur inside a longer
  // character.
  std::replace(spaced.begin(), spaced.end(), '_', ' ');
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  // Decoded to code points so that accented letters are recognized as letters: "NOËL_2019" becomes
  // "Noël 2019".
  const std::u32string text = util::utf8_to_u32(util::join(util::split_whitespace(spaced), " "));
  std::string out;
  bool after_letter = false;
  for (const char32_t cp : text) {
    const auto c = static_cast<UChar32>(cp);
    if (u_isalpha(c)) {
      util::append_utf8(out, static_cast<char32_t>(after_letter ? u_tolower(c) : u_totitle(c)));
      after_letter = true;
    } else {
      util::append_utf8(out, cp);
      // A digit or sign also restarts capitalization, so "3rd" becomes "3Rd".
      after_letter = false;
    }
  }
  return out;
}

FolderSignal folder_signal(std::string_view name) {
  FolderSignal signal;
  signal.keyword = keyword_regex().contains(name);
  const util::Regex& dates = util::cached_regex(kDatePattern);
  const auto match = dates.search(name);
  // Set by the shape alone. "2019-13 trip" still counts as dated, although its month is refused
  // for the title below.
  signal.date_pattern = match.has_value();
  // This is the fallback title; the early returns below leave it in place.
  signal.title = folder_title(name);
  if (!match) return signal;
  // Group 4 takes part only in the eight-digit form; the separated form fills groups 1 to 3.
  const bool compact = match->has_group(4);
  auto number = [&](std::size_t group) -> std::optional<std::int64_t> {
    if (!match->has_group(group)) return std::nullopt;
    return util::parse_decimal_digits(match->group(group));
  };
  const auto year = number(compact ? 4 : 1);
  auto month = number(compact ? 5 : 2);
  auto day = number(compact ? 6 : 3);
  // "00" stands for an unknown part: "2019-07-00" is titled by month and year, "2019-00-00" by
  // year alone.
  if (month == 0) month.reset();
  if (day == 0) day.reset();
  // A month outside 1..12 has no name: such a folder keeps its own title.
  if (!year || *year == 0 || (month && month_abbrev(*month).empty())) return signal;
  const std::string dated = date_title(*year, month, day);
  // Removes every date, although only the first is used in the title. "2019-07-14_Beach-trip"
  // leaves "_Beach-trip", trimmed and titled "Beach Trip" after the date. "2019-07-01_2019-07-14"
  // leaves only "_", so the first date stands alone.
  std::string rest = dates.replace_all(name, "");
  const auto first = rest.find_first_not_of("_- ");
  rest = first == std::string::npos ? ""
                                    : rest.substr(first, rest.find_last_not_of("_- ") - first + 1);
  signal.title = rest.empty() ? dated : dated + " \u2014 " + folder_title(rest);
  return signal;
}

std::vector<RawEvent> merge_candidates(const std::vector<RawEvent>& candidates) {
  const std::size_t n = candidates.size();
  std::vector<std::vector<std::int64_t>> files(n);
  // (file, candidate) for every membership, sorted: a file's holders are one ascending run.
  std::vector<std::pair<std::int64_t, std::size_t>> holders;
  for (std::size_t i = 0; i < n; ++i) {
    files[i] = candidates[i].file_ids;
    // Duplicates must go before counting: the overlap test needs distinct files, and `holders`
    // needs one entry per file and candidate.
    std::sort(files[i].begin(), files[i].end());
    files[i].erase(std::unique(files[i].begin(), files[i].end()), files[i].end());
    for (const std::int64_t f : files[i]) holders.emplace_back(f, i);
  }
  std::sort(holders.begin(), holders.end());
  std::vector<bool> absorbed(n, false);
  std::vector<RawEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    if (absorbed[i]) continue;
    const RawEvent& start = candidates[i];
    RawEvent merged;
    merged.title = start.title;
    merged.start_date = start.start_date;
    merged.end_date = start.end_date;
    merged.confidence = start.confidence;
    merged.repository_id = start.repository_id;
    std::set<std::string> sources = {start.source};
    // A separate copy collects the union, so that files[i] stays as it was for the overlap tests.
    std::vector<std::int64_t> members = files[i];
    // Shared files with every later candidate, found through the files themselves; only the
    // starting candidate's own files count, never the growing union.
    std::map<std::size_t, std::size_t> shared;
    for (const std::int64_t f : files[i]) {
      // The holders of f after i: (f, i) itself is present, so the run starts just past it.
      auto it = std::upper_bound(holders.begin(), holders.end(), std::make_pair(f, i));
      // With holders (7,0), (7,2), (9,0), (9,2), (9,3) and i = 0, candidate 2 ends with a count of
      // 2 and candidate 3 with 1.
      for (; it != holders.end() && it->first == f; ++it) ++shared[it->second];
    }
    // The map yields candidates in ascending index, so they are absorbed in detection order.
    for (const auto& [j, count] : shared) {
      if (absorbed[j]) continue;
      // Never 0, because both candidates hold at least one shared file. Sets of 10 and 4 sharing 2
      // files reach 2/4 = 0.5 and merge; sharing 1 gives 0.25 and they stay apart.
      const std::size_t smaller = std::min(files[i].size(), files[j].size());
      if (static_cast<double>(count) / static_cast<double>(smaller) < 0.5) continue;
      absorbed[j] = true;
      members.insert(members.end(), files[j].begin(), files[j].end());
      sources.insert(candidates[j].source);
      // Only a strictly higher confidence replaces the title, so ties keep the earlier one. Dates
      // and drive stay those of the starting candidate.
      if (confidence_rank(candidates[j].confidence) > confidence_rank(merged.confidence)) {
        merged.confidence = candidates[j].confidence;
        merged.title = candidates[j].title;
      }
    }
    std::sort(members.begin(), members.end());
    members.erase(std::unique(members.begin(), members.end()), members.end());
    // The set has already sorted the sources and removed repeats, so two folder events contribute
    // one name.
    merged.source = util::join(std::vector<std::string>(sources.begin(), sources.end()), ",");
    merged.file_ids = std::move(members);
    out.push_back(std::move(merged));
  }
  return out;
}

}  // namespace detail

std::vector<RawEvent> build_timeline_events(db::Connection& conn) {
  // Date clusters come first and so get the first chance to absorb the other detectors'
  // candidates.
  std::vector<RawEvent> candidates = date_clusters(conn);
  for (auto* detector : {&folder_events, &gps_clusters, &saved_search_events}) {
    std::vector<RawEvent> found = detector(conn);
    std::move(found.begin(), found.end(), std::back_inserter(candidates));
  }
  std::vector<RawEvent> events = detail::merge_candidates(candidates);
  std::stable_sort(events.begin(), events.end(), [](const RawEvent& a, const RawEvent& b) {
    // ISO dates sort correctly as text, and the placeholder is greater than any real date,
    // including 9999-12-31.
    return a.start_date.value_or("9999-99-99") < b.start_date.value_or("9999-99-99");
  });
  return events;
}

}  // namespace lumatrove::timeline
