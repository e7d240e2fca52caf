// Watched folders through the engine's "watch-" actions against the private
// sshd behind a relay: changes across cycles (new, changed, renamed, deleted,
// a name the server already has, a new subfolder), a link swapped in before
// the copy, a file rewritten while it is copied, the file limit, concurrent
// starts of one pair, a stop while an upload hangs, and the one session a
// cycle's uploads share, replaced when the server ends it. The watchers run on
// a clock the test moves, so each cycle is exact.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>

#include "api/app.hpp"
#include "core/paths.hpp"
#include "relayed_engine.hpp"
#include "tree_testing.hpp"
#include "watch_testing.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;
using testing::readFile;

// Writes a file, making its folders first.
void writeFile(const std::string& path, std::string_view text) {
  ASSERT_FALSE(makeFolders(folderOf(path), 0755));
  testing::writeFile(path, text);
}

class watchUploads : public testing::relayedEngineTest {
 protected:
  void SetUp() override {
    relayedEngineTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    a.watchers.now = clock;
    a.watchers.interval = 24h;  // cycles run when the test says so, unless a test wants the loop
    request connect;
    connect.action = "connect";
    connect.profile = p;
    ASSERT_EQ(testing::codeOf(a.handle(context(), connect).error), "none");
  }
  void TearDown() override {
    for (const auto& w : a.watchers.list()) a.watchers.stop(a.watchers.get(w.id), "");
    relayedEngineTest::TearDown();
  }

  response act(const std::string& action, const std::string& id = "") {
    request r;
    r.action = action;
    r.id = id;
    return a.handle(context(), r);
  }
  response start(const std::string& local, const std::string& remote) {
    request r;
    r.action = "watch-start";
    r.localPath = local;
    r.remotePath = remote;
    r.profile = p;
    return a.handle(context(), r);
  }
  std::shared_ptr<watcher> started(const std::string& local, const std::string& remote) {
    response r = start(local, remote);
    EXPECT_FALSE(r.error) << r.error->code << " " << r.error->title;
    return r.error ? nullptr : a.watchers.get(r.watch.value().id);
  }
  void cycleAfter(const std::shared_ptr<watcher>& w, std::chrono::milliseconds d) {
    clock->advance(d);
    w->cycle();
  }
  // A change is picked up by one cycle and sent by the next, 1.5 s later.
  void sendChanges(const std::shared_ptr<watcher>& w) {
    cycleAfter(w, 2000ms);
    cycleAfter(w, 1500ms);
  }
  // The events' codes with their paths, oldest first, after the start.
  std::vector<std::string> eventsOf(const std::shared_ptr<watcher>& w) {
    std::vector<std::string> out;
    auto events = w->info().events;
    for (auto it = events.rbegin(); it != events.rend(); ++it)
      if (it->code != "WATCH_STARTED") out.push_back(it->code + (it->path.empty() ? "" : " " + it->path));
    return out;
  }
  std::vector<std::string> copyFolders() {
    std::vector<std::string> out;
    for (const auto& n : testing::namesIn(data.path()))
      if (n.rfind("corvidel-watch-", 0) == 0) out.push_back(n);
    return out;
  }

  std::shared_ptr<testing::manualWatchClock> clock = std::make_shared<testing::manualWatchClock>();
};

