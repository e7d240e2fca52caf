// Folder watchers without a server: the exclude patterns, the scan, the
// checks of a start, and the cycle's rules (rest before upload, retries,
// pauses) over an upload that copies into a local folder. Cycles are run by
// the test on a clock it moves by hand.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/paths.hpp"
#include "sync/watch.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"
#include "watch_testing.hpp"

namespace corvidel {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::writeFile;

// Each row gives the user's patterns, a relative path, whether it is a folder, and the expected
// answer. Rows with no user patterns test the defaults.
TEST(WatchPatterns, MatchAsTheDialogSays) {
  struct c {
    std::vector<std::string> user;
    std::string rel;
    bool folder, excluded;
  };
  const std::vector<c> cases = {
      {{}, "notes.txt", false, false},
      {{}, "sub/.DS_Store", false, true},
      {{}, "a/b.swp", false, true},
      {{}, "draft~", false, true},
      {{}, ".corvidel-0123.part", false, true},
      {{}, "deep/.git", true, true},
      {{}, ".git", false, false},  // a folder pattern never excludes a file
      {{}, "x/node_modules", true, true},
      {{"/build/"}, "build", true, true},
      {{"/build/"}, "src/build", true, false},
      {{"build/"}, "src/build", true, true},
      {{"build/"}, "build", false, false},
      {{"docs/*.tmp"}, "docs/a.tmp", false, true},
      {{"docs/*.tmp"}, "docs/sub/a.tmp", false, false},
      {{"docs/*.tmp"}, "x/docs/a.tmp", false, false},
      {{"*.log"}, "a/b/c.log", false, true},
      {{"[ab]?.txt"}, "a1.txt", false, true},
      {{"[ab]?.txt"}, "c1.txt", false, false},
      {{"[!a-c]*"}, "d", false, true},
      {{"[!a-c]*"}, "b", false, false},
      {{"?.txt"}, "é.txt", false, true},
      {{"a*b"}, "a/b", false, false},
  };
  for (const c& k : cases) {
    auto patterns = watchExcludes(k.user);
    ASSERT_TRUE(patterns);
    EXPECT_EQ(watchExcluded(k.rel, k.folder, *patterns), k.excluded) << k.rel << " " << ::testing::PrintToString(k.user);
  }
}

TEST(WatchPatterns, UserListIsCheckedAndKeptOnce) {
  // The limit applies to the list as given, before repeats are dropped. These 64 copies pass and
  // add one pattern, while a 65th entry is refused although only two patterns differ.
  std::vector<std::string> many(64, "*.log");
  auto ok = watchExcludes(many);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), defaultWatchExcludes().size() + 1) << "a pattern given twice is kept once";
  many.push_back("*.tmp");
  auto tooMany = watchExcludes(many);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.failure().code, "WATCH_EXCLUDE");
  EXPECT_EQ(tooMany.failure().next, "Use at most 64 patterns.");

  // The blank entry is dropped, " build/ " is trimmed, and "*~" is already among the defaults, so
  // the list grows by just one.
  auto blanks = watchExcludes({"  ", " build/ ", "*~"});
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->back(), "build/");
  EXPECT_EQ(blanks->size(), defaultWatchExcludes().size() + 1);

  // A valid pattern comes first in each list, which shows that one bad entry refuses the whole
  // list instead of being skipped. The title names the entry at fault.
  for (const std::string& bad : std::vector<std::string>{"///", "[abc", "a\\b", "a\nb", "[z-a]", std::string(257, 'a')}) {
    auto r = watchExcludes({"*.log", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.failure().code, "WATCH_EXCLUDE");
    EXPECT_EQ(r.failure().title, "This exclude pattern cannot be used: " + bad);
  }
}

