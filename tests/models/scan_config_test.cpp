// Tests of the scan settings: defaults, the JSON text form, the reader's rules and equality.
#include "lumatrove/models/scan_config.h"
#include "lumatrove/pipeline/monitors.h"

#include <sched.h>

#include <sstream>

#include <gtest/gtest.h>

#include "lumatrove/util/errors.h"

namespace lumatrove::models {
namespace {

// A hook that is never dereferenced: the monitor type stays incomplete here, so a stand-in
// address with a no-op deleter does (defining the class in a test would clash with the real one).
std::shared_ptr<pipeline::EventQueueMonitor> event_monitor() {
  // Builds a real monitor, which needs the complete type and hence the include of
  // pipeline/monitors.h. The tests use it only to have a non-null hook.
  return std::make_shared<pipeline::EventQueueMonitor>();
}

std::shared_ptr<pipeline::DiscoverQueueMonitor> discover_monitor() {
  return std::make_shared<pipeline::DiscoverQueueMonitor>();
}

// Compared character by character, including the space after each colon and comma, so a new,
// renamed or moved setting must be entered here too. The printed-form test uses the same text.
constexpr const char* kDefaultJson =
    R"({"n_extract_workers": 3, "n_hash_threads": 2, "hash_partial_threshold_bytes": 524288000, )"
    R"("extract_skip_threshold_bytes": 2147483648, "max_extracted_text_chars": 100000, )"
    R"("extract_worker_timeout_secs": 30, "worker_max_tasks_before_recycle": 1000, )"
    R"("worker_max_memory_mb": 500, "classify_q_size": 10000, "hash_q_size": 1000, )"
    R"("extract_q_size": 500, "event_q_size": 1000, "discover_q_size": 50000, )"
    R"("max_file_events_per_sec": 5, "db_batch_size": 500, "db_batch_timeout_secs": 2.0, )"
    R"("checkpoint_interval_secs": 60, "insight_tick_secs": 30, "image_max_pixels": 500000000, )"
    R"("image_max_dimension": 65535, "image_max_memory_bytes": 2147483648, )"
    R"("force_reextract": false, "enable_ocr": false, "ocr_max_pages": 50, )"
    R"("ocr_max_image_pixels": 4000000, "enable_vision": false, "vision_model_arch": "ViT-B-32", )"
    R"("vision_pretrained": "openai", "enable_video_metadata": false, "thumbnail_dir": null, )"
    R"("follow_symlinks": false, "excluded_paths": [], "skip_hidden_files": false, )"
    R"("incremental": true})";

TEST(ScanConfigTest, DefaultJsonIsExactInFieldOrder) {
  // The worker count is fixed at 3 because its default depends on the processors of the machine
  // running the test.
  const ScanConfig config{.n_extract_workers = 3};
  EXPECT_EQ(config.to_json(), kDefaultJson);
}

// The cases fit one processor fewer than available, held between 1 and 4: 1 gives 1, 3 gives 2, 5
// gives 4 and 64 still gives 4. An unknown count gives 3.
TEST(ScanConfigTest, ExtractWorkersFollowTheProcessorCount) {
  const std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>> cases = {
      {1, 1}, {2, 1}, {3, 2}, {5, 4}, {8, 4}, {64, 4}, {std::nullopt, 3}};
  for (const auto& [processors, workers] : cases) {
    SCOPED_TRACE(processors ? std::to_string(*processors) : "unknown");
    EXPECT_EQ(default_extract_workers(processors), workers);
  }
  EXPECT_EQ(ScanConfig{}.n_extract_workers, default_extract_workers(processor_count()));
}

// A scan pinned to one processor (taskset, a container's cpuset) ran a worker per processor of the
// whole machine.
TEST(ScanConfigTest, ProcessorCountIsTheProcessorsThisProcessMayRunOn) {
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(processor_count(), CPU_COUNT(&before));
  // The lowest permitted processor need not be number 0, for instance in a container. The search
  // ends because the mask just read contains at least one processor.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // Both values are taken while the process is pinned, since the default worker count is worked
  // out when the config is constructed. The mask is restored before they are checked, so that a
  // failed check does not leave later tests on one processor.
  const auto pinned = processor_count();
  const std::int64_t workers = ScanConfig{}.n_extract_workers;
  ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0);
  EXPECT_EQ(pinned, 1);
  EXPECT_EQ(workers, 1);
}

// A setting missing from the text keeps its default, so text that lacks some settings can still be
// read.
TEST(ScanConfigTest, EmptyObjectReadsAsTheDefaults) {
  EXPECT_EQ(ScanConfig::from_json("{}"), ScanConfig{});
  EXPECT_EQ(ScanConfig::from_json(" { } "), ScanConfig{});
}

TEST(ScanConfigTest, RoundTripKeepsEveryValueAndEscapesNonAscii) {
  ScanConfig config{
      .n_extract_workers = 1,
      .db_batch_timeout_secs = 0.25,
      .force_reextract = true,
      .enable_ocr = true,
      .vision_model_arch = "ViT-L-14",
      .thumbnail_dir = "/cat/thumbs",
      .excluded_paths = {"/cat/lumatrove.db", "/cat/lumatrove.db-wal",
                         "/cat/caf\xc3\xa9-\xf0\x9f\x98\x80"},
      .incremental = false,
      .event_monitor = event_monitor(),
  };
  const std::string text = config.to_json();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // The two bytes c3 a9 are U+00E9. The four bytes f0 9f 98 80 are U+1F600, which lies above
  // U+FFFF and so has to be written as the surrogate pair d83d, de00.
  EXPECT_NE(text.find(R"(caf\u00e9-\ud83d\ude00)"), std::string::npos) << text;
  // The loop variable must be unsigned: where char is signed, a byte of 0x80 or more would be
  // negative and pass the comparison.
  for (unsigned char c : text) EXPECT_LT(c, 0x80);

  const ScanConfig back = ScanConfig::from_json(text);
  EXPECT_EQ(back, config);
  EXPECT_EQ(back.excluded_paths, config.excluded_paths);
  EXPECT_EQ(back.thumbnail_dir, "/cat/thumbs");
  EXPECT_DOUBLE_EQ(back.db_batch_timeout_secs, 0.25);
  // The monitor set above is neither written nor read back. Equality ignores hooks, so the
  // comparison with the original config cannot show this and it needs its own check.
  EXPECT_FALSE(back.event_monitor);
  EXPECT_FALSE(back.discover_monitor);
}

// The repeated "/a" collapses in the set, the whole number 3 is accepted for a floating-point
// setting, and hash_q_size, not mentioned, keeps its default of 1000. The two monitor names are
// accepted and dropped whatever their value, whereas other unknown names are errors.
TEST(ScanConfigTest, MembersSetFieldsAndMonitorMembersAreDropped) {
  const ScanConfig c = ScanConfig::from_json(
      R"({"enable_vision": true, "excluded_paths": ["/a", "/a", "/b"], "thumbnail_dir": null,)"
      R"( "db_batch_timeout_secs": 3, "event_monitor": {"x": 1}, "discover_monitor": null})");
  EXPECT_TRUE(c.enable_vision);
  EXPECT_EQ(c.excluded_paths, (std::set<std::string>{"/a", "/b"}));
  EXPECT_FALSE(c.thumbnail_dir);
  EXPECT_DOUBLE_EQ(c.db_batch_timeout_secs, 3.0);
  EXPECT_EQ(c.hash_q_size, 1000);
  EXPECT_FALSE(c.event_monitor);
}

TEST(ScanConfigTest, UnknownMemberFailsNamingIt) {
  try {
    ScanConfig::from_json(R"({"n_hash_threads": 3, "hash_threads": 2})");
    FAIL() << "expected ValueError";
  } catch (const ValueError& e) {
    // The quotes in the search matter: without them the valid name n_hash_threads, which contains
    // hash_threads, would match as well.
    EXPECT_NE(std::string(e.what()).find("'hash_threads'"), std::string::npos) << e.what();
  }
}

// Types are not converted: true is no integer, 1 is no boolean, and "2" is no number. Null is
// refused for vision_model_arch and excluded_paths, although thumbnail_dir accepts it as absent.
// One wrong element fails the whole path list.
TEST(ScanConfigTest, MalformedInputAndWrongTypesFail) {
  for (const char* text : {"", "[]", "null", "{\"n_hash_threads\": 2", R"({"n_hash_threads": "2"})",
                           R"({"n_hash_threads": 2.5})", R"({"n_hash_threads": true})",
                           R"({"n_hash_threads": 18446744073709551615})", R"({"enable_ocr": 1})",
                           R"({"db_batch_timeout_secs": "2"})", R"({"vision_model_arch": null})",
                           R"({"thumbnail_dir": 5})", R"({"excluded_paths": "/a"})",
                           R"({"excluded_paths": ["/a", 1]})", R"({"excluded_paths": null})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(ScanConfig::from_json(text), ValueError);
  }
}

TEST(ScanConfigTest, EqualityIgnoresHooksButNoField) {
  const ScanConfig base{.n_extract_workers = 2};
  ScanConfig hooked = base;
  hooked.event_monitor = event_monitor();
  hooked.discover_monitor = discover_monitor();
  EXPECT_EQ(hooked, base);

  ScanConfig other = base;
  other.incremental = false;
  EXPECT_NE(other, base);
  // Resetting to the base before each change keeps the difference to a single field, so each
  // inequality is due to that field alone.
  other = base;
  other.excluded_paths.insert("/x");
  EXPECT_NE(other, base);
  other = base;
  other.thumbnail_dir = "";
  EXPECT_NE(other, base);  // an empty directory is not an absent one
}

// Streaming wraps the same text as to_json in "ScanConfig(...)", so a hook that is set leaves no
// trace in it.
TEST(ScanConfigTest, PrintedFormLeavesHooksOut) {
  ScanConfig config{.n_extract_workers = 3};
  config.discover_monitor = discover_monitor();
  std::ostringstream out;
  out << config;
  EXPECT_EQ(out.str(), std::string("ScanConfig(") + kDefaultJson + ")");
}

}  // namespace
}  // namespace lumatrove::models