TEST_F(watchUploads, ChangesAcrossCyclesLeaveEverySurvivingFileOnTheServer) {
  for (auto [name, text] : {std::pair{"keep.txt", "k1"}, {"sub/old.txt", "o"}, {"gone.txt", "g"}}) {
    writeFile(here / name, text);
    writeFile(there / name, text);
  }
  writeFile(there / "taken.txt", "server's own");
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  cycleAfter(w, 2000ms);
  EXPECT_TRUE(eventsOf(w).empty()) << "files present at the start count as on the server";

  writeFile(here / "keep.txt", "k2");
  writeFile(here / "new.txt", "n");
  writeFile(here / "deep/er/file.txt", "d");
  ASSERT_EQ(::rename((here / "sub/old.txt").c_str(), (here / "sub/renamed.txt").c_str()), 0);
  ASSERT_EQ(::unlink((here / "gone.txt").c_str()), 0);
  writeFile(here / "taken.txt", "local");
  sendChanges(w);
  EXPECT_EQ(eventsOf(w), (std::vector<std::string>{"WATCH_DELETED_LOCALLY gone.txt", "WATCH_DELETED_LOCALLY sub/old.txt",
                                                   "WATCH_UPLOADED deep/er/file.txt", "WATCH_REPLACED keep.txt",
                                                   "WATCH_UPLOADED new.txt", "WATCH_UPLOADED sub/renamed.txt",
                                                   "WATCH_EXISTS_ON_SERVER taken.txt"}));

  // Back again under a deleted name: its server copy is replaced. A second
  // rename keeps the first name's copy.
  writeFile(here / "gone.txt", "g2");
  ASSERT_EQ(::rename((here / "new.txt").c_str(), (here / "new2.txt").c_str()), 0);
  sendChanges(w);
  const std::map<std::string, std::string> expected = {
      {"keep.txt", "k2"},         {"new.txt", "n"},         {"new2.txt", "n"},       {"deep/er/file.txt", "d"},
      {"sub/old.txt", "o"},       {"sub/renamed.txt", "o"}, {"gone.txt", "g2"},      {"taken.txt", "server's own"}};
  for (const auto& [name, text] : expected) EXPECT_EQ(readFile(there / name), text) << name;
  EXPECT_EQ(w->info().uploaded, 6);
  EXPECT_EQ(w->info().failed, 1);

  // The history names the watched files, never the private copies.
  auto history = a.history.entries(a.data);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 7u);
  std::set<std::string> sources;
  for (const auto& e : *history) sources.insert(e.source);
  EXPECT_TRUE(sources.count(here / "keep.txt"));
  EXPECT_TRUE(sources.count(here / "deep/er/file.txt"));
  for (const auto& s : sources) EXPECT_EQ(s.find("corvidel-watch-"), std::string::npos) << s;
  EXPECT_TRUE(copyFolders().empty());

  // Disconnecting the tab stops its watchers.
  request off;
  off.action = "disconnect";
  ASSERT_FALSE(a.handle(context(), off).error);
  EXPECT_EQ(json_fields::encodeValue(act("watch-status").watches), json::array());
}

TEST_F(watchUploads, ALinkSwappedInBeforeTheCopyReadsNothingOutside) {
  testing::tempFolder outside;
  writeFile(outside / "secret.txt", "outside data");
  writeFile(outside / "g.txt", "outside data");
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  struct swap {
    std::string rel, replaced, target, link;
  };
  const std::vector<swap> cases = {{"f.txt", "f.txt", outside / "secret.txt", "f.txt"},
                                   {"dir/g.txt", "dir", outside.path(), "dir"}};
  for (const swap& c : cases) {
    writeFile(here / c.rel, "inside");
    a.watchers.services.copyStep = [&](const std::string& rel, std::int64_t copied) {
      if (rel != c.rel || copied != -1) return;
      ASSERT_EQ(std::system(("rm -rf '" + (here / c.replaced) + "'").c_str()), 0);
      ASSERT_EQ(::symlink(c.target.c_str(), (here / c.replaced).c_str()), 0);
    };
    sendChanges(w);
    a.watchers.services.copyStep = nullptr;
    auto latest = w->info().events.at(0);
    EXPECT_EQ(latest.code, "WATCH_SKIPPED_SYMLINK") << c.rel;
    EXPECT_EQ(latest.path, c.rel);
    EXPECT_EQ(latest.params["link"], c.link);
  }
  EXPECT_TRUE(testing::namesIn(there.path()).empty()) << "nothing was sent";
  auto history = a.history.entries(a.data);
  ASSERT_TRUE(history);
  EXPECT_TRUE(history->empty());
}

