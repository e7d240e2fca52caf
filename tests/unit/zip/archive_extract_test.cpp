// Extracting a selection: conflicts before writing, replacing and merging,
// rollback on Stop, the stall watch, one transfer id at a time, and the
// upload staging folders with their clean-up at queue restore.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "api/actions/transfer.hpp"
#include "core/paths.hpp"
#include "archive_testing.hpp"
#include "test_support.hpp"
#include "transfer/saved_queue.hpp"
#include "zip_fixture.hpp"

namespace corvidel {
namespace {

using namespace testing;

// Drives the archive actions through archiveCall against one app: selected and whole extraction,
// listing, preview, and staging for uploads. This helper makes deflated entries, from which the
// fixture writes a small archive beside an empty destination. The tests then compare the answer's
// code and title with what really stands on disk. Where timing matters they use the
// archiveBeforeRead hook, which runs inside the extraction and so can stop it or hold it at a
// chosen read. The staging test goes on to the saved queue, whose loading decides which staging
// folders stay.
zipFixtureEntry fileEntry(std::string name, std::string data) {
  zipFixtureEntry e;
  e.name = std::move(name);
  e.data = std::move(data);
  e.method = 8;
  return e;
}

// root holds the archive and the destination, data is the app's own folder. The order of the
// members matters: a is built from data.path(), so data must come before it.
class ArchiveExtract : public ::testing::Test {
 protected:
  void SetUp() override {
    archive = root / "src.zip";
    // Every test starts from these three files and one folder with two files. "new a" and the "old
    // a" some tests put in its place are both 5 bytes long, so their content has to be read to
    // tell them apart.
    writeZip(archive, {fileEntry("a.txt", "new a"), fileEntry("b.txt", "new b"), fileEntry("c.txt", "new c"),
                       folderEntry("dir"), fileEntry("dir/x", "x from archive"), fileEntry("dir/y", "y")});
    into = root / "into";
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
  }
  tempFolder root, data;
  app a{data.path()};
  std::string archive, into;
};

TEST_F(ArchiveExtract, ExistingNamesAreAskedAboutBeforeWriting) {
  writeFile(into + "/a.txt", "old a");
  // Without overwrite, one existing name is asked about by name. Further down three of the four
  // chosen names exist, since dir does not yet, and the title gives their number instead.
  response r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"a.txt", "dir"}, into));
  ASSERT_EQ(codeOfAnswer(r), "DESTINATION_EXISTS");
  EXPECT_EQ(r.error->title, "An item named a.txt already exists");
  EXPECT_EQ(r.error->stage, "Extract from archive");
  writeFile(into + "/b.txt", "old b");
  writeFile(into + "/c.txt", "old c");
  const auto before = treeListing(into);
  r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"a.txt", "b.txt", "c.txt", "dir"}, into));
  EXPECT_EQ(r.error->title, "3 items already exist");
  EXPECT_EQ(treeListing(into), before) << "nothing was written";

  ASSERT_EQ(::mkdir((into + "/dir").c_str(), 0755), 0);
  writeFile(into + "/dir/keep", "kept");
  // The last argument turns overwrite on: a.txt is replaced and dir is merged into the folder
  // already there. The 3 files counted are a.txt, dir/x and dir/y.
  r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"a.txt", "dir"}, into, true));
  ASSERT_EQ(codeOfAnswer(r), "none");
  EXPECT_EQ(readFile(into + "/a.txt"), "new a");
  EXPECT_EQ(readFile(into + "/dir/x"), "x from archive");
  EXPECT_EQ(readFile(into + "/dir/keep"), "kept") << "a merged folder keeps its own items";
  EXPECT_EQ(r.archive->files, 3);
  EXPECT_EQ(r.archive->folders, 0) << "the merged folder was not created";
  // Temporary names start with .corvidel-, so a line containing it would mean that a replaced or
  // new file left its temporary behind.
  for (const auto& line : treeListing(into)) EXPECT_EQ(line.find(".corvidel-"), std::string::npos) << line;

  // A file never replaces a folder, and a folder never merges into a file.
  ASSERT_EQ(::unlink((into + "/b.txt").c_str()), 0);
  ASSERT_EQ(::mkdir((into + "/b.txt").c_str(), 0755), 0);
  // Overwrite permits replacing like with like. Here the archive has a file named b.txt and the
  // destination a folder of that name, so even with overwrite on it is refused.
  r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"b.txt"}, into, true));
  EXPECT_EQ(codeOfAnswer(r), "ARCHIVE_KIND_CONFLICT");
  EXPECT_EQ(r.error->title, "An item named b.txt exists and is of another kind");
}