// Fills a folder with entries the scan must leave out, next to two plain files it must find. Links
// lead to another temporary folder, so following one would bring in a name from outside the root.
TEST(WatchScan, TracksRegularFilesOnlyAndNeverFollowsLinks) {
  testing::tempFolder root, outside;
  writeFile(outside / "secret", "outside");
  writeFile(root / "a.txt", "a");
  ASSERT_EQ(::mkdir((root / "sub").c_str(), 0755), 0);
  writeFile(root / "sub/b.txt", "b");
  ASSERT_EQ(::mkdir((root / ".git").c_str(), 0755), 0);
  writeFile(root / ".git/config", "x");
  ASSERT_EQ(::symlink((outside / "secret").c_str(), (root / "link").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (root / "linkdir").c_str()), 0);
  // Opening a pipe for reading blocks until a writer appears, so a scan that opened it could hang
  // here.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  writeFile(root / "\xff.txt", "not UTF-8");
  // The file inside has a plain name, but its relative path contains the bad byte, so nothing
  // below such a folder may be tracked.
  ASSERT_EQ(::mkdir((root / "no\xfe").c_str(), 0755), 0);
  writeFile(root / "no\xfe/c.txt", "below a name that is not UTF-8");

  watchScan s = scanWatchFolder(root.path(), defaultWatchExcludes(), watchFileLimit);
  ASSERT_FALSE(s.fault);
  std::vector<std::string> names;
  for (const auto& [rel, e] : s.files) names.push_back(rel);
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub/b.txt"}));
  struct stat st {};
  // Uses lstat to get the file's own inode and signature, the two values the scan must have kept
  // for it.
  ASSERT_EQ(::lstat((root / "a.txt").c_str(), &st), 0);
  EXPECT_EQ(s.files["a.txt"].info.ino, st.st_ino);
  EXPECT_EQ(s.files["a.txt"].sig, watchSigOf(st));

  // Two files qualify and the limit is 1, so the scan must report tooMany.
  watchScan limited = scanWatchFolder(root.path(), defaultWatchExcludes(), 1);
  EXPECT_TRUE(limited.tooMany);
  EXPECT_TRUE(scanWatchFolder(root / "missing", {}, 10).fault);
  EXPECT_TRUE(scanWatchFolder(root / "linkdir", {}, 10).fault) << "the root itself must not be a link";
}

