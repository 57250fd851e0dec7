// Event reconstruction.
#include "lumatrove/events/reconstruction.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <utility>

#include "lumatrove/db/event_queries.h"
#include "lumatrove/events/strength.h"
#include "lumatrove/people/face_links.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/timeline/calendar.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/log_failure.h"
#include "lumatrove/util/logging_setup.h"
#include "lumatrove/util/text.h"
#include "lumatrove/util/unicode.h"

namespace lumatrove::events {

namespace {

// Cuts a time-ordered list of dated files into runs wherever the gap is too large, and turns each
// run that is long enough into an event record. Collections are read once before the cutting and
// shared by all the builds, while representative paths are looked up together afterwards. Listing,
// detail, relation and month functions then work on the finished list. Many of their results hold
// pointers into it, so that list must stay alive and unchanged while they are in use.
const logging::Logger& log() {
  static const logging::Logger logger = logging::named_logger("lumatrove.events");
  return logger;
}

// Names compared without case: lower-cased, blanks collapsed, trimmed.
std::string normalized(std::string_view text) {
  // Splitting drops leading and trailing blanks as well, so a text of blanks alone becomes "",
  // which the name lookups test for.
  return util::join(util::split_whitespace(util::to_lower(text)), " ");
}

// A search limited to position 0 is a prefix test. It is case-sensitive, and an absent type is not
// an image.
bool is_image(const std::optional<std::string>& mime) {
  return mime && mime->rfind("image/", 0) == 0;
}

// One static collection and its members of this catalog, read once per reconstruction.
struct StaticCollection {
  std::int64_t id = 0;
  std::string name;
};
// by_file stores positions, not collection ids, so the vector may only be appended to; removing or
// reordering entries would leave the positions pointing at the wrong collection.
struct CollectionIndex {
  std::vector<StaticCollection> collections;
  std::map<std::int64_t, std::vector<std::size_t>> by_file;  // file id -> indexes above
};

// Turns the store's collection-to-members lists into a file-to-collections map, so build_event can
// count overlaps by looking up its own files. Without a store the index is empty and the
// collection signal stays off.
CollectionIndex read_collections(collections::CollectionStore* store) {
  CollectionIndex index;
  if (!store) return index;
  std::vector<collections::Collection> listed;
  try {
    listed = collections::list_collections(*store);
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "events: listing collections", "no collection signal");
    return index;
  }
  for (const collections::Collection& c : listed) {
    if (c.kind != collections::kKindStatic || !c.id) continue;
    std::vector<std::int64_t> members;
    try {
      // Read before the collection is added to the index, so a failure here leaves no collection
      // without its members.
      members = collections::member_file_ids(*store, *c.id);
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "events: collection members", "collection skipped");
      continue;
    }
    // Taken before the push, so it is the position the new collection is about to get.
    const std::size_t at = index.collections.size();
    index.collections.push_back({*c.id, c.name});
    for (const std::int64_t id : members) index.by_file[id].push_back(at);
  }
  return index;
}

