// Extraction in worker processes: a hang, a crash and a memory bomb each cost only their file;
// workers are replaced after their quota; a missing worker program degrades to in-process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lumatrove/system/constants.h"
#include "lumatrove/util/errors.h"
#include "lumatrove/extractors/generic.h"
#include "lumatrove/pipeline/extract_worker/protocol.h"
#include "lumatrove/pipeline/stages/extract.h"
#include "tests/support/catalog_fixture.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

using testing::CatalogFixture;
using testing::StageHarness;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC defines these macros when the address or thread sanitizer is on. Their shadow memory
// reserves far more address space than a worker's memory bound would allow.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One catalog serves all the runs of a test, so a test may change config and extract again. The
// ids gather over those runs, while events holds the latest run's alone.
class ExtractIsolationTest : public ::testing::Test {
 protected:
  ExtractIsolationTest() {
    // One second keeps the hanging file cheap. Two workers let later files finish while one hangs,
    // without which the check of the output order would prove little.
    config.extract_worker_timeout_secs = 1;
    config.worker_max_memory_mb = 96;
    config.n_extract_workers = 2;
  }

  models::HashedRecord record(const std::string& name) {
    testing::FileSpec spec;
    spec.path = "/vol/default/" + name;
    spec.blake3 = std::string(64, 'a');
    spec.sha256 = std::string(64, 'b');
    models::HashedRecord r;
    // The catalog row comes first because the record must carry its id: the status, metadata and
    // error rows are all found by that id later.
    r.file_id = cat.add_file(spec);
    r.path = spec.path;
    r.filename = name;
    r.size_bytes = spec.size_bytes;
    r.drive_id = cat.default_drive();
    r.scan_id = scan_id;
    r.mime_type = "image/jpeg";
    r.handler = Handler::kPhoto;
    // Both digests are filled in, since a file that lacks them is treated differently by the
    // stage.
    r.blake3 = *spec.blake3;
    r.sha256 = *spec.sha256;
    return r;
  }

  // Runs the stage over `names`, every photo going to the fake worker's "by_name" extractor.
  std::vector<models::ExtractedRecord> extract(
      const std::vector<std::string>& names, std::vector<ExtractorRoute> routes = {},
      std::filesystem::path worker = LUMATROVE_FAKE_EXTRACT_WORKER) {
    // An empty list stands for the usual single route. That route has no in-process extractor, so
    // a title can come only from the worker program.
    if (routes.empty()) {
      ExtractorRoute route;
      route.handler = Handler::kPhoto;
      route.name = "by_name";
      route.isolated = true;
      routes.push_back(std::move(route));
    }
    std::vector<models::HashedRecord> records;
    for (const auto& name : names) {
      records.push_back(record(name));
      ids[name] = records.back().file_id;
    }
    StageHarness h(&cat.conn());
    h.config = config;
    RecordQueue<models::HashedRecord> in(0);
    RecordQueue<models::ExtractedRecord> out(0);
    // The whole input is queued before the stage starts, because run occupies this thread until it
    // has finished; both queues are therefore unbounded.
    testing::feed(in, std::move(records));
    ExtractStage(std::move(routes), std::move(worker)).run(in, out, h.ctx());
    // This replaces the events of any earlier run, so a test must look at them before it extracts
    // again.
    events = h.take_events();
    auto drained = testing::drain(out);
    EXPECT_TRUE(drained.ended);
    return drained.records;
  }

  Row file(const std::string& name) {
    // The left join keeps the row of a file without metadata and gives it a null title, which is
    // what the failing files are compared with.
    return *cat.conn().query_one(
        "SELECT f.status, f.last_error_stage, f.last_error_message, m.title "
        "FROM files f LEFT JOIN file_metadata m ON m.file_id = f.id WHERE f.id = ?",
        {ids.at(name)});
  }
  std::vector<Row> errors(const std::string& name) {
    return cat.conn().query(
        "SELECT stage, error_type, error_message FROM file_errors WHERE file_id = ?",
        {ids.at(name)});
  }

  CatalogFixture cat;
  // The initialiser uses the catalog, so this member has to stay declared after it: members are
  // initialised in order of declaration.
  std::int64_t scan_id = cat.add_scan();
  models::ScanConfig config;
  std::map<std::string, std::int64_t> ids;
  std::vector<models::ScanEvent> events;
};