// An upload that copies the private copy into a local "server" folder.
struct fakeServer {
  testing::tempFolder folder;
  std::vector<watchUpload> calls;
  std::vector<std::string> answers;  // codes to answer, first to last; then success
  std::mutex mu;
  // Notes the call before choosing an answer, so refused attempts count in `calls` too. Queued
  // codes are used up first; after that the file is copied, unless the target exists and overwrite
  // is off.
  std::optional<problem> upload(const watchUpload& up) {
    std::lock_guard lock(mu);
    calls.push_back(up);
    // The copy is private: 0600 in a 0700 folder of the data folder.
    struct stat st {};
    EXPECT_EQ(::lstat(up.source.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::lstat(folderOf(up.source).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    if (!answers.empty()) {
      std::string code = answers.front();
      answers.erase(answers.begin());
      return issue("Upload", code, "Title of " + code, "Next.");
    }
    // For the path "/" this gives two slashes in a row, which the file system reads as one.
    const std::string target = folder.path() + up.path + "/" + baseName(up.source);
    if (!up.overwrite && ::access(target.c_str(), F_OK) == 0)
      return issue("Upload", "DESTINATION_EXISTS", "A file with this name already exists", "Next.");
    writeFile(target, readFile(up.source));
    return std::nullopt;
  }
};

// Joins a real registry to a fake server and a manual clock. A test writes files, moves the clock
// and runs a cycle, then checks the uploads and events that came of it.
class watchCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    reg.interval = 24h;  // the test runs every cycle itself
    reg.now = clock;
    reg.services.dataFolder = data.path();
    // Only the empty connection id is connected; with any other id a start finds no server.
    reg.services.connected = [this](const std::string& id) -> std::optional<profile> {
      if (id == "") return server;
      return std::nullopt;
    };
    reg.services.upload = [this](const context&, const watchUpload& up) { return fake.upload(up); };
    reg.services.tryGate = [] { return std::function<void()>([] {}); };
  }
  watchRegistry::startRequest startOf(std::string local, std::string remote = "/") {
    return {std::move(local), std::move(remote), server, {}, ""};
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed start
  // gives a null pointer.
  std::shared_ptr<watcher> started(const std::string& local) {
    auto r = reg.start(startOf(local));
    EXPECT_TRUE(r) << (r ? "" : r.failure().code);
    return r ? reg.get(r->id) : nullptr;
  }
  // Events are kept newest first. They are turned round here so that tests can list them in the
  // order they happened, with back() as the latest.
  std::vector<std::string> codes(const std::shared_ptr<watcher>& w) {
    std::vector<std::string> out;
    auto info = w->info();
    for (auto it = info.events.rbegin(); it != info.events.rend(); ++it) out.push_back(it->code);
    return out;
  }
  // One cycle after the clock moved on by `d`.
  void cycleAfter(const std::shared_ptr<watcher>& w, std::chrono::milliseconds d) {
    clock->advance(d);
    w->cycle();
  }

  std::shared_ptr<testing::manualWatchClock> clock = std::make_shared<testing::manualWatchClock>();
  profile server = testing::sftpAccount("127.0.0.1");
  testing::tempFolder data, here;
  fakeServer fake;
  // Declared last so that it is destroyed first: its services call back into this fixture and use
  // `fake` and `server`.
  watchRegistry reg;
};

TEST_F(watchCycles, StartChecksInOrder) {
  writeFile(here / "file", "x");
  ASSERT_EQ(::symlink(here.path().c_str(), (data / "link").c_str()), 0);
  profile ftp = server;
  ftp.protocol = "ftp";
  profile other = testing::sftpAccount("127.0.0.2");
  struct c {
    watchRegistry::startRequest r;
    std::string code, title;
  };
  // Some rows break two rules to pin the order. "Bad Id" is not connected either, yet the form of
  // the id is reported; the ftp profile also differs from the connected one, yet the protocol is
  // reported.
  const std::vector<c> cases = {
      {{here.path(), "/", server, {}, "Bad Id"}, "INVALID_CONNECTION", ""},
      {{here.path(), "/", ftp, {}, ""}, "WATCH_SFTP_ONLY", ""},
      {{here.path(), "/", server, {}, "tab-2"}, "WATCH_NOT_CONNECTED", "Connect to the server first"},
      {{here.path(), "/", other, {}, ""}, "WATCH_NOT_CONNECTED", "This tab is connected to another server"},
      {{"", "/", server, {}, ""}, "WATCH_LOCAL_PATH", "Open the local folder first"},
      {{"relative/dir", "/", server, {}, ""}, "WATCH_LOCAL_PATH", "Open the local folder first"},
      {{here / "file", "/", server, {}, ""}, "WATCH_LOCAL_PATH", "The local folder is unavailable"},
      {{data / "link", "/", server, {}, ""}, "WATCH_LOCAL_PATH", "The local folder is unavailable"},
      {{here.path(), "", server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      {{here.path(), "up", server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      {{here.path(), "/a\nb", server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      // Paths as every other action checks them: never cleaned into another folder.
      {{here.path() + "/../" + baseName(here.path()), "/", server, {}, ""}, "WATCH_LOCAL_PATH", ""},
      {{here.path() + "/", "/", server, {}, ""}, "WATCH_LOCAL_PATH", ""},
      {{"/" + std::string(4096, 'l'), "/", server, {}, ""}, "WATCH_LOCAL_PATH", ""},
      {{here.path(), "/a/../b", server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      {{here.path(), "/a//b", server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      {{here.path(), "/" + std::string(100000, 'r'), server, {}, ""}, "WATCH_REMOTE_PATH", ""},
      {{here.path(), "/", server, {"[x"}, ""}, "WATCH_EXCLUDE", ""},
  };
  for (const c& k : cases) {
    auto r = reg.start(k.r);
    ASSERT_FALSE(r) << k.code;
    EXPECT_EQ(r.failure().code, k.code);
    // An empty title in a row means that only the code is checked.
    if (!k.title.empty()) {
      EXPECT_EQ(r.failure().title, k.title);
    }
  }
  // A refused start must leave no watcher behind, or it would use up one of the three places.
  EXPECT_TRUE(reg.list().empty());
}

TEST_F(watchCycles, ThreeWatchersAtMostAndOnePerPair) {
  auto first = reg.start(startOf(here.path(), "/a"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "w1");
  // A pair is the local folder together with the server folder. Either one may appear again with a
  // different partner, as the next two starts show.
  auto twice = reg.start(startOf(here.path(), "/a"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.failure().code, "WATCH_EXISTS");
  ASSERT_TRUE(reg.start(startOf(here.path(), "/b"))) << "the same folder to another server folder";
  ASSERT_TRUE(reg.start(startOf(data.path(), "/a")));
  auto fourth = reg.start(startOf(here.path(), "/c"));
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.failure().code, "WATCH_LIMIT");
  EXPECT_EQ(fourth.failure().title, "Corvidel already watches 3 folders");

  // Stopping w2 frees a place but not its number. The refused starts used no number either, so the
  // next watcher is w4.
  reg.stop(reg.get("w2"), "WATCH_STOPPED");
  auto next = reg.start(startOf(here.path(), "/c"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, "w4") << "numbers are never reused";
  std::vector<std::string> ids;
  for (const auto& i : reg.list()) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w1", "w3", "w4"}));
}

TEST_F(watchCycles, StartCountsFilesAndUploadsNothing) {
  // One and five files cover both the singular and the plural wording of the start message.
  for (int n : {1, 5}) {
    testing::tempFolder f;
    for (int i = 0; i < n; ++i) writeFile(f / ("f" + std::to_string(i)), "x");
    auto r = reg.start(startOf(f.path()));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->events.size(), 1u);
    const std::string count = n == 1 ? "1 file" : "5 files";
    EXPECT_EQ(r->events[0].text,
              "Watching " + f.path() + " – / on the server. " + count + " at the start; nothing was uploaded.");
    EXPECT_EQ(r->events[0].params["count"], n);
    EXPECT_EQ(r->files, n);
    auto w = reg.get(r->id);
    // Files present at the start are the baseline. Even 5 seconds later, well past the rest time,
    // they must not be sent.
    cycleAfter(w, 5s);
    // Stopped before the temporary folder goes away at the end of this round.
    reg.stop(w, "");
  }
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(watchCycles, AFileIsSentOnceItRestedAndTheHistoryNamesIt) {
  auto w = started(here.path());
  writeFile(here / "busy.txt", "1");
  // Each round scans one content and then writes a longer one, so the size differs every time and
  // the change shows even if the file times are equal.
  for (int i = 2; i < 5; ++i) {
    cycleAfter(w, 1500ms);
    writeFile(here / "busy.txt", std::string(i, 'x'));  // changed before the next scan
  }
  // This scan is the first to see "xxxx", so its rest begins here, not when it was written. The
  // later steps of 1 and 1500 ms make 1501 ms, and only then is it sent.
  cycleAfter(w, 1499ms);
  EXPECT_TRUE(fake.calls.empty()) << "a file that keeps changing waits";
  EXPECT_EQ(w->info().pending, 1);
  cycleAfter(w, 1ms);
  cycleAfter(w, 1500ms);
  ASSERT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(readFile(fake.folder / "busy.txt"), "xxxx");
  // The upload reads the private copy, but shownSource must name the user's own file.
  EXPECT_EQ(fake.calls[0].shownSource, here / "busy.txt");
  EXPECT_EQ(fake.calls[0].transferId, "watch-w1-1");
  EXPECT_FALSE(fake.calls[0].overwrite);
  EXPECT_EQ(codes(w).back(), "WATCH_UPLOADED");
  EXPECT_TRUE(testing::namesIn(data.path()).empty()) << "the private copy is gone";
}

TEST_F(watchCycles, WaitingIsToldOnceAndOtherFailuresWaitForAChange) {
  auto w = started(here.path());
  writeFile(here / "a.txt", "a");
  // Three answers that mean wait, then a lasting failure. The repeated BUSY adds no second event,
  // while UNREACHABLE is a new reason and is told again under the same code, hence two
  // WATCH_BUSY_RETRY entries.
  fake.answers = {"BUSY", "BUSY", "UNREACHABLE", "PERMISSION_DENIED"};
  // Without moving the clock, this cycle only notices the file and starts its rest.
  cycleAfter(w, 0ms);
  // Four of the five cycles use up the answers. The fifth would succeed if it tried, so the count
  // of 4 shows that it did not.
  for (int i = 0; i < 5; ++i) cycleAfter(w, 2000ms);
  EXPECT_EQ(fake.calls.size(), 4u) << "the failure is not tried again until the file changes";
  EXPECT_EQ(codes(w), (std::vector<std::string>{"WATCH_STARTED", "WATCH_BUSY_RETRY", "WATCH_BUSY_RETRY",
                                                "WATCH_FAILED"}));
  EXPECT_EQ(w->info().events[0].text, "Failed: Title of PERMISSION_DENIED");
  EXPECT_EQ(w->info().failed, 1);
  writeFile(here / "a.txt", "changed");
  cycleAfter(w, 0ms);
  cycleAfter(w, 1500ms);
  EXPECT_EQ(codes(w).back(), "WATCH_UPLOADED");
}

TEST_F(watchCycles, PauseStopsUploadsAndIsToldOnlyWhenItChanges) {
  auto w = started(here.path());
  w->setPaused(true);
  // The second call changes nothing, so the event list below holds a single WATCH_PAUSED.
  w->setPaused(true);
  writeFile(here / "a.txt", "a");
  cycleAfter(w, 0ms);
  cycleAfter(w, 2000ms);
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_EQ(w->info().state, "paused");
  // The file was written during the pause and is not touched again, so its upload shows that the
  // change was not lost.
  w->setPaused(false);
  cycleAfter(w, 0ms);
  cycleAfter(w, 2000ms);
  EXPECT_EQ(fake.calls.size(), 1u);
  EXPECT_EQ(codes(w), (std::vector<std::string>{"WATCH_STARTED", "WATCH_PAUSED", "WATCH_RESUMED", "WATCH_UPLOADED"}));
}

TEST_F(watchCycles, AReplacedFolderPausesTheWatcher) {
  testing::tempFolder parent;
  const std::string watched = parent / "w";
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  auto w = started(watched);
  // Renamed, not deleted, so the old folder keeps its inode and the new one must get another.
  // After a delete the number could be reused, and the swap might not be noticed.
  ASSERT_EQ(::rename(watched.c_str(), (parent / "old").c_str()), 0);
  ASSERT_EQ(::mkdir(watched.c_str(), 0755), 0);
  writeFile(watched + "/new.txt", "x");
  cycleAfter(w, 2000ms);
  // The pause is told first and its cause after it.
  EXPECT_EQ(codes(w), (std::vector<std::string>{"WATCH_STARTED", "WATCH_PAUSED", "WATCH_FOLDER_CHANGED"}));
  EXPECT_EQ(w->info().state, "paused");
  EXPECT_TRUE(fake.calls.empty());
}

TEST_F(watchCycles, StaleCopyFoldersGoAtStart) {
  testing::tempFolder outside;
  writeFile(outside / "keep", "k");
  ASSERT_EQ(::mkdir((data / "corvidel-watch-old1").c_str(), 0700), 0);
  writeFile(data / "corvidel-watch-old1/f", "stale");
  // The link's name begins like a stale copy folder, but it points elsewhere. The cleanup must
  // neither remove it nor empty the folder behind it.
  ASSERT_EQ(::symlink(outside.path().c_str(), (data / "corvidel-watch-link").c_str()), 0);
  writeFile(data / "settings.json", "{}");
  reg.cleanStaleCopies();
  EXPECT_EQ(testing::namesIn(data.path()), (std::vector<std::string>{"corvidel-watch-link", "settings.json"}));
  EXPECT_EQ(readFile(outside / "keep"), "k");
}

}  // namespace
}  // namespace corvidel