// Describes the half-open range [begin, end) of files. The range must hold at least one file,
// since its size is a divisor, and must be in ascending eff order, since the first and last files
// give the start and end.
EventRecord build_event(const std::vector<db::DatedFile>& files, std::size_t begin,
                        std::size_t end, const EventSources& sources,
                        const CollectionIndex& collections, const ReconstructOptions& options) {
  EventRecord ev;
  const std::size_t n = end - begin;
  const double total = static_cast<double>(n);
  ev.file_ids.reserve(n);
  ev.file_effs.reserve(n);
  std::map<std::string, std::int64_t> labels;
  std::map<std::int64_t, std::int64_t> drives;
  std::vector<std::int64_t> grouped_files;  // the duplicate group of each file that has one
  std::int64_t positioned = 0;
  std::optional<std::size_t> first_image;
  for (std::size_t i = begin; i < end; ++i) {
    const db::DatedFile& f = files[i];
    ev.file_ids.push_back(f.file_id);
    ev.file_effs.push_back(f.eff);
    // A label counts as a position even without coordinates, and coordinates count without a
    // label. The else keeps a file with both from counting twice.
    if (!f.place_label.empty()) {
      ++labels[f.place_label];
      ++positioned;
    } else if (f.gps_lat && f.gps_lon) {
      ++positioned;
    }
    if (f.drive_id) ++drives[*f.drive_id];
    if (f.duplicate_group_id) grouped_files.push_back(*f.duplicate_group_id);
    if (is_image(f.mime_type)) {
      ++ev.image_count;
      // The files run oldest first, so this keeps the earliest image for the representative.
      if (!first_image) first_image = i;
    }
  }
  ev.file_count = static_cast<std::int64_t>(n);
  ev.start_ts = files[begin].eff;
  ev.end_ts = files[end - 1].eff;
  ev.start_date = timeline::iso_date(ev.start_ts);
  ev.end_date = timeline::iso_date(ev.end_ts);
  ev.duration_days = duration_days(static_cast<double>(ev.start_ts),
                                   static_cast<double>(ev.end_ts))
                         .value_or(1);
  const timeline::CivilDate start = timeline::utc_date(ev.start_ts);
  ev.year = start.year;

  for (const auto& [label, count] : labels) ev.locations.push_back({label, count});
  // The front entry becomes the commonest place, which the title relies on. Ties go by lower-cased
  // label, and labels differing only in case keep the map's order, so the result is repeatable.
  std::stable_sort(ev.locations.begin(), ev.locations.end(),
                   [](const EventLocation& a, const EventLocation& b) {
                     if (a.count != b.count) return a.count > b.count;
                     return util::to_lower(a.label) < util::to_lower(b.label);
                   });
  for (const auto& [drive, count] : drives) ev.repositories.push_back({drive, count});
  // Drives with equal counts stay in ascending id order, as the map delivered them.
  std::stable_sort(ev.repositories.begin(), ev.repositories.end(),
                   [](const EventRepository& a, const EventRepository& b) {
                     return a.count > b.count;
                   });
  // Files whose group holds at least two of the event's files.
  std::int64_t grouped = 0;
  // Sorting puts equal group ids side by side, so each run's length is that group's file count.
  // Groups 7, 3, 7, 7, 5 become 3, 5, 7, 7, 7: the runs of one add nothing and the run of three
  // makes grouped 3.
  std::sort(grouped_files.begin(), grouped_files.end());
  for (auto run = grouped_files.begin(); run != grouped_files.end();) {
    const auto end = std::upper_bound(run, grouped_files.end(), *run);
    if (end - run >= 2) grouped += end - run;
    run = end;
  }

  bool has_people = false;
  if (sources.faces) {
    try {
      const auto clusters = people::clusters_among_files(*sources.faces, ev.file_ids);
      std::set<std::int64_t> tagged;
      for (const people::ClusterFiles& c : clusters) {
        tagged.insert(c.file_ids.begin(), c.file_ids.end());
        ev.people.push_back({c.cluster_id, c.name, c.display_name,
                             static_cast<std::int64_t>(c.file_ids.size())});
      }
      std::stable_sort(ev.people.begin(), ev.people.end(),
                       [](const EventPerson& a, const EventPerson& b) {
                         if (a.count != b.count) return a.count > b.count;
                         return util::to_lower(a.display_name) < util::to_lower(b.display_name);
                       });
      // Done after the sort, so the people seen in the fewest files are cut. A negative limit
      // keeps everyone.
      if (options.people_limit >= 0 &&
          ev.people.size() > static_cast<std::size_t>(options.people_limit)) {
        ev.people.resize(static_cast<std::size_t>(options.people_limit));
      }
      // Taken from the tagged files, not from the shortened list, so a people_limit of 0 empties
      // the list without losing the signal. Being the last step of the block, it stays false if
      // anything before it throws.
      has_people = !tagged.empty();
    } catch (const std::exception&) {
      util::log_swallowed_failure(log(), "events: reading people", "no people signal");
      // Drops people added before the failure, so the record does not list people while their
      // signal is off.
      ev.people.clear();
    }
  }

  if (!collections.collections.empty()) {
    std::map<std::size_t, std::int64_t> shared;
    // A file id that occurs twice in the event is counted once, both in the shared count and in
    // the divisor. With 10 distinct files, 6 of them in a collection, the overlap is 0.6.
    const std::set<std::int64_t> distinct(ev.file_ids.begin(), ev.file_ids.end());
    for (const std::int64_t id : distinct) {
      const auto it = collections.by_file.find(id);
      if (it == collections.by_file.end()) continue;
      for (const std::size_t c : it->second) ++shared[c];
    }
    for (const auto& [c, count] : shared) {
      ev.collections.push_back({collections.collections[c].id, collections.collections[c].name,
                                count,
                                static_cast<double>(count) / static_cast<double>(distinct.size())});
    }
    // The divisor is the same for all entries, so ordering by shared also orders by overlap. The
    // front entry therefore has the highest overlap, and the collection flag needs to test only
    // that one.
    std::stable_sort(ev.collections.begin(), ev.collections.end(),
                     [](const EventCollection& a, const EventCollection& b) {
                       if (a.shared != b.shared) return a.shared > b.shared;
                       return util::to_lower(a.name) < util::to_lower(b.name);
                     });
  }

  SignalFlags flags;
  // Files without a position still count in the total, so they pull the share down. Reaching the
  // threshold exactly is enough.
  flags.has_gps = static_cast<double>(positioned) / total >= kEventGpsCoherence;
  flags.has_people = has_people;
  // The emptiness test must come first, because front() on an empty vector is undefined.
  flags.has_collection = !ev.collections.empty() &&
                         ev.collections.front().overlap >= kEventCollectionCoherence;
  flags.has_visual = static_cast<double>(grouped) / total >= kEventVisualCoherence;
  // Added without a test: closeness in time is what made these files a run.
  ev.signals.push_back("time");
  if (flags.has_gps) ev.signals.push_back("gps");
  if (flags.has_people) ev.signals.push_back("people");
  if (flags.has_collection) ev.signals.push_back("collection");
  if (flags.has_visual) ev.signals.push_back("visual");
  ev.confidence = event_confidence(
      flags, span_days(static_cast<double>(ev.start_ts), static_cast<double>(ev.end_ts)));

  // The title falls back from the collection's name to the main place with the year, then to the
  // month with the year, then to "Files". The place needs its own share test because has_gps
  // counts positions of all places: with 10 files, 4 at one place and 4 at another, the positioned
  // share is 0.8 but the leading place has only 0.4.
  if (flags.has_collection && !ev.collections.front().name.empty()) {
    ev.title = ev.collections.front().name;
  } else if (!ev.locations.empty() && static_cast<double>(ev.locations.front().count) / total >=
                                          kEventGpsCoherence) {
    ev.title = ev.locations.front().label + " " + std::to_string(ev.year);
  } else {
    const std::string month = timeline::month_name(start.month);
    ev.title = month.empty() ? "Files" : month + " " + std::to_string(ev.year);
  }

  // Without an image, the oldest file stands for the event.
  const db::DatedFile& rep = files[first_image.value_or(begin)];
  ev.representative_file_id = rep.file_id;
  // A start of 1700000000 with first file 42 gives "evt_1700000000_42". An earlier file joining
  // the front of the run changes the id.
  ev.event_id = "evt_" + std::to_string(ev.start_ts) + "_" + std::to_string(files[begin].file_id);
  return ev;
}