TEST_F(ExtractIsolationTest, HangCrashAndMemoryBombEachCostOnlyTheirFile) {
  // Each failing file is followed by a sound one, so a worker lost to a failure and not replaced
  // or worked around would show in the files behind it.
  const std::vector<std::string> names = {"ok-1.jpg", "hang.jpg", "ok-2.jpg", "crash.jpg",
                                          "ok-3.jpg"};
  const auto out = extract(names);

  // Every file passes on, in input order, and the sound ones are extracted in that order too.
  ASSERT_EQ(out.size(), names.size());
  std::vector<std::string> extracted_events;
  for (const auto& e : events) {
    if (e.event_type == models::EventType::FILE_EXTRACTED) extracted_events.push_back(*e.filename);
  }
  std::vector<std::string> sound;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(out[i].filename, names[i]);
    if (names[i].starts_with("ok")) {
      sound.push_back(names[i]);
      SCOPED_TRACE(names[i]);
      EXPECT_EQ(file(names[i])["status"], FileStatus::kExtracted);
      EXPECT_EQ(file(names[i])["title"], names[i]);
    }
  }
  // With two workers, ok-2.jpg can be ready about a second before hang.jpg reaches its limit. Its
  // result must be held back until then for the events to keep the input order, and the two
  // failing files send no such event.
  EXPECT_EQ(extracted_events, sound);

  // The expected text is built from the exception itself with the same path and the limit of 1
  // second, so a change of its wording does not break this test.
  const std::string timeout_message = ExtractionTimeout("/vol/default/hang.jpg", 1).what();
  EXPECT_EQ(file("hang.jpg"), (Row{{"status", "timeout"},
                                   {"last_error_stage", "extract"},
                                   {"last_error_message", timeout_message},
                                   {"title", nullptr}}));
  EXPECT_EQ(errors("hang.jpg"), (std::vector<Row>{{{"stage", "extract"},
                                                   {"error_type", "ExtractionTimeout"},
                                                   {"error_message", timeout_message}}}));

  const Row crash = file("crash.jpg");
  EXPECT_EQ(crash["status"], FileStatus::kError);
  const std::string crash_message = crash["last_error_message"].get<std::string>();
  EXPECT_NE(crash_message.find("'/vol/default/crash.jpg'"), std::string::npos) << crash_message;
  // Both the number and the name of the signal must reach the catalog. The status is error and not
  // timeout, although the worker gives no answer in either case.
  EXPECT_NE(crash_message.find("ended by signal 11 (SIGSEGV"), std::string::npos) << crash_message;
  ASSERT_EQ(errors("crash.jpg").size(), 1u);
  EXPECT_EQ(errors("crash.jpg")[0]["error_type"], "ExtractionError");

  // The bomb gets a time limit it cannot reach on a busy machine: only the memory bound ends it.
  if (kSanitized) return;  // the sanitizers' builds run their workers unbounded
  config.extract_worker_timeout_secs = 300;
  const auto after_bomb = extract({"bomb.jpg", "ok-4.jpg"});
  ASSERT_EQ(after_bomb.size(), 2u);
  EXPECT_EQ(file("bomb.jpg")["status"], FileStatus::kError);
  ASSERT_EQ(errors("bomb.jpg").size(), 1u);
  // The bomb ends with the same status as the crash, so the error type is what tells the two
  // apart.
  EXPECT_EQ(errors("bomb.jpg")[0]["error_type"], "MemoryError");
  EXPECT_EQ(file("ok-4.jpg")["status"], FileStatus::kExtracted);
}

TEST_F(ExtractIsolationTest, WorkerIsReplacedAfterItsTaskQuota) {
  // A single worker makes the assignment certain: with a quota of 2, the first process takes files
  // 1 and 2 and its replacement takes 3 and 4. Two workers could share the files in other ways.
  config.n_extract_workers = 1;
  config.worker_max_tasks_before_recycle = 2;
  extract({"pid-1.jpg", "pid-2.jpg", "pid-3.jpg", "pid-4.jpg"});
  // For these names the title is the id of the worker process that answered, so equal titles mean
  // the same process.
  const auto pid = [&](const char* name) { return file(name)["title"].get<std::string>(); };
  EXPECT_EQ(pid("pid-1.jpg"), pid("pid-2.jpg"));
  EXPECT_EQ(pid("pid-3.jpg"), pid("pid-4.jpg"));
  EXPECT_NE(pid("pid-1.jpg"), pid("pid-3.jpg"));
}

