// The statements on the stored timeline events (timeline_events) and their member files
// (timeline_event_files). None of them commits: the timeline store decides the transactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lumatrove/db/connection.h"

namespace lumatrove::db {

// One row of timeline_events.
struct TimelineEvent {
  std::int64_t id = 0;
  std::string title;
  std::optional<std::string> start_date;
  std::optional<std::string> end_date;
  std::string source;  // source tokens joined by ","
  std::int64_t file_count = 0;
  std::string confidence;
  std::optional<std::int64_t> repository_id;
  std::optional<std::string> description;
  std::string created_at;
  std::string updated_at;
  std::int64_t is_auto = 0;  // 1 detected, 0 made by hand
  std::optional<std::string> extra_json;

  // The source tokens, each trimmed, empty ones dropped. Pure.
  std::vector<std::string> source_list() const;
};

// One member file of an event, with its file row and metadata thumbnail.
struct TimelineEventFile {
  std::int64_t id = 0;  // the file id
  std::string path;
  std::string filename;
  std::optional<std::string> mime_type;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> modified_at;
  std::optional<std::string> thumbnail_path;  // nothing also when the file has no metadata row
  std::string membership_source;
};

// The conditions of a listing; each one given narrows it.
struct TimelineEventFilter {
  std::optional<std::string> confidence{};      // equal
  std::optional<std::int64_t> repository_id{};  // equal
  std::optional<std::string> source{};          // occurs in the stored source text, taken literally
  std::optional<bool> is_auto{};
  std::int64_t min_files = 0;  // above 0: file_count at least this
  std::int64_t limit = 200;
  std::int64_t offset = 0;
};

// The values of a new event row.
struct NewTimelineEvent {
  std::string title;
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  std::string source;
  std::int64_t file_count = 0;
  std::string confidence;
  std::optional<std::int64_t> repository_id{};
  std::optional<std::string> description{};
  bool is_auto = false;
};

// Deletes the memberships of every automatic event, then those events. Throws SqliteError.
void delete_auto_timeline_events(Connection& conn);
// Inserts an event with both times `now` and no extra JSON; returns its id. Throws SqliteError.
std::int64_t insert_timeline_event(Connection& conn, const NewTimelineEvent& event,
                                   const std::string& now);
// Inserts one membership per file, skipping pairs already stored. Throws SqliteError.
void insert_timeline_memberships(Connection& conn, std::int64_t event_id,
                                 const std::vector<std::int64_t>& file_ids,
                                 const std::string& membership_source);

// The events matching `filter`, dated ones first by start date, undated after them (then by id),
// paged. Throws SqliteError.
std::vector<TimelineEvent> select_timeline_events(Connection& conn,
                                                  const TimelineEventFilter& filter);
// The number of events matching `filter` (its paging ignored). Throws SqliteError.
std::int64_t count_filtered_timeline_events(Connection& conn, const TimelineEventFilter& filter);
// The number of all stored events. Throws SqliteError.
std::int64_t count_all_timeline_events(Connection& conn);
// The event `id`, or nothing. Throws SqliteError.
std::optional<TimelineEvent> select_timeline_event(Connection& conn, std::int64_t id);
// The event's member files that are not removed, oldest modification first, undated last (then
// by id), paged. Throws SqliteError.
std::vector<TimelineEventFile> select_timeline_event_files(Connection& conn, std::int64_t id,
                                                           std::int64_t limit, std::int64_t offset);
// Deletes the event's memberships, then the event; true when an event row went. Throws
// SqliteError.
bool delete_timeline_event_rows(Connection& conn, std::int64_t id);
// Sets file_count to the event's number of memberships (removed files included) and updated_at
// to `now`. Throws SqliteError.
void refresh_timeline_event_file_count(Connection& conn, std::int64_t id, const std::string& now);

}  // namespace lumatrove::db