// A title's words for relating events: lower-cased, letters and digits only, at least three
// characters, not digits alone.
std::set<std::string> title_words(const std::string& title) {
  std::set<std::string> out;
  // "Summer-Trip 2024 at Sea" gives "summertrip" and "sea": the dash is dropped without splitting
  // the word, "2024" is digits alone and "at" is too short.
  for (const std::string& word : util::split_whitespace(util::to_lower(title))) {
    std::string kept;
    std::size_t chars = 0;
    bool all_digits = true;
    std::int32_t i = 0;
    const auto length = static_cast<std::int32_t>(word.size());
    while (i < length) {
      const std::int32_t from = i;
      UChar32 cp = 0;
      // Moves i past the character it decodes, and gives a negative cp for malformed UTF-8. Such
      // bytes are skipped and the loop still advances.
      U8_NEXT(word.data(), i, length, cp);
      if (cp < 0 || !u_isalnum(cp)) continue;
      // Copies the bytes from the character's start to its end, so a multi-byte letter stays
      // whole. The length test below counts characters, not bytes.
      kept.append(word, static_cast<std::size_t>(from), static_cast<std::size_t>(i - from));
      ++chars;
      if (!u_isdigit(cp)) all_digits = false;
    }
    if (chars >= 3 && !all_digits) out.insert(std::move(kept));
  }
  return out;
}