TEST_F(ArchiveExtract, StopRemovesWhatItCreatedAndKeepsWhatWasThere) {
  ASSERT_EQ(::mkdir((into + "/dir").c_str(), 0755), 0);
  writeFile(into + "/dir/keep", "kept");
  writeFile(into + "/a.txt", "old a");
  int reads = 0;
  // The hook runs on the extraction's own path, so at the third read the transfer is registered
  // under t-stop and find() returns it. Stopping by count instead of by time makes the stop fall
  // at the same place in every run.
  a.archiveBeforeRead = [&](const context&) {
    // The third read: a.txt replaced, b.txt on its way.
    if (++reads == 3) a.transfers.running.find("t-stop")->stop();
  };
  response r = archiveCall(a, "archive-extract",
                           extraction(rootOf(archive), {"a.txt", "b.txt", "c.txt", "dir"}, into, true, "t-stop"));
  ASSERT_EQ(codeOfAnswer(r), "ARCHIVE_CANCELLED");
  EXPECT_EQ(r.error->title, "Stopped");
  EXPECT_TRUE(r.error->noRetry);
  // The listing shows a.txt with 5 bytes whether it is old or new, hence the separate look at its
  // content. b.txt is absent, and the merged dir has just the file it had before.
  EXPECT_EQ(treeListing(into), (std::vector<std::string>{"d dir/", "f a.txt 5", "f dir/keep 4"}));
  EXPECT_EQ(readFile(into + "/a.txt"), "new a") << "a replaced file stays replaced";
  // The id is released when the run ends, also after a stop.
  EXPECT_EQ(a.transfers.running.find("t-stop"), nullptr);
}

TEST_F(ArchiveExtract, AStalledReadAndASecondRunOfOneId) {
  // Short enough for the test to reach it quickly; the hook below holds a read for up to 20
  // seconds, a hundred times as long.
  a.transfers.limits.stall = std::chrono::milliseconds(200);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  a.archiveBeforeRead = [&](const context& ctx) {
    {
      std::lock_guard lock(mu);
      holding = true;
    }
    cv.notify_all();
    ctx.waitFor(std::chrono::seconds(20));  // a drive that stops answering
  };
  response second;
  // The second run has to start while the first surely owns the id t-1. It therefore waits until
  // the hook reports a read in progress; without that wait either of the two could come first and
  // be the one refused.
  std::thread other([&] {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return holding; });
    // Released before the call because the hook locks the same mutex: a second run that got as far
    // as a read would otherwise block on a lock its own thread holds.
    lock.unlock();
    // It asks for another entry than the first run, so the shared id alone makes it BUSY.
    second = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"b.txt"}, into, false, "t-1"));
  });
  response r = archiveCall(a, "archive-extract", extraction(rootOf(archive), {"a.txt"}, into, false, "t-1"));
  // Joined before second is read, as the other thread writes it.
  other.join();
  EXPECT_EQ(codeOfAnswer(second), "BUSY");
  EXPECT_EQ(second.error->title, "This operation is already running");
  ASSERT_EQ(codeOfAnswer(r), "ARCHIVE_STALLED");
  EXPECT_EQ(r.error->stage, "Extract from archive");
  EXPECT_TRUE(treeListing(into).empty());
}

// Python's zipfile gives its entries permission bits without a file type
// ("?rw-------"); they are plain files for every reader.
TEST_F(ArchiveExtract, EntriesWithoutAFileTypeAreFiles) {
  const std::string made = root / "py.zip";
  auto r = runProgram({"/usr/bin/python3", "-c",
                       "import sys, zipfile\n"
                       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
                       "    z.writestr('notes.txt', 'plain notes')\n"
                       "    z.writestr('docs/', '')\n"
                       "    z.writestr('docs/readme.txt', 'read me')\n",
                       made});
  ASSERT_EQ(r.status, 0) << r.err;

  response listed = archiveCall(a, "archive-list", archiveListing(rootOf(made)));
  ASSERT_EQ(codeOfAnswer(listed), "none");
  EXPECT_EQ(listed.archiveList->skippedCount, 0);
  for (const auto& e : listed.list->entries)
    EXPECT_EQ(e.kind, e.name == "docs" ? "folder" : "file") << e.name << " " << e.archiveIssue;

  request preview = archiveListing(rootOf(made) + " docs/");
  preview.name = "readme.txt";
  response shown = archiveCall(a, "archive-preview", preview);
  ASSERT_EQ(codeOfAnswer(shown), "none") << shown.error->next;
  EXPECT_EQ(shown.preview->text, "read me");

  // The whole archive goes into a new folder named after it, so py.zip ends up in py. The 2 files
  // counted leave out the entry docs/, which is a folder.
  response whole = archiveCall(a, "unzip-local", wholeExtraction(root.path(), "py.zip"));
  ASSERT_EQ(codeOfAnswer(whole), "none") << whole.error->next;
  EXPECT_EQ(whole.archive->files, 2);
  EXPECT_EQ(whole.archive->skippedCount, 0);
  EXPECT_EQ(readFile(root / "py/notes.txt"), "plain notes");
  EXPECT_EQ(readFile(root / "py/docs/readme.txt"), "read me");

  response some = archiveCall(a, "archive-extract", extraction(rootOf(made), {"notes.txt", "docs"}, into));
  ASSERT_EQ(codeOfAnswer(some), "none") << some.error->next;
  EXPECT_EQ(treeListing(into), (std::vector<std::string>{"d docs/", "f docs/readme.txt 7", "f notes.txt 11"}));
}

