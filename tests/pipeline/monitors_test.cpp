/*
 * Checks the counters that watch the scan's queues, the helpers that stages use to close queues
 * and send events, and the text naming the readers a scan waits for. The monitors are fed by hand
 * and read back through report() and summary_line(). The stage helpers run on real queues small
 * enough to fill at once, with a second thread where a blocked producer is needed.
 */
#include "lumatrove/pipeline/monitors.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "lumatrove/pipeline/scan_activity.h"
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
  // Drops are not part of produced: 1 dropped out of 3 + 1 attempts is 25%.
  EXPECT_EQ(r["drop_rate_pct"], 25.0);
  EXPECT_EQ(r["full_count"], 1);
  EXPECT_EQ(r["depth_max"], 7);
  EXPECT_EQ(r["produced_by_type"]["file_found"], 2);
  EXPECT_EQ(r["dropped_by_type"]["file_found"], 1);
  // Three produced less one delivered; the drop does not enter into it.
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
  // With nothing recorded the rate is 0.0, not the result of dividing by zero.
  EXPECT_EQ(r["drop_rate_pct"], 0.0);
}

TEST(DiscoverQueueMonitor, SamplesEveryFiveHundredthRecordAndRatioNullWithoutConsumer) {
  DiscoverQueueMonitor m;
  for (int i = 1; i <= 1000; ++i) m.record_produced(static_cast<std::size_t>(i), 0.5);
  const Row r = m.report();
  // Of 1000 records only the 500th and the 1000th leave a sample. The second entry's depth is 1000
  // because the loop passes i as the depth.
  EXPECT_EQ(r["depth_samples"].size(), 2u);
  EXPECT_EQ(r["depth_samples"][1][1], 1000);
  EXPECT_EQ(r["depth_max"], 1000);
  EXPECT_TRUE(r["rate_ratio"].is_null());
  // 1000 records at 0.5 ms of waiting each.
  EXPECT_EQ(r["producer_wait_total_ms"], 500.0);
  EXPECT_EQ(r["in_flight"], 1000);
  EXPECT_NE(m.summary_line().find("rate_ratio=null"), std::string::npos);
}

TEST(StageSupport, AStageThatThrowsStillClosesItsQueuesAndLetsAWaitingProducerGo) {
  RecordQueue<int> in(1);
  RecordQueue<int> out(0);
  ASSERT_TRUE(in.put(1));
  // The queue holds one record and is already full, so this put can only return once the queue is
  // closed. If the failing stage left it open, the join below would never end.
  std::thread producer([&] { EXPECT_FALSE(in.put(2)) << "no reader is left for this record"; });
  EXPECT_THROW(run_then_close(in, out, [] { throw std::runtime_error("catalog gone"); }),
               std::runtime_error);
  producer.join();
  EXPECT_TRUE(out.closed());
  // A closed, empty queue answers at once with no value, which is how the next stage learns that
  // it is done.
  EXPECT_FALSE(out.get().has_value());
}

TEST(StageSupport, EventsNeverWaitAndReportDrops) {
  EventQueue q(1);
  models::ScanConfig config;
  config.event_monitor = std::make_shared<EventQueueMonitor>();
  emit_event(q, models::ScanEvent::make(EventType::FILE_FOUND, 1, 1), config);
  // The queue's one place is taken, so this event is dropped and counted instead of holding up the
  // caller.
  emit_event(q, models::ScanEvent::make(EventType::FILE_FOUND, 1, 1), config);
  EXPECT_EQ(config.event_monitor->report()["dropped"], 1);
  EXPECT_EQ(q.size(), 1u);
}

TEST(ScanActivity, SaysHowManyOfEachReaderTheScanWaitsFor) {
  ScanActivity activity;
  EXPECT_EQ(activity.waiting_text(), "");
  for (int i = 0; i < 3; ++i) activity.reading_started("photo");
  activity.reading_started("pdf");
  // An empty reader name is shown as "file".
  activity.reading_started("");
  EXPECT_EQ(activity.waiting_text(),
            "waiting for 1 file reader, 1 PDF reader, 3 photo readers");
  activity.reading_ended("pdf");
  activity.reading_ended("");
  activity.reading_ended("photo");
  activity.reading_ended("video");  // never started: ignored
  // Three photo readers less one leaves two; kinds that are back at zero vanish from the text.
  EXPECT_EQ(activity.waiting_text(), "waiting for 2 photo readers");
}

}  // namespace
}  // namespace lumatrove::pipeline
