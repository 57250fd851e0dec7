// The JSON forms of the catalog's typed records.
#include "lumatrove/server/catalog_json.h"

#include <variant>

#include "lumatrove/search/unified_search.h"
#include "lumatrove/util/json.h"
#include "lumatrove/util/json_null.h"

namespace lumatrove::server {

namespace {

using util::or_null;

// Turns database records into JSON objects through to_json overloads, with small helpers holding
// the runs of keys that more than one shape shares. Compound records build their nested parts
// first, through other overloads or to_json_list, and then place them under their own keys. Keys
// are written in the order meant for the output, so a helper call sits exactly where its run of
// keys belongs. A nullable field goes through or_null and keeps its key, while the few keys that
// can be missing depend on a flag or an optional. The functions keep no state between calls and
// only read their records.
void put_repository(Json& out, const db::RepositoryRow& row, bool with_connected) {
  out["repository_id"] = row.repository_id;
  out["name"] = or_null(row.name);
  out["display_name"] = or_null(row.display_name);
  out["description"] = or_null(row.description);
  out["physical_location"] = or_null(row.physical_location);
  out["appearance_notes"] = or_null(row.appearance_notes);
  out["image_path"] = or_null(row.image_path);
  out["type"] = row.type;
  out["root_path"] = or_null(row.root_path);
  out["filesystem"] = or_null(row.filesystem);
  out["serial_number"] = or_null(row.serial_number);
  out["volume_uuid"] = or_null(row.volume_uuid);
  out["total_bytes"] = or_null(row.total_bytes);
  out["created_time"] = row.created_time;
  // The flag is tested here, not in the callers, because this key belongs in the middle of the
  // row; a caller could only append it after last_completed_scan_at and the totals.
  if (with_connected) out["is_connected"] = row.is_connected;
  out["last_seen_at"] = or_null(row.last_seen_at);
  out["volume_name"] = or_null(row.volume_name);
  out["last_scan_time"] = or_null(row.last_scan_time);
  out["last_completed_scan_at"] = or_null(row.last_completed_scan_at);
  out["total_files"] = row.total_files;
  out["total_size_bytes"] = row.total_size_bytes;
}

}  // namespace

Json to_json(const db::RepositoryRow& row) {
  Json out = Json::object();
  put_repository(out, row, true);
  return out;
}

Json to_json(const db::RepositoryStatusRow& row) {
  Json out = Json::object();
  // The nested view row is flattened into this object instead of getting a key of its own, and
  // false drops is_connected. Status has to be written after this call to come last.
  put_repository(out, row.repository, false);
  out["status"] = row.status;
  return out;
}

Json to_json(const db::RepositoryStats& stats) {
  Json out = Json::object();
  out["repository_id"] = stats.repository_id;
  out["total_files"] = stats.total_files;
  out["total_size_bytes"] = stats.total_size_bytes;
  // Both scan keys are filled from the one completed-scan field, so they are equal or null
  // together. A change to either source has to consider readers of both names.
  out["last_scan_time"] = or_null(stats.last_completed_scan_at);
  out["last_completed_scan_at"] = or_null(stats.last_completed_scan_at);
  out["extracted_files"] = stats.extracted_files;
  out["errored_files"] = stats.errored_files;
  out["skipped_files"] = stats.skipped_files;
  return out;
}

Json to_json(const db::OverviewCounts& counts) {
  Json out = Json::object();
  // Names and counts are paired by position alone: entry 2 of counts is written under name 2 of
  // kOverviewCategories. Reordering the names without reordering whatever fills counts would put
  // figures under the wrong category. A category with a count of 0 still gets its key.
  for (std::size_t i = 0; i < db::kOverviewCategories.size(); ++i) {
    out[db::kOverviewCategories[i]] =
        Json{{"count", counts[i].count}, {"size_bytes", counts[i].size_bytes}};
  }
  return out;
}

Json to_json(const db::OverviewRepository& row) {
  return Json{{"repository_id", row.repository_id},
              {"name", row.name},
              {"total_files", row.total_files},
              {"total_size_bytes", row.total_size_bytes}};
}

Json to_json(const db::RepositoryDetail& detail) {
  return Json{{"dominant_type", or_null(detail.dominant_type)},
              {"last_scan_at", or_null(detail.last_scan_at)}};
}

Json to_json(const db::ExtensionCount& row) {
  return Json{{"ext", row.ext}, {"count", row.count}, {"size_bytes", row.size_bytes}};
}

// The nested list goes through to_json_list, which picks the overload for the element type. That
// template sees only overloads declared above it in the header, plus those in the record's own
// namespace, so the form of a new db record must be declared before the template to be usable in a
// list.
Json to_json(const db::ExtensionBreakdown& breakdown) {
  return Json{{"kind", breakdown.kind},
              {"total", breakdown.total},
              {"extensions", to_json_list(breakdown.extensions)},
              {"more_count", breakdown.more_count}};
}

// An absent year is kept as a row with a null year, so its count still reaches the reader and the
// rows add up to the same sum as the records.
Json to_json(const db::YearCount& row) {
  return Json{{"year", or_null(row.year)}, {"count", row.count}};
}

Json to_json(const db::CameraCount& row) {
  return Json{{"label", row.label}, {"count", row.count}};
}

// Value and label are nullable independently of each other, so a bucket may have one without the
// other; the count is present in both cases.
Json to_json(const db::FacetBucket& bucket) {
  return Json{
      {"value", or_null(bucket.value)}, {"label", or_null(bucket.label)}, {"count", bucket.count}};
}

Json to_json(const db::PlaceParts& place) {
  return Json{{"locality", or_null(place.locality)},
              {"admin2", or_null(place.admin2)},
              {"region", or_null(place.region)},
              {"country", or_null(place.country)}};
}

Json to_json(const db::BrowseFile& file) {
  return Json{{"file_id", file.file_id},
              {"filename", file.filename},
              {"path", file.path},
              {"mime_type", or_null(file.mime_type)},
              {"size_bytes", file.size_bytes},
              {"modified_at", or_null(file.modified_at)}};
}

Json to_json(const db::BrowsePage& page) {
  Json out = Json::object();
  out["files"] = to_json_list(page.files);
  out["total"] = page.total;
  // The test is for the presence of an offset, not its value: an offset of 0 still yields the long
  // form. Without an offset, has_more and scan_capped are left out even if they are set, so a page
  // that must report them needs an offset too.
  if (!page.next_offset) return out;
  out["next_offset"] = *page.next_offset;
  out["has_more"] = page.has_more;
  out["scan_capped"] = page.scan_capped;
  return out;
}

// The two file counts are plain numbers, while pending_enrichment may be null, which a reader must
// tell apart from a pending count of 0.
Json to_json(const db::BrowseContext& context) {
  return Json{{"dimension", context.dimension},
              {"total_files", context.total_files},
              {"files_with_value", context.files_with_value},
              {"pending_enrichment", or_null(context.pending_enrichment)}};
}

Json to_json(const db::Value& value) {
  // The visitor is compiled once per alternative of the variant. Its return type is spelled out as
  // Json because std::visit needs the same result type from every alternative, and the branches
  // return a null pointer, a binary and a plain value.
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        // The choice is made at compile time, so the last branch is never instantiated for
        // monostate, which has no JSON value of its own. A new alternative falls through to that
        // last branch and must convert to Json or get a branch here.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, db::Blob>) {
          // Bytes are tagged as binary, which plain JSON text has no form for, so whoever writes
          // the result out must handle such values.
          return Json::binary(v);
        } else {
          return v;
        }
      },
      value);
}