TEST_F(ArchiveExtract, StagingFoldersArePrivateAndRemovedOnlyWhenUnneeded) {
  // The destination is left empty: staging picks its own folder and returns it in the answer.
  request stage = extraction(rootOf(archive), {"a.txt", "dir"}, "");
  response r = archiveCall(a, "archive-stage", stage);
  ASSERT_EQ(codeOfAnswer(r), "none");
  const std::string stagingRoot = data / "archive-staging";
  EXPECT_EQ(folderOf(r.destination), stagingRoot);
  struct stat st {};
  ASSERT_EQ(::stat(r.destination.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(stagingRoot.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(r.archive->items.size(), 2u);
  EXPECT_EQ(r.archive->items[1].path, r.destination + "/dir");
  EXPECT_EQ(r.archive->items[1].kind, "folder");
  EXPECT_EQ(readFile(r.destination + "/dir/x"), "x from archive");

  const std::string name = baseName(r.destination);
  // Each path misses in one way: the right name in the wrong place, one character short, one too
  // long, upper case, and a detour through "..". The last one leads to the real folder and is
  // refused all the same, so the path is judged as written.
  for (std::string bad : {root / name, stagingRoot + "/" + name.substr(1), stagingRoot + "/" + name + "0",
                          stagingRoot + "/" + std::string(32, 'A'), stagingRoot + "/../archive-staging/" + name}) {
    SCOPED_TRACE(bad);
    request u;
    u.path = bad;
    response refused = archiveCall(a, "archive-unstage", u);
    EXPECT_EQ(codeOfAnswer(refused), "ARCHIVE_STAGING_INVALID");
  }
  request u;
  u.path = r.destination;
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "archive-unstage", u)), "none");
  EXPECT_NE(::access(r.destination.c_str(), F_OK), 0);
  EXPECT_EQ(codeOfAnswer(archiveCall(a, "archive-unstage", u)), "none") << "already gone";

  // At restore: Waiting and replaceable uploads keep their folders.
  auto stageOne = [&] { return archiveCall(a, "archive-stage", extraction(rootOf(archive), {"a.txt"}, "")).destination; };
  const std::string waiting = stageOne(), replaceable = stageOne(), done = stageOne(), orphan = stageOne();
  // Its name does not have the form of a staging folder, so the clean-up must leave it alone.
  ASSERT_EQ(::mkdir((stagingRoot + "/not-ours").c_str(), 0700), 0);
  auto job = [](std::int64_t id, std::string source, std::string status) {
    queuedJob j;
    j.id = id;
    j.profile.protocol = "sftp";
    j.profile.host = "files.example.com";
    j.profile.user = "ann";
    j.profile.port = 22;
    j.name = "a.txt";
    j.source = std::move(source) + "/a.txt";
    j.path = "/srv/in";
    j.direction = "upload";
    j.kind = "file";
    j.status = std::move(status);
    return j;
  };
  std::vector<queuedJob> jobs{job(1, waiting, "Waiting"), job(2, replaceable, "Failed"), job(3, done, "Complete")};
  // This error makes the Failed job replaceable: the user may still choose to overwrite, and that
  // would need the staged file.
  jobs[1].error = issue("Upload", "DESTINATION_EXISTS", "A file with this name already exists", "x");
  // Saved before load-queue runs, because the clean-up takes the jobs to keep folders for from
  // this file.
  ASSERT_EQ(saveQueueFile(data.path(), jobs), std::nullopt);
  request load;
  load.action = "load-queue";
  response loaded = queueRequest(a, context(), load);
  ASSERT_EQ(codeOfAnswer(loaded), "none");
  for (const auto& [path, kept] : std::vector<std::pair<std::string, bool>>{
           {waiting, true}, {replaceable, true}, {done, false}, {orphan, false}, {stagingRoot + "/not-ours", true}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(::access(path.c_str(), F_OK) == 0, kept);
  }
  // Without a saved queue every staging folder goes.
  ASSERT_EQ(::unlink((data / "queue.json").c_str()), 0);
  (void)queueRequest(a, context(), load);
  EXPECT_NE(::access(waiting.c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corvidel
