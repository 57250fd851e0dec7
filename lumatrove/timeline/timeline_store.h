// The stored timeline events: rebuilding the detected ones, listing, counting, one event's summary
// and files, creating, deleting and refreshing a count. These are the catalog's timeline
// operations; the web server and the command line call them directly.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lumatrove/db/connection.h"
#include "lumatrove/db/timeline_events.h"
#include "lumatrove/timeline/grouper.h"
#include "lumatrove/util/json_fwd.h"

namespace lumatrove::timeline {

// What detects the events of a rebuild; build_timeline_events unless a test injects another.
using EventDetector = std::function<std::vector<RawEvent>(db::Connection&)>;

// Replaces every automatic event (and its memberships) with what `detect` finds now; manual events
// stay. Detection runs first; the deletion and every insertion are then one transaction, committed
// once, so a reader never sees the automatic events missing and any failure rolls it all back
// (the old events stay) and reaches the caller. Returns the number of events inserted. Throws
// db::SqliteError, or what `detect` throws. Uses only `conn`.
std::int64_t rebuild_timeline(db::Connection& conn,
                              const EventDetector& detect = build_timeline_events);

// The events matching `filter` (the source is a substring match on the stored source text),
// dated ones by start date first, undated after them, paged. Read only. Throws db::SqliteError.
std::vector<db::TimelineEvent> timeline_events(db::Connection& conn,
                                               const db::TimelineEventFilter& filter = {});
// The number of all stored events, whatever a listing's filters. Read only. Throws
// db::SqliteError.
std::int64_t count_timeline_events(db::Connection& conn);
// The number of events a listing with `filter` finds before paging. Read only. Throws
// db::SqliteError.
std::int64_t count_matching_timeline_events(db::Connection& conn,
                                            const db::TimelineEventFilter& filter);

// "High confidence", "Medium confidence", "Low confidence — broad grouping", else "Unknown".
// Pure.
std::string confidence_label(std::string_view confidence);

// One event with its confidence label.
struct EventSummary {
  db::TimelineEvent event;
  std::string confidence_label;
};
// The event `id` with its label, or nothing. Read only. Throws db::SqliteError.
std::optional<EventSummary> event_summary(db::Connection& conn, std::int64_t id);

// The event's member files that are not removed, by modification time with undated ones last,
// paged; empty for an unknown id. Read only. Throws db::SqliteError.
std::vector<db::TimelineEventFile> event_files(db::Connection& conn, std::int64_t id,
                                               std::int64_t limit = 500, std::int64_t offset = 0);

// The optional values of a manual event.
struct ManualEventFields {
  std::optional<std::string> start_date{};
  std::optional<std::string> end_date{};
  std::optional<std::string> description{};
  std::optional<std::int64_t> repository_id{};
};
// Inserts a manual event (source "manual", no files, confidence "high"; dates not checked) and
// commits. Returns its id. Throws db::SqliteError.
std::int64_t create_timeline_event(db::Connection& conn, const std::string& title,
                                   const ManualEventFields& fields = {});

// Deletes the event (automatic or manual) with its memberships and commits; true when it
// existed. Throws db::SqliteError.
bool delete_timeline_event(db::Connection& conn, std::int64_t id);

// Sets the event's file_count to its number of memberships (removed files included) and its
// updated_at to now; commits. Throws db::SqliteError.
void update_timeline_event_file_count(db::Connection& conn, std::int64_t id);

// The thirteen columns in table order, then "source_list". Pure.
Json event_json(const db::TimelineEvent& event);
// event_json, then "confidence_label". Pure.
Json event_json(const EventSummary& summary);
// "id", "path", "filename", "mime_type", "size_bytes", "modified_at", "thumbnail_path",
// "membership_source". Pure.
Json event_file_json(const db::TimelineEventFile& file);

}  // namespace lumatrove::timeline