// Returns the shared part of the union and whether anything is shared. For {1,2,3} and {2,3,4,5},
// 2 are shared and the union is 3 + 4 - 2 = 5, giving 0.4 and true. Two empty sets give 0, so
// events that both lack people do not count as alike.
template <typename T>
std::pair<double, bool> jaccard(const std::set<T>& a, const std::set<T>& b) {
  if (a.empty() && b.empty()) return {0.0, false};
  std::size_t shared = 0;
  for (const T& x : a) shared += b.count(x);
  const std::size_t all = a.size() + b.size() - shared;
  return {all == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(all), shared > 0};
}

struct RelationSets {
  std::set<std::int64_t> people;
  std::set<std::string> places;
  std::set<std::string> words;
};

// People match by cluster id, so unnamed ones can relate events too. Only those left after
// people_limit take part. Places match without regard to case.
RelationSets relation_sets(const EventRecord& ev) {
  RelationSets s;
  for (const EventPerson& p : ev.people) s.people.insert(p.cluster_id);
  for (const EventLocation& l : ev.locations) s.places.insert(util::to_lower(l.label));
  s.words = title_words(ev.title);
  return s;
}

// The result points into the given list, or is null when no id matches. related_events relies on
// that address to recognise the target among the events.
const EventRecord* find_event(const Events& events, const std::string& event_id) {
  for (const EventRecord& ev : events) {
    if (ev.event_id == event_id) return &ev;
  }
  return nullptr;
}


// Writes what both JSON forms share and leaves out event_id, so that to_json can put file_ids
// ahead of it.
void add_summary(Json& out, const EventRecord& ev) {
  out["title"] = ev.title;
  out["start_ts"] = ev.start_ts;
  out["end_ts"] = ev.end_ts;
  out["start_date"] = ev.start_date;
  out["end_date"] = ev.end_date;
  out["duration_days"] = ev.duration_days;
  out["year"] = ev.year;
  out["file_count"] = ev.file_count;
  out["image_count"] = ev.image_count;
  out["confidence"] = util::or_null(ev.confidence);
  out["signals"] = ev.signals;
  Json people = Json::array();
  for (const EventPerson& p : ev.people) {
    Json e = Json::object();
    e["cluster_id"] = p.cluster_id;
    e["name"] = util::or_null(p.name);
    e["display_name"] = p.display_name;
    e["count"] = p.count;
    people.push_back(std::move(e));
  }
  out["people"] = std::move(people);
  Json locations = Json::array();
  for (const EventLocation& l : ev.locations) {
    Json e = Json::object();
    e["label"] = l.label;
    e["count"] = l.count;
    locations.push_back(std::move(e));
  }
  out["locations"] = std::move(locations);
  Json collections = Json::array();
  for (const EventCollection& c : ev.collections) {
    Json e = Json::object();
    e["collection_id"] = c.collection_id;
    e["name"] = c.name;
    e["shared"] = c.shared;
    e["overlap"] = c.overlap;
    collections.push_back(std::move(e));
  }
  out["collections"] = std::move(collections);
  Json repositories = Json::array();
  for (const EventRepository& r : ev.repositories) {
    Json e = Json::object();
    e["drive_id"] = r.drive_id;
    e["count"] = r.count;
    repositories.push_back(std::move(e));
  }
  out["repositories"] = std::move(repositories);
  out["representative_file_id"] = util::or_null(ev.representative_file_id);
  out["representative_file_path"] = util::or_null(ev.representative_file_path);
}

}  // namespace