TEST_F(watchUploads, AFileRewrittenDuringTheCopyIsNeverSentHalfWritten) {
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  const std::string first = testing::pattern(1 << 20, 1), second = testing::pattern(1 << 20, 2);
  writeFile(here / "big.bin", first);
  int rewrites = 0;
  a.watchers.services.copyStep = [&](const std::string&, std::int64_t copied) {
    if (copied < (1 << 19) || rewrites > 0) return;
    ++rewrites;
    writeFile(here / "big.bin", second);  // same size, half of the old one copied
  };
  sendChanges(w);
  EXPECT_EQ(rewrites, 1);
  EXPECT_TRUE(testing::namesIn(there.path()).empty()) << "the changed copy was not sent";
  EXPECT_EQ(w->info().pending, 1);
  EXPECT_TRUE(copyFolders().empty());
  sendChanges(w);
  EXPECT_EQ(readFile(there / "big.bin"), second);
  EXPECT_EQ(eventsOf(w), (std::vector<std::string>{"WATCH_UPLOADED big.bin"}));

  // Rewritten in place with its times put back, which the next scans could
  // never see: its change time tells, and the copy waits for the next cycle.
  writeFile(here / "big.bin", testing::pattern(1 << 20, 3));
  rewrites = 0;
  a.watchers.services.copyStep = [&](const std::string&, std::int64_t copied) {
    if (copied < (1 << 19) || rewrites > 0) return;
    ++rewrites;
    EXPECT_TRUE(testing::rewriteKeepingTimes(here / "big.bin"));
  };
  sendChanges(w);
  a.watchers.services.copyStep = nullptr;
  EXPECT_EQ(rewrites, 1);
  EXPECT_EQ(readFile(there / "big.bin"), second) << "the changed copy was not sent";
  EXPECT_EQ(w->info().pending, 1);
  sendChanges(w);
  EXPECT_EQ(readFile(there / "big.bin"), readFile(here / "big.bin"));
}

TEST_F(watchUploads, MoreThanTwentyThousandFilesRefuseTheStartOrPause) {
  for (int i = 0; i < 20000; ++i) writeFile(here / ("d" + std::to_string(i % 40) + "/f" + std::to_string(i)), "");
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->info().files, 20000);
  writeFile(here / "one-more", "");
  cycleAfter(w, 2000ms);
  EXPECT_EQ(eventsOf(w), (std::vector<std::string>{"WATCH_PAUSED", "WATCH_TOO_MANY_FILES"}));
  EXPECT_EQ(w->info().events.at(0).text, "The folder has more than 20000 files. Watching was paused.");
  EXPECT_EQ(w->info().state, "paused");

  response refused = start(here.path(), there / "elsewhere");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, "WATCH_TOO_MANY_FILES");
  EXPECT_EQ(refused.error->title, "The folder has more than 20000 files");
}

TEST_F(watchUploads, ConcurrentStartsOfOnePairGiveOneWatcher) {
  for (int i = 0; i < 3000; ++i) writeFile(here / ("f" + std::to_string(i)), "");
  constexpr int starts = 6;
  std::latch go(starts);
  std::vector<std::future<response>> answers;
  for (int i = 0; i < starts; ++i)
    answers.push_back(std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return start(here.path(), there.path());
    }));
  int ok = 0, exists = 0;
  for (auto& f : answers) {
    response r = f.get();
    if (!r.error) ++ok;
    else if (r.error->code == "WATCH_EXISTS") ++exists;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(exists, starts - 1);
  EXPECT_EQ(act("watch-status").watches.value().size(), 1u);
}