TEST_F(ExtractIsolationTest, StopEndsAHangingExtractionWithoutWaitingForTheTimeLimit) {
  config.extract_worker_timeout_secs = 0;  // no limit: only the stop can end the hang
  config.n_extract_workers = 1;
  testing::TempDir dir;
  const std::string fifo = (dir / "hang.jpg").string();
  // A pipe makes the worker and the test meet: opening one end blocks until the other end is
  // opened too.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  models::HashedRecord rec = record("hang.jpg");
  // The record leads to the pipe while the catalog row keeps its own path; the stage finds the row
  // by id, so the two may differ.
  rec.path = fifo;
  ids["hang.jpg"] = rec.file_id;
  // The row is copied before the run so that the whole of it can be compared after the stop.
  const Row before = file("hang.jpg");

  ExtractorRoute route;
  route.handler = Handler::kPhoto;
  route.name = "by_name";
  route.isolated = true;
  StageHarness h(&cat.conn());
  h.config = config;
  RecordQueue<models::HashedRecord> in(0);
  RecordQueue<models::ExtractedRecord> out(0);
  testing::feed(in, {rec});
  std::thread stage(
      [&] { ExtractStage({route}, LUMATROVE_FAKE_EXTRACT_WORKER).run(in, out, h.ctx()); });
  // Opening the reading end waits until the worker has begun its hang.
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  char byte = 0;
  // Receiving the byte proves that the extraction is under way, so the stop meets a running worker
  // and not a file still waiting in the queue.
  EXPECT_EQ(::read(fd, &byte, 1), 1);
  ::close(fd);
  // What a progress line standing still on this file says.
  EXPECT_EQ(h.activity.waiting_text(), "waiting for 1 by_name reader");
  h.stop.set();
  // The stage's thread uses the same catalog connection, so this thread makes no query before the
  // join.
  stage.join();
  EXPECT_EQ(h.activity.waiting_text(), "");

  const auto drained = testing::drain(out);
  EXPECT_TRUE(drained.ended);
  // A stopped file is not passed on, unlike one that failed. Its row stays as it was and it gets
  // no error entry, so nothing marks it as having been tried.
  EXPECT_TRUE(drained.records.empty());
  EXPECT_EQ(file("hang.jpg"), before);
  EXPECT_TRUE(errors("hang.jpg").empty());
}

// Answers the file's name as its title, in the scan's own process.
class InProcessTitle : public extractors::BaseExtractor {
 public:
  models::ExtractResult extract(const models::HashedRecord& rec,
                                const models::ScanConfig*) const override {
    // The prefix shows who did the work, as the worker's title for an ordinary file is the bare
    // file name.
    return extractors::extracted_result(rec, {.title = "in-process " + rec.filename});
  }
};

TEST_F(ExtractIsolationTest, MissingWorkerProgramExtractsInProcess) {
  ExtractorRoute route;
  route.handler = Handler::kPhoto;
  route.name = "by_name";
  route.isolated = true;
  // The route stays marked as isolated; this extractor is what it falls back on when the worker
  // program cannot be started.
  route.extractor = std::make_shared<InProcessTitle>();
  std::vector<ExtractorRoute> routes;
  routes.push_back(route);
  extract({"a.jpg", "b.jpg"}, std::move(routes), "/nonexistent/lumatrove-extract-worker");
  EXPECT_EQ(file("a.jpg")["title"], "in-process a.jpg");
  EXPECT_EQ(file("b.jpg")["title"], "in-process b.jpg");
}