Json to_json(const db::ColumnRecord& record) {
  Json out = Json::object();
  // Each value passes through the Value overload above, so SQL-style nulls keep their column. If a
  // column name occurs twice, the later value replaces the earlier one. A record with no columns
  // gives {}, not null.
  for (const auto& [column, value] : record.columns) out[column] = to_json(value);
  return out;
}

Json to_json(const db::FileDetail& detail) {
  Json out = Json::object();
  out["file"] = to_json(detail.file);
  // A missing repository becomes an empty object, unlike the other optional parts below, which
  // become null. Readers can look up a key in it without a null check first.
  out["repository"] = detail.repository ? to_json(*detail.repository) : Json::object();
  out["metadata"] = detail.metadata ? to_json(*detail.metadata) : Json(nullptr);
  // Being in no duplicate group gives null, while a group whose member list is empty still gives
  // an object with an empty members array. The group id is a column value, so it goes through the
  // Value overload.
  if (detail.duplicates) {
    Json members = Json::array();
    for (const db::DuplicateMember& m : detail.duplicates->members) {
      members.push_back(Json{{"file_id", m.file_id},
                             {"path", m.path},
                             {"status", m.status},
                             {"repository_id", m.repository_id},
                             {"repository_name", or_null(m.repository_name)},
                             {"repository_status", m.repository_status}});
    }
    out["duplicates"] = Json{{"duplicate_group_id", to_json(detail.duplicates->duplicate_group_id)},
                             {"members", std::move(members)}};
  } else {
    out["duplicates"] = nullptr;
  }
  // The reference is bound in the condition to keep the field names short, and it points into
  // detail, so nothing is copied. The state and the retry count are plain; the engine, error and
  // time fields may be null one by one.
  if (const auto& p = detail.preview_state) {
    out["preview_state"] = Json{{"state", p->state},
                                {"engine", or_null(p->engine)},
                                {"engine_version", or_null(p->engine_version)},
                                {"error_category", or_null(p->error_category)},
                                {"error_message", or_null(p->error_message)},
                                {"attempted_at", or_null(p->attempted_at)},
                                {"completed_at", or_null(p->completed_at)},
                                {"retry_count", p->retry_count}};
  } else {
    out["preview_state"] = nullptr;
  }
  return out;
}