TEST_F(watchUploads, AStopWhileAnUploadHangsLeavesNoCopy) {
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  a.watchers.interval = 2s;  // the watcher's own loop runs the cycles
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  ASSERT_TRUE(clock->awaitEntered(0));
  writeFile(here / "big.bin", testing::pattern(8 << 20));
  ASSERT_TRUE(clock->tick(2000ms));
  EXPECT_EQ(w->info().pending, 1);
  relay->pauseAfter(1 << 20);
  clock->advance(2000ms);
  ASSERT_TRUE(testing::waitFor([&] { return relay->paused(); }));
  EXPECT_EQ(w->info().current, "big.bin");
  EXPECT_EQ(copyFolders().size(), 1u);

  response stopped = act("watch-stop", w->id);
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(json_fields::encodeValue(stopped.watches), json::array());
  // The answer comes once the task ended or after 5 s; a cancelled upload
  // may still clean up on the server, so the copy goes when the task ends.
  relay->resume();
  ASSERT_TRUE(testing::waitFor([&] { return w->finished(); }, 60s));
  EXPECT_TRUE(copyFolders().empty());
  EXPECT_FALSE(std::filesystem::exists(there / "big.bin"));
  EXPECT_EQ(act("watch-stop", w->id).error->code, "WATCH_NOT_FOUND");
  EXPECT_EQ(act("watch-rewind").error->code, "UNKNOWN_ACTION");
}

TEST_F(watchUploads, ACycleUploadsOnOneSessionAndReplacesALostOne) {
  testing::giveTree(there.path(), testing::sshdServer::keyUser);
  auto w = started(here.path(), there.path());
  ASSERT_TRUE(w);
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt"};
  auto writeAll = [&](const std::string& version) {
    for (const auto& n : names) writeFile(here / n, n + " " + version);
  };
  auto expectAll = [&](const std::string& version) {
    for (const auto& n : names) EXPECT_EQ(readFile(there / n), n + " " + version) << n;
  };

  writeAll("v1");
  int before = server->sftpStarts();
  sendChanges(w);
  EXPECT_EQ(server->sftpStarts() - before, 1) << "five uploads, one session";
  expectAll("v1");
  EXPECT_EQ(w->info().uploaded, 5);

  // The server ends the session while the cycle is between two files: the
  // third file and the rest go on a new one, all in this cycle.
  writeAll("v2");
  int killed = -1;
  a.watchers.services.copyStep = [&](const std::string& rel, std::int64_t copied) {
    if (rel == "c.txt" && copied == -1) killed = server->killSftpSessions();
  };
  before = server->sftpStarts();
  sendChanges(w);
  a.watchers.services.copyStep = nullptr;
  EXPECT_EQ(killed, 1);
  EXPECT_EQ(server->sftpStarts() - before, 2);
  expectAll("v2");
  EXPECT_EQ(w->info().uploaded, 10);

  // Lost in the middle of a file: that one waits for the next cycle, the
  // files after it go on a new session.
  writeAll("v3");
  writeFile(here / "a.txt", testing::pattern(4 << 20, 3));
  cycleAfter(w, 2000ms);
  relay->pauseAfter(1 << 20);
  std::thread cutter([&] {
    if (!testing::waitFor([&] { return relay->paused(); })) return;
    killed = server->killSftpSessions();
    relay->resume();
  });
  before = server->sftpStarts();
  cycleAfter(w, 1500ms);
  cutter.join();
  EXPECT_EQ(killed, 1);
  EXPECT_EQ(server->sftpStarts() - before, 3) << "the lost one, the removal of its temporary file, a new one";
  for (const auto& n : names) {
    if (n == "a.txt") continue;
    EXPECT_EQ(readFile(there / n), n + " v3") << n;
  }
  EXPECT_EQ(readFile(there / "a.txt"), "a.txt v2") << "the old copy stays until the new one is whole";
  EXPECT_EQ(w->info().pending, 1);
  cycleAfter(w, 2000ms);
  EXPECT_EQ(readFile(there / "a.txt"), testing::pattern(4 << 20, 3));
  EXPECT_EQ(w->info().pending, 0);
  EXPECT_TRUE(copyFolders().empty());
  auto history = a.history.entries(a.data);
  ASSERT_TRUE(history);
  EXPECT_EQ(history->size(), 16u) << "one line per upload run, the lost one included";
}

}  // namespace
}  // namespace corvidel
