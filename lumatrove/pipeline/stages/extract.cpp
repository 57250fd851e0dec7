// Extraction of each fingerprinted file: dispatch, merging, the per-file failure paths and writes.
#include "lumatrove/pipeline/stages/extract.h"

#include <exception>
#include <new>
#include <optional>
#include <system_error>

#include "lumatrove/constants.h"
#include "lumatrove/db/pipeline_queries.h"
#include "lumatrove/errors.h"
#include "lumatrove/extractors/generic.h"
#include "lumatrove/extractors/registry.h"
#include "lumatrove/logging_setup.h"
#include "lumatrove/pipeline/stages/stage_queries.h"
#include "lumatrove/util/fs.h"
#include "lumatrove/util/time.h"

namespace lumatrove::pipeline {

namespace {

constexpr const char* kUnsupportedMessage = "format not supported by available decoders";

std::optional<std::string> text_of(const Row& metadata, const char* key) {
  const auto it = metadata.find(key);
  if (it == metadata.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

bool can_open(const std::string& path) {
  try {
    util::open_regular_file(path);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace

std::vector<ExtractorRoute> default_extractor_routes() {
  std::vector<ExtractorRoute> routes;
  for (const auto& reg : extractors::extractor_registry()) {
    ExtractorRoute route;
    route.handler = reg.handler;
    for (const char* mime : reg.mime_types) route.mime_types.emplace_back(mime);
    if (reg.make) route.extractor = reg.make();
    routes.push_back(std::move(route));
  }
  return routes;
}

Row merge_metadata(const Row& generic, const Row& specialised) {
  Row merged = generic.is_object() ? generic : Row::object();
  if (!specialised.is_object()) return merged;
  for (const auto& [key, value] : specialised.items()) {
    if (!value.is_null()) merged[key] = value;
  }
  return merged;
}

ExtractStage::ExtractStage() : ExtractStage(default_extractor_routes()) {}

ExtractStage::ExtractStage(std::vector<ExtractorRoute> routes)
    : generic_(std::make_unique<extractors::GenericExtractor>()), routes_(std::move(routes)) {}

const extractors::BaseExtractor* ExtractStage::specialised_for(std::string_view handler,
                                                               std::string_view mime_type) const {
  for (const ExtractorRoute& route : routes_) {
    if (route.handler != handler) continue;
    if (!route.mime_types.empty()) {
      bool found = false;
      for (const std::string& mime : route.mime_types) found = found || mime == mime_type;
      if (!found) continue;
    }
    return route.extractor.get();
  }
  return nullptr;
}

void ExtractStage::run(RecordQueue<models::HashedRecord>& in,
                       RecordQueue<models::ExtractedRecord>& out, const StageContext& ctx) {
  const Signal& stop = *ctx.stop;
  const models::ScanConfig& config = *ctx.config;
  LockedDb& db = *ctx.db;
  EventQueue& events = *ctx.event_q;
  const logging::Logger log = logging::named_logger("lumatrove.pipeline.stages.extract");

  auto pass_on = [&](const models::HashedRecord& rec) {
    return put_record(out, models::ExtractedRecord::from_hashed(rec, util::epoch_now()), stop);
  };
  // A failure that belongs to one file: recorded on it (never its metadata), the scan goes on.
  auto record_failure = [&](const models::HashedRecord& rec, const std::string& status,
                            const std::string& error_type, const std::string& log_message,
                            const std::string& status_message) {
    try {
      db.with([&](db::Connection& c) {
        db::log_file_error(c, rec.file_id, rec.scan_id, Stage::EXTRACT, error_type, log_message);
        stage_queries::set_file_error(c, rec.file_id, status, Stage::EXTRACT, status_message);
      });
      db.commit_grouped();
    } catch (const std::exception& e) {
      // The file simply keeps its earlier status.
      log.warning("extract: could not record the failure of " + rec.path + ": " + e.what());
    }
  };

  run_then_end(out, stop, [&] {
    while (true) {
      if (!wait_while_paused(ctx.pause, stop)) break;
      std::optional<models::HashedRecord> item = in.get();
      if (!item || stop.is_set()) break;
      const models::HashedRecord& rec = *item;

      if (rec.incremental_skip && !config.force_reextract) {
        if (!pass_on(rec)) break;
        continue;
      }

      if (rec.size_bytes > config.extract_skip_threshold_bytes) {
        db.with([&](db::Connection& c) {
          stage_queries::set_file_status(c, rec.file_id, FileStatus::SKIPPED);
        });
        db.commit_grouped();
        if (!pass_on(rec)) break;
        continue;
      }

      // A file whose fingerprinting failed and that still cannot be opened (a link whose target
      // is gone, a file removed since) keeps the read failure the hash stage recorded: an
      // extractor that needs no content must not turn it into "extracted".
      if (rec.blake3.empty() && !can_open(rec.path)) {
        if (!pass_on(rec)) break;
        continue;
      }

      Row metadata;
      bool recorded = false;
      try {
        const models::ExtractResult generic = generic_->extract(rec, nullptr);
        metadata = generic.metadata.is_object() ? generic.metadata : Row::object();
        if (const auto* specialised = specialised_for(rec.handler, rec.mime_type)) {
          const models::ExtractResult result = specialised->extract(rec, &config);
          if (result.unsupported) {
            try {
              db.with([&](db::Connection& c) {
                stage_queries::set_file_unsupported(c, rec.file_id, Stage::EXTRACT,
                                                    kUnsupportedMessage);
              });
              db.commit_grouped();
            } catch (const std::exception& e) {
              // Left as it was; the next scan tries again.
              log.warning("extract: could not mark " + rec.path + " unsupported: " + e.what());
            }
            recorded = true;
          } else if (!result.success) {
            const std::string text = result.error.value_or("");
            record_failure(rec, FileStatus::IO_ERROR, OS_ERROR_KIND,
                           text.empty() ? "extraction failed" : text, text);
            recorded = true;
          } else {
            if (result.error && !result.error->empty() && log.enabled_for(logging::Level::INFO)) {
              log.info("extract: skipped " + rec.path + ": " + *result.error);
            }
            metadata = merge_metadata(metadata, result.metadata);
          }
        }
      } catch (...) {
        const FailureInfo failure = describe_failure(std::current_exception());
        record_failure(rec, failure.io ? FileStatus::IO_ERROR : FileStatus::ERROR, failure.kind,
                       failure.message, failure.message);
        recorded = true;
      }
      if (recorded) {
        if (!pass_on(rec)) break;
        continue;
      }

      db.with([&](db::Connection& c) {
        db::write_file_metadata(c, rec.file_id, metadata, false);
        db::update_file_extracted_status(c, rec.file_id, false);
        db::upsert_fts_entry(
            c, rec.file_id, rec.filename, text_of(metadata, extractors::KEY_EXTRACTED_TEXT),
            text_of(metadata, "title"), text_of(metadata, "author"),
            text_of(metadata, extractors::KEY_INSIGHT_TEXT), text_of(metadata, "gps_location"));
      });
      db.commit_grouped();

      if (!pass_on(rec)) break;
      auto ev =
          models::ScanEvent::make(models::EventType::FILE_EXTRACTED, rec.scan_id, rec.drive_id);
      ev.file_id = rec.file_id;
      ev.filename = rec.filename;
      ev.insight_text = text_of(metadata, extractors::KEY_INSIGHT_TEXT);
      ev.insight_source = text_of(metadata, extractors::KEY_INSIGHT_SOURCE);
      emit_event(events, std::move(ev), config);
    }
  });
}

}  // namespace lumatrove::pipeline