Json to_json(const db::ScanCounts& counts) {
  return Json{{"discovered", counts.discovered},
              {"classified", counts.classified},
              {"hashed", counts.hashed},
              {"extracted", counts.extracted},
              {"errored", counts.errored},
              {"skipped", counts.skipped},
              {"duplicate_groups", counts.duplicate_groups},
              {"unchanged", counts.unchanged},
              {"extracted_now", counts.extracted_now},
              {"timed_out", counts.timed_out},
              {"retry_next", counts.retry_next}};
}

namespace {

// The columns every scan form starts with, through "files_errored".
void put_scan_head(Json& out, const db::ScanRow& scan) {
  // Both the list entry and the detail call this first on an empty object, so a column added here
  // shows up in both forms, ahead of the keys they add themselves.
  out["scan_id"] = scan.scan_id;
  out["repository_id"] = scan.repository_id;
  out["root_path"] = scan.root_path;
  out["status"] = scan.status;
  out["started_at"] = scan.started_at;
  out["completed_at"] = or_null(scan.completed_at);
  out["paused_at"] = or_null(scan.paused_at);
  out["files_discovered"] = or_null(scan.files_discovered);
  out["files_hashed"] = or_null(scan.files_hashed);
  out["files_extracted"] = or_null(scan.files_extracted);
  out["files_errored"] = or_null(scan.files_errored);
}

// Kept apart from the head because the two scan forms place different columns between them: the
// list has files_unchanged and error_summary there, the detail has error_summary, last_walk_path
// and config_json.
void put_scan_drive_names(Json& out, const db::ScanRow& scan) {
  out["repository_display_name"] = or_null(scan.repository_display_name);
  out["repository_name"] = or_null(scan.repository_name);
  out["repository_root_path"] = or_null(scan.repository_root_path);
}

void put_not_read(Json& out, const db::ScanNotRead& not_read) {
  out["files_not_read"] = not_read.files_not_read;
  out["files_timed_out"] = not_read.files_timed_out;
  out["files_retry_next"] = not_read.files_retry_next;
}

}  // namespace