TEST(ExtractWorkerProtocol, LinesRoundTripAndMalformedOnesAreRefused) {
  models::HashedRecord rec;
  // The path has a space and a letter outside ASCII, neither of which may break the line or come
  // back altered.
  rec.path = "/vol/Fotos/Küste 1.jpg";
  rec.filename = "Küste 1.jpg";
  rec.extension = ".jpg";
  rec.size_bytes = 1234;
  rec.mtime = 1700000000.5;
  rec.file_id = 42;
  rec.handler = "photo";
  rec.mime_type = "image/jpeg";
  rec.blake3 = "ab";
  rec.is_partial_hash = true;
  const std::string line = extract_worker::request_line("photo", rec);
  ASSERT_TRUE(line.ends_with("\n"));
  // A line is one message, so the newline at its end must be the only one; another inside would
  // split the request in two.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto request = extract_worker::parse_request(line);
  EXPECT_EQ(request.extractor, "photo");
  EXPECT_EQ(request.record.path, rec.path);
  // The half second has an exact binary form, so plain equality is a fair demand after the trip
  // through text.
  EXPECT_EQ(request.record.mtime, rec.mtime);
  EXPECT_EQ(request.record.file_id, 42);
  EXPECT_TRUE(request.record.is_partial_hash);

  extract_worker::Answer answer;
  answer.result = extractors::extracted_result(rec, {.title = "Küste", .iso = 200});
  const std::string answered = extract_worker::answer_line(answer);
  // The metadata travels as a mapping of its columns that have a value.
  EXPECT_NE(answered.find(R"("metadata":{"title":"Küste","iso":200})"), std::string::npos)
      << answered;
  const auto back = extract_worker::parse_answer(answered);
  ASSERT_TRUE(back.result);
  // An answer carries either a result or a failure, and the reader must leave the other one empty.
  EXPECT_FALSE(back.raised);
  EXPECT_EQ(back.result->metadata, answer.result->metadata);
  // Read in any order; a key that is no column, or a null, is nothing the catalog could keep.
  const std::string reordered =
      answered.substr(0, answered.find(R"("metadata":)")) +
      R"("metadata":{"iso":200,"text_truncated":true,"camera_make":null,"title":"Küste"}}})";
  // The cut drops everything from the metadata key onwards, and the three closing braces end the
  // metadata, the result and the answer. The unknown key and the null then vanish, leaving the
  // same two values as before.
  EXPECT_EQ(extract_worker::parse_answer(reordered).result->metadata, answer.result->metadata);
  EXPECT_TRUE(back.result->success);

  extract_worker::Answer failure;
  failure.raised = FailureInfo{"MemoryError", "std::bad_alloc", false};
  const auto raised = extract_worker::parse_answer(extract_worker::answer_line(failure));
  ASSERT_TRUE(raised.raised);
  EXPECT_EQ(raised.raised->kind, "MemoryError");

  // The cases go from no text at all, through text that is not JSON and JSON of the wrong type, to
  // an object with neither outcome and a result without its fields.
  for (const char* bad : {"", "not json\n", "[1]\n", "{}\n", "{\"result\": {}}\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(extract_worker::parse_answer(bad), ValueError);
  }
  EXPECT_THROW(extract_worker::parse_request("{\"extractor\": \"photo\"}\n"), ValueError);
}

TEST(ExtractWorkerProtocol, NumbersOutOfRangeOrNotWholeAreRefusedNotConverted) {
  models::HashedRecord rec;
  rec.size_bytes = 1234;
  rec.file_id = 42;
  const std::string request = extract_worker::request_line("photo", rec);
  extract_worker::Answer answer;
  answer.result = extractors::extracted_result(rec, {.iso = 200});
  const std::string answered = extract_worker::answer_line(answer);
  // The line is taken by value, so every case starts from the unaltered text. The expectation
  // names the missing piece, which matters because replacing at npos would throw an exception that
  // does not.
  const auto with = [](std::string line, const std::string& from, const std::string& to) {
    const std::size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  // The first two are whole but far outside 64 bits, and 2.5 is not whole. The last is 2^64 - 1,
  // which a plain cast to a signed 64-bit integer would turn into -1.
  for (const char* number : {"1e300", "-1e300", "2.5", "18446744073709551615"}) {
    SCOPED_TRACE(number);
    EXPECT_THROW(extract_worker::parse_request(
                     with(request, "\"size_bytes\":1234", std::string("\"size_bytes\":") + number)),
                 ValueError);
    EXPECT_THROW(extract_worker::parse_answer(
                     with(answered, "\"file_id\":42", std::string("\"file_id\":") + number)),
                 ValueError);
    EXPECT_THROW(extract_worker::parse_answer(
                     with(answered, "\"iso\":200", std::string("\"iso\":") + number)),
                 ValueError);
  }
  EXPECT_THROW(extract_worker::parse_answer(with(answered, "\"iso\":200", "\"iso\":\"200\"")),
               ValueError);
  // The largest signed value must still pass. A double cannot hold it and would round it up to
  // 2^63, so reading every number as floating point would fail here.
  EXPECT_EQ(extract_worker::parse_request(
                with(request, "\"size_bytes\":1234", "\"size_bytes\":9223372036854775807"))
                .record.size_bytes,
            INT64_MAX);
}

}  // namespace
}  // namespace lumatrove::pipeline
