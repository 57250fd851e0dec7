/*
 * Runs the discovery stage over real temporary folders and checks which files become records, in
 * what order, and what the result says about anything that could not be read. Most tests use one
 * helper that finishes the whole walk on the calling thread and drains the queue afterwards.
 * Refused files and folders are simulated by replacing the stage's status or listing function, so
 * the outcome does not depend on which user runs the tests. Stopping is tested with a bounded
 * queue and a second thread, where the order of signal, close and join matters. The last tests
 * check the name rules and the write guard without any walk.
 */
#include "lumatrove/pipeline/stages/discover.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "lumatrove/util/errors.h"
#include "tests/support/stage_harness.h"
#include "tests/support/temp_dir.h"

namespace lumatrove::pipeline {
namespace {

namespace fs = std::filesystem;
using testing::Drained;
using testing::StageHarness;
using testing::TempDir;

// Both halves are complete when a walk returns: the records have been taken off the queue and the
// result has had its last update.
struct Walk {
  Drained<models::FileRecord> out;
  DiscoveryResult result;
};

// Nothing reads the queue until run has returned, so the capacity of 0 has to mean unbounded; with
// a real bound, a tree with more files than places would block here. The 3 and 9 are the drive and
// scan ids that the first test looks for in its records.
Walk walk(const std::string& root, StageHarness& h, DiscoverSeams seams = {}) {
  RecordQueue<models::FileRecord> q(0);
  DiscoverStage stage(std::move(seams));
  Walk w;
  stage.run(root, 3, 9, q, h.ctx(), &w.result);
  w.out = testing::drain(q);
  // A caller's result object is filled in place and handed back by address. The refused-root test
  // covers the other case, a run that is given none.
  EXPECT_EQ(stage.discovery_result(), &w.result);
  return w;
}

// Sorting removes the folder listing order, which the file system is free to choose. The relative
// path is worked out from the text alone, so a link's own name stays in it instead of its
// target's.
std::vector<std::string> relative_paths(const Walk& w, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& r : w.out.records) out.push_back(fs::path(r.path).lexically_relative(root));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(DiscoverStage, RecordsRegularFilesAndLeavesOutJunk) {
  TempDir dir;
  dir.write("a/Photo.JPG", "jpeg");
  dir.write("a/b/notes.txt", "hello");
  dir.write("noext", "");
  // A dot file is an ordinary file under the default settings, so it belongs in the expected list.
  dir.write(".profile", "x");
  dir.write("Thumbs.db", "junk");
  dir.write("a/._Photo.JPG", "fork");
  dir.write("Icon\r", "icon");
  // The names store.db and old.txt are not junk in themselves; they drop out because the folders
  // above them are skipped whole.
  dir.write(".Spotlight-V100/store.db", "junk");
  dir.write("$RECYCLE.BIN/old.txt", "junk");
  StageHarness h;
  // The root is spelled with a detour, as a/.. below the temporary folder. The photo's expected
  // path has no such detour, so the stage must tidy the root before joining names to it.
  const Walk w = walk((dir.path() / "a" / "..").string(), h);
  EXPECT_TRUE(w.out.ended);
  EXPECT_EQ(relative_paths(w, dir.path()),
            (std::vector<std::string>{".profile", "a/Photo.JPG", "a/b/notes.txt", "noext"}));
  EXPECT_TRUE(w.result.complete);
  EXPECT_EQ(w.result.unreadable_count, 0);

  std::map<std::string, models::FileRecord> by_name;
  for (const auto& r : w.out.records) by_name[r.filename] = r;
  const auto& photo = by_name["Photo.JPG"];
  EXPECT_EQ(photo.path, (dir.path() / "a" / "Photo.JPG").string());
  EXPECT_EQ(photo.extension, ".jpg");
  EXPECT_EQ(photo.size_bytes, 4);
  EXPECT_EQ(photo.drive_id, 3);
  EXPECT_EQ(photo.scan_id, 9);
  struct ::stat st {};
  ASSERT_EQ(::lstat(photo.path.c_str(), &st), 0);
  EXPECT_EQ(photo.inode, static_cast<std::int64_t>(st.st_ino));
  // A double near 1.7e9 has steps of about 0.24 microseconds, so the nanoseconds do not survive
  // exactly. The comparison allows the few last-place units that the addition may differ by.
  EXPECT_DOUBLE_EQ(photo.mtime, st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);
  EXPECT_EQ(by_name["noext"].extension, "");
  EXPECT_EQ(by_name[".profile"].extension, "");
}

// The name sub sorts before z.txt, so a walk in plain name order would deliver inner.txt first.
// The records are read unsorted here because their order is the subject.
TEST(DiscoverStage, TopDownOrderFilesBeforeSubfolders) {
  TempDir dir;
  dir.write("z.txt", "1");
  dir.write("sub/inner.txt", "2");
  StageHarness h;
  const Walk w = walk(dir.path().string(), h);
  ASSERT_EQ(w.out.records.size(), 2u);
  EXPECT_EQ(w.out.records[0].filename, "z.txt");
  EXPECT_EQ(w.out.records[1].filename, "inner.txt");
}

TEST(DiscoverStage, HiddenFilesSkippedOnlyWhenAsked) {
  TempDir dir;
  dir.write(".env", "x");
  dir.write("shown.txt", "x");
  StageHarness h;
  h.config.skip_hidden_files = true;
  const Walk w = walk(dir.path().string(), h);
  EXPECT_EQ(relative_paths(w, dir.path()), (std::vector<std::string>{"shown.txt"}));
}

TEST(DiscoverStage, ExcludedPathsAndTheThumbnailFolderAreLeftOut) {
  TempDir dir;
  dir.write("real/catalog.db", "db");
  dir.write("real/catalog.db-wal", "wal");
  dir.write("real/keep.txt", "x");
  // The previews have ordinary image names at two depths, so they can be left out only by
  // recognising the folder above them.
  dir.write("real/thumbs/12.jpg", "preview");
  dir.write("real/thumbs/spec/12.png", "preview");
  const fs::path real = fs::canonical(dir.path() / "real");
  // The walk goes through a link, so only the fully resolved forms match.
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(real, link);
  StageHarness h;
  h.config.excluded_paths = {(real / "catalog.db").string(), (real / "catalog.db-wal").string()};
  h.config.thumbnail_dir = (link / "thumbs").string();
  const Walk w = walk(link.string(), h);
  // The base is the link and not the real folder: resolved paths serve the comparison, while the
  // record keeps the path by which the walk arrived.
  EXPECT_EQ(relative_paths(w, link), (std::vector<std::string>{"keep.txt"}));
}

// Opening a pipe for reading blocks until a writer appears, so a recorded pipe could stall
// whichever stage reads it. The link to the pipe has to be judged by its target for the same
// reason.
TEST(DiscoverStage, PipesSocketsAndLinksToThemAreNeverRecorded) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "pipe", dir.path() / "pipe-link");
  dir.write("real.txt", "x");
  fs::create_symlink(dir.path() / "real.txt", dir.path() / "file-link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  StageHarness h;
  const Walk w = walk(dir.path().string(), h);
  // A link to a file is recorded with the link's own status; a dangling one fails later, when read.
  EXPECT_EQ(relative_paths(w, dir.path()),
            (std::vector<std::string>{"dangling", "file-link", "real.txt"}));
  EXPECT_EQ(w.result.unreadable_count, 0);
}

TEST(DiscoverStage, LinkedFoldersAreEnteredOnlyWhenFollowingLinksAndNeverLoop) {
  TempDir dir;
  dir.write("sub/f.txt", "x");
  dir.write("other/g.txt", "y");
  // This link leads back to the root, so following it blindly would go through sub/up/sub/up
  // without end.
  fs::create_directory_symlink(dir.path(), dir.path() / "sub" / "up");
  fs::create_directory_symlink(dir.path() / "other", dir.path() / "sub" / "to-other");
  StageHarness h;
  EXPECT_EQ(relative_paths(walk(dir.path().string(), h), dir.path()),
            (std::vector<std::string>{"other/g.txt", "sub/f.txt"}));
  h.config.follow_symlinks = true;
  const Walk followed = walk(dir.path().string(), h);
  // Listing order decides whether g.txt appears as other/g.txt or as sub/to-other/g.txt, so the
  // paths are counted and not compared.
  const auto paths = relative_paths(followed, dir.path());
  // other/ is reached both directly and through the link; whichever comes second is not walked.
  EXPECT_EQ(paths.size(), 2u);
  EXPECT_TRUE(followed.out.ended);
}

TEST(DiscoverStage, UnreadableStatusIsCountedAndKeptButTheWalkStaysComplete) {
  TempDir dir;
  const std::string refused = dir.write("refused.txt", "x").string();
  const std::string privacy = dir.write("privacy.txt", "x").string();
  dir.write("fine.txt", "x");
  DiscoverSeams seams;
  // The replacement returns an errno value, or 0 for success. The two refusals are distinct:
  // EACCES sets permission_denied, while EPERM sets privacy_refused.
  seams.stat_entry = [&](const std::string& path, EntryStatus& st) {
    if (path == refused) return EACCES;
    if (path == privacy) return EPERM;
    return default_stat_entry(path, st);
  };
  StageHarness h;
  const Walk w = walk(dir.path().string(), h, seams);
  EXPECT_EQ(relative_paths(w, dir.path()), (std::vector<std::string>{"fine.txt"}));
  EXPECT_TRUE(w.result.complete);
  EXPECT_EQ(w.result.unreadable_count, 2);
  EXPECT_TRUE(w.result.permission_denied);
  EXPECT_TRUE(w.result.privacy_refused);
  auto unreadable = w.result.unreadable_paths;
  std::sort(unreadable.begin(), unreadable.end());
  EXPECT_EQ(unreadable, (std::vector<std::string>{privacy, refused}));
  ASSERT_TRUE(w.result.first_unreadable);
  // Either file may be listed first, so both texts are accepted; each is the path followed by the
  // system's wording for its error.
  EXPECT_TRUE(*w.result.first_unreadable == refused + ": Permission denied" ||
              *w.result.first_unreadable == privacy + ": Operation not permitted")
      << *w.result.first_unreadable;
}

TEST(DiscoveryResult, RecordOperations) {
  DiscoveryResult r;
  // A file that is gone counts as unreadable without being a permission matter, so the flag waits
  // for the EACCES that follows.
  r.record_unreadable("/a", ENOENT, "No such file or directory");
  EXPECT_FALSE(r.permission_denied);
  r.record_unreadable("/b", EACCES, "Permission denied");
  EXPECT_TRUE(r.permission_denied);
  EXPECT_FALSE(r.privacy_refused);
  EXPECT_EQ(*r.first_unreadable, "/a: No such file or directory");
  EXPECT_TRUE(r.complete);
  // Both calls make the result incomplete, yet together they leave the count at 1, and first_error
  // keeps the earlier message.
  r.record_root_missing("/root");
  r.record_traversal_error("later");
  EXPECT_FALSE(r.complete);
  EXPECT_EQ(r.traversal_error_count, 1);
  EXPECT_EQ(*r.first_error, "scan root no longer accessible: '/root'");
}

// A folder that cannot be listed may hide any number of files, so completeness is lost, unlike
// with a single file whose status is refused. It is counted as a traversal error and not as an
// unreadable file.
TEST(DiscoverStage, AFolderThatCannotBeListedMakesTheWalkIncomplete) {
  TempDir dir;
  dir.write("locked/secret.txt", "x");
  dir.write("open/f.txt", "x");
  const std::string locked = (dir.path() / "locked").string();
  DiscoverSeams seams;
  seams.list_dir = [&](const std::string& d, std::vector<DirEntry>& entries) {
    if (d == locked) return EACCES;
    return default_list_dir(d, entries);
  };
  StageHarness h;
  const Walk w = walk(dir.path().string(), h, seams);
  EXPECT_EQ(relative_paths(w, dir.path()), (std::vector<std::string>{"open/f.txt"}));
  EXPECT_FALSE(w.result.complete);
  EXPECT_EQ(w.result.traversal_error_count, 1);
  EXPECT_EQ(*w.result.first_error, "Permission denied: '" + locked + "'");
  EXPECT_EQ(w.result.unreadable_count, 0);
}

TEST(DiscoverStage, RootVanishingDuringTheWalk) {
  TempDir dir;
  const fs::path root = dir.path() / "drive";
  fs::create_directories(root / "a");
  DiscoverSeams seams;
  seams.list_dir = [&](const std::string& d, std::vector<DirEntry>& entries) {
    const int rc = default_list_dir(d, entries);
    // The removal comes after a successful listing of the empty folder, so no listing fails by
    // itself and the loss shows only when the root is looked at again. Removing it first would add
    // a listing error of its own.
    if (d == (root / "a").string()) fs::remove_all(root);
    return rc;
  };
  StageHarness h;
  const Walk w = walk(root.string(), h, seams);
  EXPECT_FALSE(w.result.complete);
  EXPECT_EQ(*w.result.first_error, "scan root no longer accessible: '" + root.string() + "'");
  EXPECT_TRUE(w.out.ended);
}

TEST(DiscoverStage, RefusesAMissingOrNonFolderRootButStillEndsItsOutput) {
  TempDir dir;
  const std::string file = dir.write("file.txt", "x").string();
  const std::string missing = (dir.path() / "missing").string();
  struct Case {
    std::string root, message;
  };
  const Case cases[] = {
      {missing, "root_path does not exist: '" + missing + "'"},
      {file, "root_path is not a directory: '" + file + "'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    StageHarness h;
    RecordQueue<models::FileRecord> q(0);
    DiscoverStage stage;
    try {
      stage.run(c.root, 1, 1, q, h.ctx());
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // The end marker must be there even after an exception, because a reader of the queue would
    // otherwise wait for more.
    EXPECT_TRUE(testing::drain(q).ended);
    ASSERT_NE(stage.discovery_result(), nullptr);
    // The exception alone reports the refusal; complete stays true, so it cannot tell a refused
    // root from a finished walk.
    EXPECT_TRUE(stage.discovery_result()->complete);
  }
}

TEST(DiscoverStage, StopWhileTheQueueIsFullEndsTheWalk) {
  TempDir dir;
  for (int i = 0; i < 5; ++i) dir.write("f" + std::to_string(i) + ".txt", "x");
  StageHarness h;
  RecordQueue<models::FileRecord> q(1);
  util::Signal second_file_read;
  int status_reads = 0;
  DiscoverSeams seams;
  seams.stat_entry = [&](const std::string& path, EntryStatus& status) {
    const int err = default_stat_entry(path, status);
    // The counter belongs to the walking thread; the signal is what carries the news across to the
    // test's thread.
    if (++status_reads == 2) second_file_read.set();
    return err;
  };
  DiscoverStage stage(seams);
  std::thread walker([&] { stage.run(dir.path().string(), 1, 1, q, h.ctx()); });
  // The second record cannot join the first in the full queue: the walk waits to put it.
  second_file_read.wait();
  // What the scan's stop does: the signal, then the queues closed.
  h.stop.set();
  // Closing has to precede the join, since a put waiting for room is woken by the close and not by
  // the stop signal alone.
  q.close();
  walker.join();  // a put that a close did not wake would leave this waiting for ever
  const auto out = testing::drain(q);
  // The first record was already queued and can still be drained after the close, the waiting
  // second one is dropped, and the end is seen although the queue was full.
  EXPECT_EQ(out.records.size(), 1u);
  EXPECT_TRUE(out.ended);
}

TEST(DiscoverStage, StopBeforeTheFirstRecordStillPutsTheEndMarker) {
  TempDir dir;
  dir.write("f.txt", "x");
  StageHarness h;
  h.stop.set();
  const Walk w = walk(dir.path().string(), h);
  EXPECT_TRUE(w.out.records.empty());
  EXPECT_TRUE(w.out.ended);
}

TEST(DiscoverJunk, Names) {
  EXPECT_TRUE(is_system_junk("Thumbs.db"));
  EXPECT_TRUE(is_system_junk(".DS_STORE"));
  EXPECT_TRUE(is_system_junk("._anything"));
  EXPECT_TRUE(is_system_junk("Icon\r"));
  // Most junk names match in any case, as .DS_STORE shows, but this one needs its capital letter
  // and its trailing carriage return.
  EXPECT_FALSE(is_system_junk("icon\r"));
  EXPECT_FALSE(is_system_junk("Icon"));
  // The second argument says that the name is a folder's. Files and folders have separate lists,
  // so Thumbs.db as a folder and .Trashes as a file are both kept.
  EXPECT_TRUE(is_system_junk("System Volume Information", true));
  EXPECT_FALSE(is_system_junk("Thumbs.db", true));
  EXPECT_FALSE(is_system_junk(".Trashes", false));
}

// Leading dots do not start an extension, so ..double has none, while .a.b has .b from its later
// dot. A trailing dot counts as an extension of just the dot.
TEST(DiscoverExtension, FromTheLastDotLowerCased) {
  const std::pair<const char*, const char*> cases[] = {
      {"Clip.TS", ".ts"}, {"a.tar.GZ", ".gz"}, {"noext", ""},  {".profile", ""},
      {"..double", ""},   {"a.", "."},         {".a.b", ".b"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(file_extension(name), ext) << name;
}

TEST(SourceWriteGuard, RefusesTheRootAndAnythingBelowIt) {
  TempDir dir;
  fs::create_directories(dir.path() / "root" / "sub");
  // The name root2 begins with the text of root, so a guard comparing bare string prefixes would
  // wrongly refuse it.
  fs::create_directories(dir.path() / "root2");
  fs::create_directory_symlink(dir.path() / "root" / "sub", dir.path() / "alias");
  const std::string root = (dir.path() / "root").string();
  EXPECT_THROW(assert_not_source_write(root, root), SourceWriteAttemptError);
  // The target does not exist yet, so the guard has to resolve the part of the path that does and
  // still recognise the rest as lying below the root.
  EXPECT_THROW(assert_not_source_write(root + "/sub/new.jpg", root), SourceWriteAttemptError);
  EXPECT_THROW(assert_not_source_write((dir.path() / "alias" / "x").string(), root),
               SourceWriteAttemptError);
  EXPECT_NO_THROW(assert_not_source_write((dir.path() / "root2" / "x").string(), root));
  EXPECT_NO_THROW(assert_not_source_write((dir.path() / "thumbs" / "1.jpg").string(), root));
}

}  // namespace
}  // namespace lumatrove::pipeline