Json to_json(const db::ScanListEntry& entry) {
  const db::ScanRow& scan = entry.scan;
  Json out = Json::object();
  put_scan_head(out, scan);
  out["files_unchanged"] = or_null(scan.files_unchanged);
  out["error_summary"] = or_null(scan.error_summary);
  put_scan_drive_names(out, scan);
  put_not_read(out, scan.not_read);
  // These last two counts come from the entry, not from the scan row inside it, so they are
  // written after the shared helpers have finished with the row.
  out["files_skipped"] = entry.files_skipped;
  out["files_missing"] = entry.files_missing;
  return out;
}

// Builds two separate objects and nests them at the end. The scan part holds stored columns and
// the counts part holds the ScanCounts form, so similar figures, such as files_hashed and hashed,
// can appear in both under different names.
Json to_json(const db::ScanDetail& detail) {
  const db::ScanRow& scan = detail.scan;
  Json row = Json::object();
  put_scan_head(row, scan);
  row["error_summary"] = or_null(scan.error_summary);
  row["last_walk_path"] = or_null(scan.last_walk_path);
  row["config_json"] = or_null(scan.config_json);
  put_scan_drive_names(row, scan);
  row["repository_physical_location"] = or_null(scan.repository_physical_location);
  row["repository_type"] = or_null(scan.repository_type);
  put_not_read(row, scan.not_read);
  Json counts = to_json(detail.counts);
  // ScanCounts has no such field; the number sits on the detail and is added to the finished
  // counts object, which puts it last.
  counts["files_missing"] = detail.files_missing;
  Json out = Json::object();
  out["scan"] = std::move(row);
  out["counts"] = std::move(counts);
  return out;
}

namespace {

// The members a group listing's row and a workspace row both begin with, in their order.
template <typename Group>
Json group_head_json(const Group& group) {
  // A template, because the two group types need only share these field names, not a base class; a
  // type lacking one fails to compile. Callers append their own keys to the returned object, so
  // these always lead.
  Json out = Json::object();
  out["group_id"] = group.group_id;
  out["blake3"] = group.blake3;
  out["group_type"] = group.group_type;
  out["is_partial_hash"] = group.is_partial_hash;
  out["total_size_bytes"] = group.total_size_bytes;
  out["created_at"] = group.created_at;
  out["updated_at"] = group.updated_at;
  out["live_member_count"] = group.live_member_count;
  out["wasted_bytes"] = group.wasted_bytes;
  return out;
}

}  // namespace

Json to_json(const db::DuplicateGroupSummary& group) {
  Json out = group_head_json(group);
  out["live_size_bytes"] = group.live_size_bytes;
  out["rep_file_id"] = group.rep_file_id;
  out["rep_filename"] = or_null(group.rep_filename);
  out["rep_mime_type"] = or_null(group.rep_mime_type);
  out["confirmed"] = group.confirmed;
  return out;
}

// Shares the head with the summary but then follows its own order, with live_size_bytes at the end
// instead of straight after the head.
Json to_json(const db::ClassifiedDuplicateGroup& group) {
  Json out = group_head_json(group);
  out["rep_file_id"] = group.rep_file_id;
  out["rep_filename"] = or_null(group.rep_filename);
  out["rep_mime_type"] = or_null(group.rep_mime_type);
  out["rep_path"] = or_null(group.rep_path);
  out["rep_size_bytes"] = group.rep_size_bytes;
  out["rep_modified_at"] = or_null(group.rep_modified_at);
  out["media_category"] = group.media_category;
  out["is_clutter"] = group.is_clutter;
  out["confirmed"] = group.confirmed;
  out["live_size_bytes"] = group.live_size_bytes;
  return out;
}

Json category_counts_json(const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  Json out = Json::object();
  // Categories are taken as they come, without filling in missing ones, so an empty list gives {}.
  // A repeated name keeps its last count: image 3 followed by image 5 leaves image 5, not 8.
  for (const auto& [category, count] : counts) out[category] = count;
  return out;
}

