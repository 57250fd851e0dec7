#include "lumatrove/pipeline/monitors.h"

#include <gtest/gtest.h>

#include "lumatrove/pipeline/stage_support.h"

namespace lumatrove::pipeline {
namespace {

using models::EventType;

TEST(EventQueueMonitor, DropRateAndPerKindCounts) {
  EventQueueMonitor m;
  m.record_produced(EventType::FILE_FOUND);
  m.record_produced(EventType::FILE_FOUND);
  m.record_produced(EventType::DUPLICATE_FOUND);
  m.record_dropped(EventType::FILE_FOUND);
  m.record_delivered(EventType::FILE_FOUND);
  m.sample_depth(7);
  m.sample_depth(3);
  const Row r = m.report();
  EXPECT_EQ(r["drop_rate_pct"], 25.0);
  EXPECT_EQ(r["full_count"], 1);
  EXPECT_EQ(r["depth_max"], 7);
  EXPECT_EQ(r["produced_by_type"]["file_found"], 2);
  EXPECT_EQ(r["dropped_by_type"]["file_found"], 1);
  EXPECT_EQ(r["produced_minus_delivered"], 2);
  EXPECT_EQ(m.summary_line(),
            "event_q: produced=3 dropped=1 delivered=1 depth_max=7 drop_rate=25.0%");
  m.reset();
  EXPECT_EQ(m.report()["produced"], 0);
}

TEST(EventQueueMonitor, DisabledRecordsNothing) {
  EventQueueMonitor m(false);
  m.record_produced(EventType::FILE_FOUND);
  m.record_dropped(EventType::FILE_FOUND);
  const Row r = m.report();
  EXPECT_EQ(r["enabled"], false);
  EXPECT_EQ(r["produced"], 0);
  EXPECT_EQ(r["dropped"], 0);
  EXPECT_EQ(r["drop_rate_pct"], 0.0);
}

TEST(DiscoverQueueMonitor, SamplesEveryFiveHundredthRecordAndRatioNullWithoutConsumer) {
  DiscoverQueueMonitor m;
  for (int i = 1; i <= 1000; ++i) m.record_produced(static_cast<std::size_t>(i), 0.5);
  const Row r = m.report();
  EXPECT_EQ(r["depth_samples"].size(), 2u);
  EXPECT_EQ(r["depth_samples"][1][1], 1000);
  EXPECT_EQ(r["depth_max"], 1000);
  EXPECT_TRUE(r["rate_ratio"].is_null());
  EXPECT_EQ(r["producer_wait_total_ms"], 500.0);
  EXPECT_EQ(r["in_flight"], 1000);
  EXPECT_NE(m.summary_line().find("rate_ratio=null"), std::string::npos);
}

TEST(StageSupport, EndMarkerGivesUpOnStopWhenQueueStaysFull) {
  RecordQueue<int> q(1);
  ASSERT_TRUE(put_record(q, 1, util::Signal{}));
  util::Signal stop;
  stop.set();
  EXPECT_FALSE(put_end_marker(q, stop));
  EXPECT_FALSE(put_record(q, 2, stop));
  EXPECT_EQ(q.size(), 1u);
}

TEST(StageSupport, EventsNeverWaitAndReportDrops) {
  EventQueue q(1);
  models::ScanConfig config;
  config.event_monitor = std::make_shared<EventQueueMonitor>();
  emit_event(q, models::ScanEvent::make(EventType::FILE_FOUND, 1, 1), config);
  emit_event(q, models::ScanEvent::make(EventType::FILE_FOUND, 1, 1), config);
  EXPECT_EQ(config.event_monitor->report()["dropped"], 1);
  EXPECT_EQ(q.size(), 1u);
}

}  // namespace
}  // namespace lumatrove::pipeline