Json EventRecord::summary_json() const {
  Json out = Json::object();
  add_summary(out, *this);
  out["event_id"] = event_id;
  return out;
}

Json EventRecord::to_json() const {
  Json out = Json::object();
  add_summary(out, *this);
  out["file_ids"] = file_ids;
  out["event_id"] = event_id;
  return out;
}

// The event pointer is followed without a check, so it must be set and its list still alive.
Json RelatedEvent::to_json() const {
  Json out = event->summary_json();
  out["relation"] = relation;
  out["shared"] = shared;
  return out;
}

Json EventFile::to_json() const {
  Json out = Json::object();
  out["file_id"] = file_id;
  out["filename"] = filename;
  out["path"] = path;
  out["mime_type"] = util::or_null(mime_type);
  out["eff"] = util::or_null(eff);
  out["is_image"] = is_image;
  return out;
}

// "returned_files" counts the entries listed here, while "file_count" from the summary covers the
// whole event. They differ when the file limit cuts the list or some files have no facts.
Json EventDetail::to_json() const {
  Json out = event->summary_json();
  Json days = Json::array();
  for (const EventDayCount& d : timeline) {
    Json e = Json::object();
    e["date"] = d.date;
    e["count"] = d.count;
    days.push_back(std::move(e));
  }
  out["timeline"] = std::move(days);
  Json listed = Json::array();
  for (const EventFile& f : files) listed.push_back(f.to_json());
  out["files"] = std::move(listed);
  out["returned_files"] = files.size();
  Json near = Json::array();
  for (const RelatedEvent& r : related) near.push_back(r.to_json());
  out["related"] = std::move(near);
  return out;
}

// "event_count" covers this bucket, which may be only part of the month when the list was cut by a
// limit.
Json EventMonth::to_json() const {
  Json out = Json::object();
  out["year"] = year;
  out["month"] = month;
  out["label"] = label;
  Json list = Json::array();
  for (const EventRecord* ev : events) list.push_back(ev->summary_json());
  out["events"] = std::move(list);
  out["event_count"] = events.size();
  return out;
}