Json to_json(const db::DuplicateWorkspacePage& page) {
  Json out = Json::object();
  out["groups"] = to_json_list(page.groups);
  out["total"] = page.total;
  out["grand_total"] = page.grand_total;
  out["category_counts"] = category_counts_json(page.category_counts);
  out["clutter_hidden"] = page.clutter_hidden;
  out["recoverable_total"] = page.recoverable_total;
  return out;
}

// The stored group uses the key id where the listing forms use group_id, and here member_count and
// total_size_bytes may be null. A reader of both forms cannot treat the group objects as
// interchangeable.
Json to_json(const db::DuplicateGroupDetail& detail) {
  const db::DuplicateGroupRecord& g = detail.group;
  Json group = Json::object();
  group["id"] = g.id;
  group["blake3"] = g.blake3;
  group["group_type"] = g.group_type;
  group["is_partial_hash"] = g.is_partial_hash;
  group["member_count"] = or_null(g.member_count);
  group["total_size_bytes"] = or_null(g.total_size_bytes);
  group["recommended_keep_id"] = or_null(g.recommended_keep_id);
  group["created_at"] = g.created_at;
  group["updated_at"] = g.updated_at;
  group["live_member_count"] = g.live_member_count;
  group["wasted_bytes"] = g.wasted_bytes;
  group["confirmed"] = g.confirmed;
  group["live_size_bytes"] = g.live_size_bytes;
  // Started as an array so that a group without members gives [] and not null.
  Json members = Json::array();
  for (const db::DuplicateGroupFile& m : detail.members) {
    Json member = Json::object();
    member["file_id"] = m.file_id;
    member["path"] = m.path;
    member["filename"] = m.filename;
    member["size_bytes"] = m.size_bytes;
    member["mime_type"] = or_null(m.mime_type);
    member["status"] = m.status;
    member["modified_at"] = or_null(m.modified_at);
    member["repository_id"] = m.repository_id;
    member["repository_name"] = or_null(m.repository_name);
    members.push_back(std::move(member));
  }
  Json out = Json::object();
  out["group"] = std::move(group);
  out["members"] = std::move(members);
  return out;
}

// The drive's columns carry a repo_ prefix here, and the file's location is path, where
// ResultFacts uses file_path; the two result shapes are not drop-in replacements for each other.
Json to_json(const db::SearchRouteRow& row) {
  Json out = Json::object();
  out["file_id"] = row.file_id;
  out["filename"] = row.filename;
  out["path"] = row.path;
  out["size_bytes"] = row.size_bytes;
  out["mime_type"] = or_null(row.mime_type);
  out["status"] = row.status;
  out["modified_at"] = or_null(row.modified_at);
  out["duplicate_group_id"] = or_null(row.duplicate_group_id);
  out["repository_id"] = row.repository_id;
  out["repo_display_name"] = or_null(row.repo_display_name);
  out["repo_location"] = or_null(row.repo_location);
  out["repo_type"] = row.repo_type;
  out["repo_root_path"] = or_null(row.repo_root_path);
  out["image_path"] = or_null(row.image_path);
  return out;
}

Json to_json(const db::ResultFacts& facts) {
  Json out = Json::object();
  out["file_id"] = facts.file_id;
  out["file_path"] = facts.file_path;
  out["mime_type"] = or_null(facts.mime_type);
  out["size_bytes"] = or_null(facts.size_bytes);
  out["repo_display_name"] = or_null(facts.repo_display_name);
  out["repo_root_path"] = or_null(facts.repo_root_path);
  out["repo_location"] = or_null(facts.repo_location);
  out["has_preview"] = facts.has_preview;
  out["width"] = or_null(facts.width);
  out["height"] = or_null(facts.height);
  out["duration_secs"] = or_null(facts.duration_secs);
  out["page_count"] = or_null(facts.page_count);
  // The one optional field here whose key is left out instead of being null, so a reader must test
  // for the key. The call is qualified because this form is made by the search code.
  if (facts.preview_status) out["preview_status"] = search::to_json(*facts.preview_status);
  out["repository_status"] = facts.repository_status;
  return out;
}

}  // namespace lumatrove::server
