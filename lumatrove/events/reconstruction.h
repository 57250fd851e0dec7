// Real-world events reconstructed live from the catalog: runs of files close together in time,
// described by their places, people, collections, duplicate groups and drives, and graded by how
// many of those signals agree. Nothing is stored; every reconstruction reads the catalog, and the
// face store and the collections store when the caller has them, and writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lumatrove/collections/collection_store.h"
#include "lumatrove/db/connection.h"
#include "lumatrove/system/constants.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::events {

inline constexpr std::int64_t kDefaultScanLimit = 200000;
inline constexpr std::int64_t kDefaultEventLimit = 200;
inline constexpr std::int64_t kDefaultFileLimit = 500;
inline constexpr std::int64_t kDefaultPeopleLimit = 30;
inline constexpr std::int64_t kDefaultRelatedLimit = 12;

// The stores a reconstruction reads; only the catalog is required. A store left out (or one
// that fails while it is read) only removes its signal.
struct EventSources {
  db::Connection* catalog = nullptr;
  db::Connection* faces = nullptr;
  collections::CollectionStore* collections = nullptr;
};

struct ReconstructOptions {
  std::int64_t session_gap_secs = kEventSessionGapSecs;  // a larger gap starts a new event
  std::int64_t min_files = kEventMinFileCount;  // fewer files make no event
  std::int64_t scan_limit = kDefaultScanLimit;  // the newest this many dated files take part
  std::int64_t people_limit = kDefaultPeopleLimit;
};

struct EventPerson {
  std::int64_t cluster_id = 0;
  std::optional<std::string> name;
  std::string display_name;
  std::int64_t count = 0;  // distinct files of the event showing the person
};
struct EventLocation {
  std::string label;
  std::int64_t count = 0;
};
struct EventCollection {
  std::int64_t collection_id = 0;
  std::string name;
  std::int64_t shared = 0;
  double overlap = 0.0;  // shared / the event's distinct files
};
struct EventRepository {
  std::int64_t drive_id = 0;
  std::int64_t count = 0;
};

// One reconstructed event.
struct EventRecord {
  std::string title;
  std::int64_t start_ts = 0;
  std::int64_t end_ts = 0;
  std::string start_date;  // "YYYY-MM-DD", UTC
  std::string end_date;
  std::int64_t duration_days = 1;
  std::int64_t year = 0;
  std::int64_t file_count = 0;
  std::int64_t image_count = 0;
  std::optional<std::string> confidence;
  std::vector<std::string> signals;  // among "time", "gps", "people", "collection", "visual"
  std::vector<EventPerson> people;
  std::vector<EventLocation> locations;
  std::vector<EventCollection> collections;
  std::vector<EventRepository> repositories;
  std::optional<std::int64_t> representative_file_id;
  std::optional<std::string> representative_file_path;
  std::vector<std::int64_t> file_ids;   // oldest first
  std::vector<std::int64_t> file_effs;  // the effective date of each of file_ids
  // "evt_" + start_ts + "_" + the first file's id: the same event keeps it when files outside
  // it come or go.
  std::string event_id;

  // The summary: every member above but file_ids and file_effs, in that order, event_id last.
  Json summary_json() const;
  // The summary with "file_ids" before "event_id".
  Json to_json() const;
};

// An event related to another one.
struct RelatedEvent {
  const EventRecord* event = nullptr;  // points into the list related_events was given
  double relation = 0.0;               // rounded to 4 decimals
  std::vector<std::string> shared;     // among "people", "place", "name"
  // The summary, then "relation" and "shared".
  Json to_json() const;
};

struct EventDayCount {
  std::string date;  // "YYYY-MM-DD", UTC
  std::int64_t count = 0;
};
struct EventFile {
  std::int64_t file_id = 0;
  std::string filename;
  std::string path;
  std::optional<std::string> mime_type;
  std::optional<std::int64_t> eff;
  bool is_image = false;
  // {"file_id", "filename", "path", "mime_type", "eff", "is_image"}.
  Json to_json() const;
};
struct EventDetail {
  const EventRecord* event = nullptr;  // points into the list get_event was given
  std::vector<EventDayCount> timeline;
  std::vector<EventFile> files;
  std::vector<RelatedEvent> related;
  // The summary, then "timeline", "files", "returned_files" and "related".
  Json to_json() const;
};

struct EventMonth {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::string label;  // "March 2026"
  std::vector<const EventRecord*> events;  // newest first
  // {"year", "month", "label", "events" (summaries), "event_count"}.
  Json to_json() const;
};

using Events = std::vector<EventRecord>;

// Every event, newest start first; none without a catalog. Reads only. Throws db::SqliteError
// when the catalog's dated files cannot be read; a failing face or collections store only loses
// its signal (logged). Thread-safe on distinct connections.
Events reconstruct_events(const EventSources& sources, const ReconstructOptions& options = {});

// The first `limit` events at least as confident as `min_confidence` (an unknown or absent label
// keeps all), newest first. The forms over `sources` reconstruct first and throw as it does.
std::vector<const EventRecord*> list_events(const Events& events,
                                            std::int64_t limit = kDefaultEventLimit,
                                            const std::optional<std::string>& min_confidence = {});
Events list_events(const EventSources& sources, std::int64_t limit = kDefaultEventLimit,
                   const std::optional<std::string>& min_confidence = {},
                   const ReconstructOptions& options = {});

// The detail of the event with `event_id`, or nothing. Its files' facts are read on `catalog`
// (a failure there gives an empty file list, logged); the detail points into `events`.
std::optional<EventDetail> get_event(db::Connection& catalog, const Events& events,
                                     const std::string& event_id,
                                     std::int64_t file_limit = kDefaultFileLimit,
                                     std::int64_t related_limit = kDefaultRelatedLimit);

// The file ids of the event with `event_id`; empty when none has it.
std::set<std::int64_t> event_file_ids(const Events& events, const std::string& event_id);
std::set<std::int64_t> event_file_ids(const EventSources& sources, const std::string& event_id,
                                      const ReconstructOptions& options = {});

// The files of the events whose title equals `name` (both trimmed, lower-cased, blanks
// collapsed), else of those whose title contains it; empty for a blank name or no match.
std::set<std::int64_t> file_ids_for_event_name(const Events& events, const std::string& name);
std::set<std::int64_t> file_ids_for_event_name(const EventSources& sources,
                                               const std::string& name,
                                               const ReconstructOptions& options = {});

// The other events sharing people, places or title words with the event `event_id`, strongest
// first (newer first on ties), at most `limit`; empty for an unknown id. Pure.
std::vector<RelatedEvent> related_events(const Events& events, const std::string& event_id,
                                         std::int64_t limit = kDefaultRelatedLimit);

// The newest `limit` events by the UTC month of their start, newest month first. The entries
// point into `events`.
std::vector<EventMonth> events_by_month(const Events& events,
                                        std::int64_t limit = kDefaultEventLimit);

}  // namespace lumatrove::events