Events reconstruct_events(const EventSources& sources, const ReconstructOptions& options) {
  Events out;
  if (!sources.catalog) return out;
  // The newest files: in an archive larger than the limit, the recent past is what is asked of
  // it, and a file added later must never push recent events out.
  const std::vector<db::DatedFile> files =
      db::newest_dated_files(*sources.catalog, options.scan_limit);
  if (files.empty()) return out;
  const CollectionIndex collections = read_collections(sources.collections);
  // The clamp keeps a negative setting from turning into a huge unsigned number, and keeps empty
  // runs away from build_event.
  const auto min_files = static_cast<std::size_t>(std::max<std::int64_t>(options.min_files, 1));
  std::size_t begin = 0;
  // Goes one step past the last file, so that the final run is closed too. With a gap limit of 100
  // and times 0, 50, 120, 400, the step of 280 closes the first three files and the extra step
  // closes the last one alone; with min_files 2 only the first run becomes an event. A gap equal
  // to the limit does not split.
  for (std::size_t i = 1; i <= files.size(); ++i) {
    if (i < files.size() && files[i].eff - files[i - 1].eff <= options.session_gap_secs) continue;
    if (i - begin >= min_files) {
      out.push_back(build_event(files, begin, i, sources, collections, options));
    }
    // Moves on even when the run was too short: its files are left out, not joined to the next
    // run.
    begin = i;
  }
  // The representatives' paths, read for them alone.
  std::vector<std::int64_t> representatives;
  for (const EventRecord& ev : out) {
    if (ev.representative_file_id) representatives.push_back(*ev.representative_file_id);
  }
  // One lookup serves all events, instead of one for each.
  const auto facts = db::event_file_facts(*sources.catalog, representatives);
  for (EventRecord& ev : out) {
    if (!ev.representative_file_id) continue;
    const auto it = facts.find(*ev.representative_file_id);
    // A representative without facts gets an empty path, which the JSON shows as a string and not
    // as null.
    ev.representative_file_path = it == facts.end() ? std::string() : it->second.path;
  }
  // The runs were built oldest first. list_events and events_by_month depend on the newest-first
  // order made here.
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<const EventRecord*> list_events(const Events& events, std::int64_t limit,
                                            const std::optional<std::string>& min_confidence) {
  // A floor of 0 switches the confidence filter off.
  const int floor = rank_of(min_confidence);
  std::vector<const EventRecord*> out;
  for (const EventRecord& ev : events) {
    // Tested before adding, so a limit of 0 or less returns nothing. Only kept events count
    // towards it, not those the filter passes over.
    if (static_cast<std::int64_t>(out.size()) >= limit) break;
    if (floor > 0 && rank_of(ev.confidence) < floor) continue;
    out.push_back(&ev);
  }
  return out;
}

// Returns copies, because pointers into the local list would dangle once this function ends.
Events list_events(const EventSources& sources, std::int64_t limit,
                   const std::optional<std::string>& min_confidence,
                   const ReconstructOptions& options) {
  const Events all = reconstruct_events(sources, options);
  Events out;
  for (const EventRecord* ev : list_events(all, limit, min_confidence)) out.push_back(*ev);
  return out;
}

std::optional<EventDetail> get_event(db::Connection& catalog, const Events& events,
                                     const std::string& event_id, std::int64_t file_limit,
                                     std::int64_t related_limit) {
  const EventRecord* ev = find_event(events, event_id);
  if (!ev) return std::nullopt;
  EventDetail detail;
  detail.event = ev;
  std::map<std::string, std::int64_t> days;
  // Counts all files of the event, whatever file_limit is. The keys are ISO dates, so the map's
  // text order is also date order; days without files do not appear.
  for (const std::int64_t eff : ev->file_effs) ++days[timeline::iso_date(eff)];
  for (const auto& [date, count] : days) detail.timeline.push_back({date, count});
  try {
    // The event's ids are already in effective-date order.
    const std::size_t shown =
        std::min(ev->file_ids.size(), static_cast<std::size_t>(std::max<std::int64_t>(0, file_limit)));
    // The limit keeps the event's oldest files, and a negative one was raised to 0 above.
    const std::vector<std::int64_t> ids(ev->file_ids.begin(), ev->file_ids.begin() + shown);
    const auto facts = db::event_file_facts(catalog, ids);
    for (const std::int64_t id : ids) {
      const auto it = facts.find(id);
      // A file for which the catalog returned no facts is left out of the list.
      if (it == facts.end()) continue;
      const db::EventFileFacts& f = it->second;
      detail.files.push_back({id, f.filename, f.path, f.mime_type, f.eff, is_image(f.mime_type)});
    }
    // Orders by the date just read, which can be absent: dated files come first, undated ones
    // last, and equal dates go by file id.
    std::stable_sort(detail.files.begin(), detail.files.end(),
                     [](const EventFile& a, const EventFile& b) {
                       if (a.eff.has_value() != b.eff.has_value()) return a.eff.has_value();
                       if (a.eff && *a.eff != *b.eff) return *a.eff < *b.eff;
                       return a.file_id < b.file_id;
                     });
  } catch (const std::exception&) {
    util::log_swallowed_failure(log(), "events: the files of an event", "empty file list");
    // Discards entries added before the failure, so the caller gets an empty list and not a
    // partial one.
    detail.files.clear();
  }
  detail.related = related_events(events, event_id, related_limit);
  return detail;
}

std::set<std::int64_t> event_file_ids(const Events& events, const std::string& event_id) {
  const EventRecord* ev = find_event(events, event_id);
  if (!ev) return {};
  return {ev->file_ids.begin(), ev->file_ids.end()};
}

std::set<std::int64_t> event_file_ids(const EventSources& sources, const std::string& event_id,
                                      const ReconstructOptions& options) {
  // The reconstructed list lives until the call has finished, and the result holds ids by value,
  // so nothing refers to it afterwards.
  return event_file_ids(reconstruct_events(sources, options), event_id);
}

std::set<std::int64_t> file_ids_for_event_name(const Events& events, const std::string& name) {
  const std::string wanted = normalized(name);
  std::set<std::int64_t> out;
  // Stops here because an empty search text is found in every title and would select all events.
  if (wanted.empty()) return out;
  std::vector<const EventRecord*> exact, partial;
  for (const EventRecord& ev : events) {
    const std::string title = normalized(ev.title);
    if (title == wanted) {
      exact.push_back(&ev);
    } else if (title.find(wanted) != std::string::npos) {
      partial.push_back(&ev);
    }
  }
  // Partial matches are used only when no title is equal. "paris 2023" selects just the events
  // titled "Paris 2023", while "paris" selects both "Paris 2023" and "Paris 2024" if no event is
  // titled "Paris".
  for (const EventRecord* ev : exact.empty() ? partial : exact) {
    out.insert(ev->file_ids.begin(), ev->file_ids.end());
  }
  return out;
}

std::set<std::int64_t> file_ids_for_event_name(const EventSources& sources,
                                               const std::string& name,
                                               const ReconstructOptions& options) {
  // Tested before the reconstruction, so a blank name does not cost a catalog read.
  if (normalized(name).empty()) return {};
  return file_ids_for_event_name(reconstruct_events(sources, options), name);
}

std::vector<RelatedEvent> related_events(const Events& events, const std::string& event_id,
                                         std::int64_t limit) {
  std::vector<RelatedEvent> out;
  const EventRecord* target = find_event(events, event_id);
  if (!target) return out;
  const RelationSets mine = relation_sets(*target);
  for (const EventRecord& ev : events) {
    // Compares addresses, which works because the target points into this same list.
    if (&ev == target) continue;
    const RelationSets theirs = relation_sets(ev);
    const auto [people, by_people] = jaccard(mine.people, theirs.people);
    const auto [places, by_place] = jaccard(mine.places, theirs.places);
    const auto [words, by_name] = jaccard(mine.words, theirs.words);
    // Shared people weigh most and title words least, for a maximum of 4.5. People at 0.5, places
    // at 1.0 and no common words give 1.0 + 1.5 + 0 = 2.5. A score of 0 means that nothing is
    // shared.
    const double score = 2.0 * people + 1.5 * places + 1.0 * words;
    if (score <= 0.0) continue;
    RelatedEvent r;
    r.event = &ev;
    // Rounded before the sort, so scores that agree to four decimals are ties and the later start
    // goes first. For example, 1.23456 becomes 1.2346.
    r.relation = std::round(score * 10000.0) / 10000.0;
    if (by_people) r.shared.push_back("people");
    if (by_place) r.shared.push_back("place");
    if (by_name) r.shared.push_back("name");
    out.push_back(std::move(r));
  }
  std::stable_sort(out.begin(), out.end(), [](const RelatedEvent& a, const RelatedEvent& b) {
    if (a.relation != b.relation) return a.relation > b.relation;
    return a.event->start_ts > b.event->start_ts;
  });
  // A negative limit keeps all related events.
  if (limit >= 0 && out.size() > static_cast<std::size_t>(limit)) {
    out.resize(static_cast<std::size_t>(limit));
  }
  return out;
}

std::vector<EventMonth> events_by_month(const Events& events, std::int64_t limit) {
  std::vector<EventMonth> out;
  std::int64_t taken = 0;
  // The events come newest first, so each month's bucket is made in order and only appended to.
  for (const EventRecord& ev : events) {
    // The limit counts events, not months, so the oldest month returned may be incomplete.
    if (taken++ >= limit) break;
    const timeline::CivilDate date = timeline::utc_date(ev.start_ts);
    // Only the last bucket is compared. A list not ordered by start could therefore produce two
    // buckets for one month.
    if (out.empty() || out.back().year != date.year || out.back().month != date.month) {
      EventMonth bucket;
      bucket.year = date.year;
      bucket.month = date.month;
      bucket.label = timeline::month_name(date.month) + " " + std::to_string(date.year);
      out.push_back(std::move(bucket));
    }
    out.back().events.push_back(&ev);
  }
  return out;
}

}  // namespace lumatrove::events
