// The stored timeline events.
#include "lumatrove/timeline/timeline_store.h"

#include "lumatrove/system/constants.h"
#include "lumatrove/util/json_null.h"
#include "lumatrove/util/time.h"

namespace lumatrove::timeline {

// Rows go in one event at a time: the raw event is copied into a new row, inserted for its id, and
// its file ids are then stored as memberships under that id.
std::int64_t rebuild_timeline(db::Connection& conn, const EventDetector& detect) {
  // Detect before touching the table: a detection failure must leave the old events in place.
  const std::vector<RawEvent> events = detect(conn);
  // Taken once before the loop, so the events of one rebuild are all inserted with the same time.
  const std::string now = util::utc_iso_now();
  try {
    db::delete_auto_timeline_events(conn);
    for (const RawEvent& raw : events) {
      db::NewTimelineEvent row;
      row.title = raw.title;
      row.start_date = raw.start_date;
      row.end_date = raw.end_date;
      row.source = raw.source;
      // Counts the ids as the detector gave them: an event detected with 12 file ids is stored
      // with a count of 12, and the same list is passed on for its memberships.
      row.file_count = static_cast<std::int64_t>(raw.file_ids.size());
      row.confidence = raw.confidence;
      row.repository_id = raw.repository_id;
      // Marks the event as one that the next rebuild may replace; manual events are stored with
      // false.
      row.is_auto = true;
      const std::int64_t id = db::insert_timeline_event(conn, row, now);
      db::insert_timeline_memberships(conn, id, raw.file_ids, raw.source);
    }
    // The commit is inside the try block, so a commit that throws also reaches the rollback below.
    conn.commit();
  } catch (...) {
    conn.rollback();
    // A bare throw passes on the original exception with its type intact, whether it came from the
    // database or elsewhere.
    throw;
  }
  return static_cast<std::int64_t>(events.size());
}

std::vector<db::TimelineEvent> timeline_events(db::Connection& conn,
                                               const db::TimelineEventFilter& filter) {
  return db::select_timeline_events(conn, filter);
}

std::int64_t count_timeline_events(db::Connection& conn) {
  return db::count_all_timeline_events(conn);
}

// Takes the same filter type as timeline_events, so a caller can show one page of a listing
// together with its total.
std::int64_t count_matching_timeline_events(db::Connection& conn,
                                            const db::TimelineEventFilter& filter) {
  return db::count_filtered_timeline_events(conn, filter);
}

// Matches the whole text exactly, so a value that differs from the three constants in any way,
// even in letter case, ends up as "Unknown".
std::string confidence_label(std::string_view confidence) {
  if (confidence == TimelineConfidence::kHigh) return "High confidence";
  if (confidence == TimelineConfidence::kMedium) return "Medium confidence";
  if (confidence == TimelineConfidence::kLow) return "Low confidence \u2014 broad grouping";
  return "Unknown";
}

std::optional<EventSummary> event_summary(db::Connection& conn, std::int64_t id) {
  auto event = db::select_timeline_event(conn, id);
  if (!event) return std::nullopt;
  // The label must be made before the event is moved into the summary, because the move may leave
  // the confidence text empty.
  std::string label = confidence_label(event->confidence);
  return EventSummary{std::move(*event), std::move(label)};
}

std::vector<db::TimelineEventFile> event_files(db::Connection& conn, std::int64_t id,
                                               std::int64_t limit, std::int64_t offset) {
  return db::select_timeline_event_files(conn, id, limit, offset);
}

std::int64_t create_timeline_event(db::Connection& conn, const std::string& title,
                                   const ManualEventFields& fields) {
  db::NewTimelineEvent row;
  row.title = title;
  row.start_date = fields.start_date;
  row.end_date = fields.end_date;
  row.description = fields.description;
  row.repository_id = fields.repository_id;
  row.source = TimelineSource::kManual;
  // No memberships are written here, so the count starts at zero; update_timeline_event_file_count
  // brings it up to date later.
  row.file_count = 0;
  row.confidence = TimelineConfidence::kHigh;
  row.is_auto = false;
  const std::int64_t id = db::insert_timeline_event(conn, row, util::utc_iso_now());
  conn.commit();
  return id;
}

bool delete_timeline_event(db::Connection& conn, std::int64_t id) {
  const bool deleted = db::delete_timeline_event_rows(conn, id);
  // The commit runs even when no event had that id. It ends whatever transaction is open on this
  // connection, so do not call this in the middle of a larger one.
  conn.commit();
  return deleted;
}

void update_timeline_event_file_count(db::Connection& conn, std::int64_t id) {
  db::refresh_timeline_event_file_count(conn, id, util::utc_iso_now());
  conn.commit();
}

// Optional columns go through or_null, so their keys are present in the object even when the event
// has no value for them.
Json event_json(const db::TimelineEvent& event) {
  Json out = Json::object();
  out["id"] = event.id;
  out["title"] = event.title;
  out["start_date"] = util::or_null(event.start_date);
  out["end_date"] = util::or_null(event.end_date);
  out["source"] = event.source;
  out["file_count"] = event.file_count;
  out["confidence"] = event.confidence;
  out["repository_id"] = util::or_null(event.repository_id);
  out["description"] = util::or_null(event.description);
  out["created_at"] = event.created_at;
  out["updated_at"] = event.updated_at;
  out["is_auto"] = event.is_auto;
  out["extra_json"] = util::or_null(event.extra_json);
  out["source_list"] = event.source_list();
  return out;
}

Json event_json(const EventSummary& summary) {
  // Builds on the plain event's object, so a key added there appears in the summary too.
  Json out = event_json(summary.event);
  out["confidence_label"] = summary.confidence_label;
  return out;
}

Json event_file_json(const db::TimelineEventFile& file) {
  Json out = Json::object();
  out["id"] = file.id;
  out["path"] = file.path;
  out["filename"] = file.filename;
  out["mime_type"] = util::or_null(file.mime_type);
  out["size_bytes"] = file.size_bytes;
  out["modified_at"] = util::or_null(file.modified_at);
  out["thumbnail_path"] = util::or_null(file.thumbnail_path);
  out["membership_source"] = file.membership_source;
  return out;
}

}  // namespace lumatrove::timeline
