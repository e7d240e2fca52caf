// Update plans applied through the engine's `execute-plan` action against
// one private sshd whose sftp subsystem is the test wrapper (so a case can
// end the session at any request, or make the server misbehave) behind a
// relay: plans that run through, stale items, a destination edited before
// the publish, a published file of the wrong size, a cut at every step of
// a replacement, a stop, a backup that stays, a folder that is not empty,
// and a local folder swapped for a link during a download plan.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <map>

#include "compare/plan_run.hpp"
#include "transfer/history.hpp"
#include "missing_peer.hpp"
#include "relayed_engine.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::readFile;
using testing::writeFile;

planSnapshot snapshotOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  planSnapshot s;
  s.kind = S_ISDIR(st.st_mode) ? "folder" : "file";
  if (s.kind == "file") {
    s.size = st.st_size;
    s.sizeKnown = true;
  }
  s.modified = st.st_mtim.tv_sec;
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// The hidden backup a message names, or "".
std::string backupNamed(const std::string& text) {
  const std::string head = ".corvidel-", tail = ".orig";
  const std::size_t digits = 48;
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    const std::size_t hex = at + head.size();
    if (text.size() < hex + digits + tail.size()) break;
    bool allHex = true;
    for (std::size_t i = hex; i < hex + digits; ++i) {
      const char c = text[i];
      allHex = allHex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    }
    if (allHex && text.compare(hex + digits, tail.size(), tail) == 0) return text.substr(at, head.size() + digits + tail.size());
  }
  return "";
}

class planRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::sshdServer::available()) return;
    control = new testing::tempFolder();
    ::chmod(control->path().c_str(), 0755);
    writeFile(words(), "", 0644);
    testing::sshdOptions o;
    o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " + words();
    server = new testing::sshdServer(o);
    relay = new testing::tcpRelay(server->port());
  }
  static void TearDownTestSuite() {
    delete relay;
    delete server;
    delete control;
    relay = nullptr;
    server = nullptr;
    control = nullptr;
  }
  static std::string words() { return *control / "words"; }

  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    relay->resume();
    a.ssh.share = false;  // every plan its own session, so each reads the wrapper's words
    p = testing::relayedProfile(a, *server, *relay);
    serverSays("");
  }
  void TearDown() override {
    if (relay) relay->resume();
    if (control) serverSays("");
  }

  // What the wrapper does in the next session.
  void serverSays(const std::string& text) { writeFile(words(), text, 0644); }

  // Hands what the test wrote on the server side to the server's account.
  void serverOwns() { testing::giveTree(there.path(), testing::sshdServer::keyUser); }

  planItem create(const std::string& name, const std::string& sourcePath) {
    planItem i;
    i.name = name;
    i.action = snapshotOf(sourcePath).kind == "folder" ? "create-folder" : "create-file";
    i.source = snapshotOf(sourcePath);
    return i;
  }
  planItem replace(const std::string& name, const std::string& sourcePath, const std::string& targetPath) {
    planItem i{name, "replace", snapshotOf(sourcePath), snapshotOf(targetPath)};
    return i;
  }

  request planRequest(const std::string& direction, std::vector<planItem> items, const std::string& id = "plan-1") {
    request r;
    r.action = "execute-plan";
    r.planId = id;
    r.profile = p;
    r.plan = updatePlan{direction, here.path(), there.path(), std::move(items)};
    for (const planItem& i : r.plan->items) {
      if (i.action == "replace") r.confirmedReplace.push_back(i.name);
      if (i.action == "delete") r.confirmedDelete.push_back(i.name);
    }
    return r;
  }
  response apply(const request& r) { return a.handle(context(), r); }

  std::vector<std::string> states(const response& r) {
    std::vector<std::string> out;
    if (r.planResult)
      for (const auto& i : r.planResult->items) out.push_back(i.name + ":" + i.state);
    return out;
  }

  inline static testing::tempFolder* control = nullptr;
  inline static testing::sshdServer* server = nullptr;
  inline static testing::tcpRelay* relay = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_F(planRun, appliesEveryItemBothWaysKeepingModesAndLeavingNoBackup) {
  ASSERT_EQ(::mkdir((here / "docs").c_str(), 0755), 0);
  writeFile(here / "docs/new.txt", "new file");
  writeFile(here / "page.html", "the new page, longer");
  writeFile(there / "page.html", "old page", 0640);
  serverOwns();
  response up = apply(planRequest("upload", {create("docs", here / "docs"), create("docs/new.txt", here / "docs/new.txt"),
                                             replace("page.html", here / "page.html", there / "page.html")}));
  ASSERT_EQ(codeOf(up.error), "none") << up.error->next;
  EXPECT_EQ(states(up), (std::vector<std::string>{"docs:done", "docs/new.txt:done", "page.html:done"}));
  EXPECT_EQ(readFile(there / "docs/new.txt"), "new file");
  EXPECT_EQ(readFile(there / "page.html"), "the new page, longer");
  EXPECT_EQ(modeOf(there / "page.html"), 0640u);
  EXPECT_EQ(testing::leftoversIn(there.path()), 0u);
  ASSERT_TRUE(up.progress);
  EXPECT_EQ(up.progress->bytes, up.progress->total.value_or(-1));

  // Back the other way: the server's edit replaces the local file, mode kept.
  writeFile(there / "page.html", "edited on the server");
  ::chmod((here / "page.html").c_str(), 0600);
  serverOwns();
  response down = apply(planRequest("download", {replace("page.html", there / "page.html", here / "page.html")}, "plan-2"));
  ASSERT_EQ(codeOf(down.error), "none") << down.error->next;
  EXPECT_EQ(states(down), (std::vector<std::string>{"page.html:done"}));
  EXPECT_EQ(readFile(here / "page.html"), "edited on the server");
  EXPECT_EQ(modeOf(here / "page.html"), 0600u);
  EXPECT_EQ(testing::leftoversIn(here.path()), 0u);
}

// The folders a plan copies into lose the upload leftovers old enough to be
// a crash's, and nothing else: a young one stays.
TEST_F(planRun, sweepsOldUploadLeftoversFromTheFoldersItCopiesInto) {
  ASSERT_EQ(::mkdir((here / "docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "docs").c_str(), 0755), 0);
  writeFile(here / "top.txt", "top");
  writeFile(here / "docs/new.txt", "new file");
  writeFile(there / "docs/page.html", "old page");
  writeFile(here / "docs/page.html", "the new page");
  const std::string old = ".corvidel-" + std::string(48, '1') + ".part";
  const std::string young = ".corvidel-" + std::string(48, '2') + ".part";
  for (const std::string& name : {old, "docs/" + old, "docs/" + young}) writeFile(there / name, "left");
  serverOwns();
  const timespec longAgo[2] = {{std::time(nullptr) - 90 * 60, 0}, {std::time(nullptr) - 90 * 60, 0}};
  for (const std::string& name : {old, "docs/" + old})
    ASSERT_EQ(::utimensat(AT_FDCWD, (there / name).c_str(), longAgo, 0), 0);

  response up = apply(planRequest("upload", {create("docs/new.txt", here / "docs/new.txt"),
                                             replace("docs/page.html", here / "docs/page.html", there / "docs/page.html"),
                                             create("top.txt", here / "top.txt")}));
  ASSERT_EQ(codeOf(up.error), "none") << up.error->next;
  EXPECT_EQ(testing::namesIn(there.path()), (std::vector<std::string>{"docs", "top.txt"}));
  EXPECT_EQ(testing::namesIn(there / "docs"), (std::vector<std::string>{young, "new.txt", "page.html"}));
}

TEST_F(planRun, verifiesEachCopyBySHA256WhenAskedAndRecordsTheRunInTheHistory) {
  writeFile(here / "a.txt", "honest bytes");
  request honest = planRequest("upload", {create("a.txt", here / "a.txt")});
  honest.verify = true;
  response ok = apply(honest);
  ASSERT_EQ(codeOf(ok.error), "none") << ok.error->next;
  EXPECT_EQ(states(ok), (std::vector<std::string>{"a.txt:done"}));
  EXPECT_FALSE(ok.planResult->items[0].error) << ok.planResult->items[0].error->code;

  // A server that stores other bytes of the same size: only the digests
  // tell, and the new file stays for the user to check.
  writeFile(here / "b.txt", "bent bytes");
  serverSays("flip-written\n");
  request bent = planRequest("upload", {create("b.txt", here / "b.txt")}, "plan-2");
  bent.verify = true;
  response r = apply(bent);
  ASSERT_EQ(codeOf(r.error), "none") << r.error->next;
  EXPECT_EQ(states(r), (std::vector<std::string>{"b.txt:failed"}));
  ASSERT_TRUE(r.planResult->items[0].error);
  EXPECT_EQ(r.planResult->items[0].error->code, "VERIFY_MISMATCH");
  EXPECT_EQ(r.planResult->items[0].error->next,
            "SHA-256 differs for: b.txt. The new file was kept. Check it before using it, then compare the folders "
            "again.");
  EXPECT_EQ(readFile(there / "b.txt"), "cent bytes");

  // Each run is one line of the history, newest first, with the plan's roots.
  auto lines = a.history.entries(a.data);
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  const historyEntry& last = (*lines)[0];
  EXPECT_EQ(last.kind, "plan");
  EXPECT_EQ(last.direction, "upload");
  EXPECT_EQ(last.source, here.path());
  EXPECT_EQ(last.destination, there.path());
  EXPECT_EQ(last.result, "failed");
  EXPECT_EQ(last.errorCode, "VERIFY_MISMATCH");
  EXPECT_EQ((*lines)[1].result, "completed");
}

TEST_F(planRun, changesNothingWhenAnySourceChangedSinceTheScan) {
  std::vector<planItem> items;
  for (int i = 0; i < 14; ++i) {
    std::string name = "f" + std::to_string(10 + i);
    writeFile(here / name, "v1");
    items.push_back(create(name, here / name));
  }
  for (int i = 0; i < 12; ++i) writeFile(here / ("f" + std::to_string(10 + i)), "edited");
  response r = apply(planRequest("upload", items));
  ASSERT_EQ(codeOf(r.error), "PLAN_STALE");
  EXPECT_EQ(r.error->next,
            "Nothing was changed. These items differ from the comparison: f10, f11, f12, f13, f14, f15, f16, f17, f18, "
            "f19 and 2 more. Compare the folders again.");
  ASSERT_TRUE(r.planResult);
  EXPECT_EQ(r.planResult->items[0].state, "failed");
  EXPECT_EQ(r.planResult->items[0].error->code, "PLAN_STALE");
  EXPECT_EQ(r.planResult->items[12].state, "skipped");
  EXPECT_TRUE(there.names().empty());
}

TEST_F(planRun, putsTheOriginalBackWhenThePublishedFileIsNotTheSourcesSize) {
  writeFile(here / "a.txt", "replacement");
  writeFile(there / "a.txt", "original");
  serverOwns();
  serverSays("grow-published\n");
  response r = apply(planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt")}));
  EXPECT_EQ(codeOf(r.error), "none");
  ASSERT_TRUE(r.planResult);
  EXPECT_EQ(r.planResult->items[0].state, "failed");
  ASSERT_TRUE(r.planResult->items[0].error);
  EXPECT_EQ(r.planResult->items[0].error->code, "VERIFY_FAILED");
  EXPECT_EQ(r.planResult->items[0].error->next, "Compare the folders again. The original was restored.");
  EXPECT_EQ(readFile(there / "a.txt"), "original");
  EXPECT_EQ(testing::leftoversIn(there.path()), 0u);
}

// A server whose hard link answers OK and makes nothing: the plan's new and
// replacing copies still take their names, and nothing else is left.
TEST_F(planRun, publishesOnAServerWhoseHardLinkIsHollow) {
  writeFile(here / "a.txt", "replacement");
  writeFile(here / "b.txt", "brand new");
  writeFile(there / "a.txt", "original");
  serverOwns();
  serverSays("hollow hardlink\n");
  response r = apply(planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt"), create("b.txt", here / "b.txt")}));
  ASSERT_EQ(codeOf(r.error), "none") << r.error->next;
  EXPECT_EQ(states(r), (std::vector<std::string>{"a.txt:done", "b.txt:done"}));
  EXPECT_EQ(readFile(there / "a.txt"), "replacement");
  EXPECT_EQ(readFile(there / "b.txt"), "brand new");
  EXPECT_EQ(there.names(), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST_F(planRun, keepsTheOriginalUnderItsNameOrInTheNamedBackupWhereverTheSessionIsCut) {
  const std::string cuts[] = {
      "open 1 before",     "write 1 after",         "lstat 4 before",        "rename 1 before",
      "rename 1 after",    "lstat 5 before",        "hardlink 1 before",     "hardlink 1 after",
      "remove 1 before",   "remove 1 after",        "lstat 7 before",        "remove 2 before",
      "remove 2 after",
  };
  for (const std::string& cut : cuts) {
    SCOPED_TRACE(cut);
    writeFile(here / "a.txt", "the replacement");
    writeFile(there / "a.txt", "original");
    serverOwns();
    serverSays("cut " + cut + "\n");
    response r = apply(planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt")}));
    serverSays("");
    const std::string state = r.planResult ? r.planResult->items[0].state : "no result";
    const std::string text = r.planResult && r.planResult->items[0].error ? r.planResult->items[0].error->next
                             : r.error                                   ? r.error->next
                                                                         : "";
    // The name holds the original, the whole replacement or nothing; the
    // original, once moved aside, is where the message says, or was removed
    // only after the replacement took its name.
    const std::string now = readFile(there / "a.txt");
    if (state == "done") {
      EXPECT_EQ(now, "the replacement");
    } else if (now != "original") {
      const bool present = ::access((there / "a.txt").c_str(), F_OK) == 0;
      EXPECT_TRUE(!present || now == "the replacement") << state << ": " << text;
      const std::string backup = backupNamed(text);
      ASSERT_NE(backup, "") << state << ": " << text;
      const bool removedAfterPublish = cut == "remove 2 after";
      if (!removedAfterPublish) {
        EXPECT_EQ(readFile(there / backup), "original") << text;
      }
    }
    for (const std::string& name : there.names())
      if (name.ends_with(".orig") && readFile(there / name) == "original" && readFile(there / "a.txt") != "original") {
        EXPECT_NE(text.find(name), std::string::npos) << "a backup no message names: " << name;
      }
    // Clean slate for the next cut.
    for (const std::string& name : there.names()) ::unlink((there / name).c_str());
  }
}

TEST_F(planRun, reportsABackupItCouldNotRemoveAndStillCountsTheItemDone) {
  writeFile(here / "a.txt", "the replacement");
  writeFile(there / "a.txt", "original");
  serverOwns();
  serverSays("keep-orig\n");
  response r = apply(planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt")}));
  ASSERT_EQ(codeOf(r.error), "none");
  ASSERT_TRUE(r.planResult);
  EXPECT_EQ(r.planResult->items[0].state, "done");
  ASSERT_TRUE(r.planResult->items[0].error);
  EXPECT_EQ(r.planResult->items[0].error->code, "BACKUP_REMAINS");
  EXPECT_TRUE(r.planResult->items[0].error->warning);
  const std::string backup = backupNamed(r.planResult->items[0].error->next);
  ASSERT_NE(backup, "");
  EXPECT_EQ(r.planResult->items[0].error->next, "Delete " + backup + " next to a.txt when you no longer need it.");
  EXPECT_EQ(readFile(there / backup), "original");
  EXPECT_EQ(readFile(there / "a.txt"), "the replacement");
}

TEST_F(planRun, deletesChildrenBeforeTheirFolderAndKeepsAFolderThatIsNotEmpty) {
  ASSERT_EQ(::mkdir((there / "old").c_str(), 0755), 0);
  writeFile(there / "old/x", "x");
  writeFile(there / "old/filtered.tmp", "kept");
  serverOwns();
  planItem x{"old/x", "delete", {}, snapshotOf(there / "old/x")};
  planItem folder{"old", "delete", {}, snapshotOf(there / "old")};
  response r = apply(planRequest("upload", {x, folder}));
  ASSERT_EQ(codeOf(r.error), "none");
  EXPECT_EQ(states(r), (std::vector<std::string>{"old/x:done", "old:failed"}));
  EXPECT_EQ(r.planResult->items[1].error->code, "PLAN_DELETE_FOLDER_KEPT");
  EXPECT_TRUE(r.planResult->items[1].error->noRetry);
  EXPECT_EQ(there.names(), std::vector<std::string>{"old"});
  EXPECT_EQ(readFile(there / "old/filtered.tmp"), "kept");
}

TEST_F(planRun, stopsDuringACopyLeavingTheOriginalAndTheLaterItemsUntouched) {
  writeFile(here / "big", testing::pattern(8 << 20));
  writeFile(there / "big", "original");
  writeFile(here / "later", "later");
  serverOwns();
  request r = planRequest("upload", {replace("big", here / "big", there / "big"), create("later", here / "later")}, "stop-me");
  relay->pauseAfter(1 << 20);
  auto answer = std::async(std::launch::async, [&] { return apply(r); });
  ASSERT_TRUE(testing::waitFor([&] { return relay->paused(); }));
  request stop;
  stop.action = "cancel-plan";
  stop.planId = "stop-me";
  EXPECT_EQ(encodeResponse(a.handle(context(), stop)), "{}");
  relay->resume();
  response done = answer.get();
  ASSERT_EQ(codeOf(done.error), "PLAN_CANCELLED");
  EXPECT_EQ(done.error->title, "Update stopped");
  EXPECT_EQ(states(done), (std::vector<std::string>{"big:failed", "later:skipped"}));
  EXPECT_EQ(done.planResult->items[0].error->title, "Update stopped before this item was finished");
  EXPECT_EQ(readFile(there / "big"), "original");
  EXPECT_EQ(testing::leftoversIn(there.path()), 0u);
}

// A real cut of the connection (the relay drops it) while the server has
// done a step of a replace and its reply is held: the original is under its
// name, or in the backup the answer names.
TEST_F(planRun, keepsTheOriginalFindableWhenTheConnectionIsCutMidReplace) {
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  const std::string held = signals / "held";
  const std::string release = signals / "release";
  for (const char* step : {"rename 1", "hardlink 1", "lstat 6"}) {
    SCOPED_TRACE(step);
    ::unlink(held.c_str());
    ::unlink(release.c_str());
    writeFile(here / "a.txt", "the replacement");
    writeFile(there / "a.txt", "original");
    serverOwns();
    serverSays(std::string("hold ") + step + " " + signals.path() + "\n");
    auto answer = std::async(std::launch::async, [&] {
      return apply(planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt")}));
    });
    ASSERT_TRUE(testing::waitFor([&] { return ::access(held.c_str(), F_OK) == 0; }));
    relay->cut();
    response done = answer.get();
    writeFile(release, "", 0644);
    serverSays("");
    ASSERT_TRUE(done.planResult);
    const planItemResult& item = done.planResult->items[0];
    EXPECT_NE(item.state, "done");
    ASSERT_TRUE(item.error);
    if (readFile(there / "a.txt") != "original") {
      const std::string backup = backupNamed(item.error->next);
      ASSERT_NE(backup, "") << item.state << ": " << item.error->next;
      EXPECT_EQ(readFile(there / backup), "original");
    }
    for (const std::string& name : there.names()) ::unlink((there / name).c_str());
  }
}

// The move aside has happened on the server, its reply held by the wrapper,
// when Stop comes: released within the grace, the run puts the original
// back; never released, the session is killed once the grace ends and the
// answer names the backup that holds the original.
TEST_F(planRun, stopsAfterTheMoveAsideRestoringWithinTheGraceOrNamingTheBackupAfterIt) {
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  const std::string held = signals / "held";
  const std::string release = signals / "release";
  for (const bool released : {true, false}) {
    SCOPED_TRACE(released ? "released within the grace" : "held past the grace");
    ::unlink(held.c_str());
    ::unlink(release.c_str());
    writeFile(here / "a.txt", "the replacement");
    writeFile(there / "a.txt", "original");
    serverOwns();
    serverSays("hold rename 1 " + signals.path() + "\n");
    request r = planRequest("upload", {replace("a.txt", here / "a.txt", there / "a.txt")}, "stop-held");
    auto answer = std::async(std::launch::async, [&] { return apply(r); });
    ASSERT_TRUE(testing::waitFor([&] { return ::access(held.c_str(), F_OK) == 0; }));
    request stop;
    stop.action = "cancel-plan";
    stop.planId = "stop-held";
    (void)a.handle(context(), stop);
    if (released) writeFile(release, "", 0644);
    response done = answer.get();
    writeFile(release, "", 0644);
    serverSays("");
    ASSERT_TRUE(done.planResult);
    const planItemResult& item = done.planResult->items[0];
    ASSERT_TRUE(item.error);
    if (released) {
      EXPECT_EQ(codeOf(done.error), "PLAN_CANCELLED");
      EXPECT_EQ(item.state, "failed");
      EXPECT_EQ(item.error->title, "Update stopped before this item was finished");
      EXPECT_EQ(readFile(there / "a.txt"), "original");
      EXPECT_EQ(there.names(), std::vector<std::string>{"a.txt"}) << "no backup or temporary left";
    } else {
      EXPECT_EQ(item.state, "uncertain");
      EXPECT_EQ(item.error->code, "PLAN_UNCERTAIN");
      const std::string backup = backupNamed(item.error->next);
      ASSERT_NE(backup, "") << item.error->next;
      EXPECT_EQ(readFile(there / backup), "original");
    }
    for (const std::string& name : there.names()) ::unlink((there / name).c_str());
  }
}

// Stop comes once the replacement has its final name and before its check
// has ended: the reply the run waits for (the publish's, the temporary's
// removal, the look at the published file, or the verifier's OPEN of the
// copy) is held by the wrapper.
// Within the grace the run finishes the item from what it can still ask:
// a published file it can check is done, and so is one whose publish it
// waited to hear of; a check the stop ended puts the original back and
// says so. Held past the grace, the session is
// killed and the item is uncertain, naming the backup. The later item is
// never started.
TEST_F(planRun, stopsBetweenThePublishAndTheEndOfItsCheck) {
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  const std::string held = signals / "held";
  const std::string release = signals / "release";
  struct row {
    const char* name;
    const char* direction;
    bool verify;
    const char* hold;
    bool released;
    const char* state;
    const char* code;      // the item's problem, "" for none
    const char* next;      // the item's next step with <backup> for the backup's name; "" when not checked
    const char* underName; // what the item's name holds afterwards
    bool backupKept;       // the backup named in the message holds the original
  };
  const row rows[] = {
      {"upload, the look at the published file held", "upload", false, "lstat 7", true, "done", "", "",
       "the replacement", false},
      {"upload, the temporary's removal answered late", "upload", false, "remove 1", true, "done", "", "",
       "the replacement", false},
      {"upload, the look at the published file held past the grace", "upload", false, "lstat 7", false, "uncertain",
       "PLAN_UNCERTAIN",
       "Check a.txt on the server before starting a new update. The original may be kept as <backup> in the same "
       "folder.",
       "the replacement", true},
      {"upload, the verifier's open held", "upload", true, "open 2", true, "failed", "PLAN_CANCELLED",
       "Compare the folders again before starting a new update. The original was restored.", "original", false},
      {"download, the verifier's open held", "download", true, "open 2", true, "failed", "PLAN_CANCELLED",
       "Compare the folders again before starting a new update. The original was restored.", "original", false},
      {"upload, the publish's answer held", "upload", false, "hardlink 1", true, "done", "", "", "the replacement",
       false},
  };
  auto namesIn = [](const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    const bool up = std::string(c.direction) == "upload";
    const std::string source = up ? here.path() : there.path();
    const std::string target = up ? there.path() : here.path();
    ::unlink(held.c_str());
    ::unlink(release.c_str());
    writeFile(source + "/a.txt", "the replacement");
    writeFile(target + "/a.txt", "original");
    writeFile(source + "/b.txt", "later");
    serverOwns();
    serverSays(std::string("hold ") + c.hold + " " + signals.path() + "\n");
    request r = planRequest(c.direction,
                            {replace("a.txt", source + "/a.txt", target + "/a.txt"), create("b.txt", source + "/b.txt")},
                            "stop-late");
    r.verify = c.verify;
    auto answer = std::async(std::launch::async, [&] { return apply(r); });
    ASSERT_TRUE(testing::waitFor([&] { return ::access(held.c_str(), F_OK) == 0; }));
    // The hold is past the publish: the name already holds the replacement.
    EXPECT_EQ(readFile(target + "/a.txt"), "the replacement");
    request stop;
    stop.action = "cancel-plan";
    stop.planId = "stop-late";
    (void)a.handle(context(), stop);
    if (c.released) writeFile(release, "", 0644);
    response done = answer.get();
    writeFile(release, "", 0644);
    serverSays("");

    ASSERT_EQ(codeOf(done.error), "PLAN_CANCELLED");
    EXPECT_EQ(done.error->title, "Update stopped");
    EXPECT_EQ(states(done), (std::vector<std::string>{std::string("a.txt:") + c.state, "b.txt:skipped"}));
    const planItemResult& item = done.planResult->items[0];
    std::string backup;
    if (*c.code == '\0') {
      EXPECT_FALSE(item.error) << item.error->code << ": " << item.error->next;
    } else {
      ASSERT_TRUE(item.error);
      EXPECT_EQ(item.error->code, c.code);
      if (item.state == "failed") {
        EXPECT_EQ(item.error->title, "Update stopped before this item was finished");
      }
      backup = backupNamed(item.error->next);
      std::string want = c.next;
      if (auto at = want.find("<backup>"); at != std::string::npos) want.replace(at, 8, backup);
      EXPECT_EQ(item.error->next, want);
    }
    EXPECT_EQ(readFile(target + "/a.txt"), c.underName);
    std::vector<std::string> left{"a.txt"};
    if (c.backupKept) {
      ASSERT_NE(backup, "");
      EXPECT_EQ(readFile(target + "/" + backup), "original");
      left.push_back(backup);
      std::sort(left.begin(), left.end());
    }
    EXPECT_EQ(namesIn(target), left) << "a backup or temporary left, or the later item started";
    for (const std::string& name : namesIn(target)) ::unlink((target + "/" + name).c_str());
    ::unlink((source + "/a.txt").c_str());
    ::unlink((source + "/b.txt").c_str());
  }
}

// With no data moving, the stall watch ends the run and the session is
// killed at once, without waiting for the grace a Stop gets. (A download, so
// no clean-up session has to pass the held relay.)
TEST_F(planRun, endsAStalledRunAtOnceLeavingTheOriginal) {
  a.transfers.limits.stall = std::chrono::seconds(3);
  writeFile(there / "big", testing::pattern(8 << 20));
  writeFile(here / "big", "original");
  serverOwns();
  relay->pauseAfter(1 << 20);
  const auto started = std::chrono::steady_clock::now();
  response done = apply(planRequest("download", {replace("big", there / "big", here / "big")}));
  const auto took = std::chrono::steady_clock::now() - started;
  relay->resume();
  EXPECT_EQ(codeOf(done.error), "TRANSFER_STALLED");
  EXPECT_LT(took, planCancelGrace) << "the session waited for the grace";
  EXPECT_EQ(states(done), (std::vector<std::string>{"big:failed"}));
  EXPECT_EQ(readFile(here / "big"), "original");
  EXPECT_EQ(testing::leftoversIn(here.path()), 0u);
}

TEST_F(planRun, keepsADestinationEditedBeforeThePublishByteForByte) {
  writeFile(here / "big", testing::pattern(8 << 20));
  writeFile(there / "big", "original");
  serverOwns();
  request r = planRequest("upload", {replace("big", here / "big", there / "big")});
  relay->pauseAfter(1 << 20);
  auto answer = std::async(std::launch::async, [&] { return apply(r); });
  ASSERT_TRUE(testing::waitFor([&] { return relay->paused(); }));
  writeFile(there / "big", "edited meanwhile");
  serverOwns();
  relay->resume();
  response done = answer.get();
  EXPECT_EQ(codeOf(done.error), "none");
  EXPECT_EQ(states(done), (std::vector<std::string>{"big:failed"}));
  ASSERT_TRUE(done.planResult->items[0].error);
  EXPECT_EQ(done.planResult->items[0].error->code, "DESTINATION_CHANGED");
  EXPECT_EQ(done.planResult->items[0].error->next,
            "The current big was kept and not replaced. Compare the folders again.");
  EXPECT_EQ(readFile(there / "big"), "edited meanwhile");
  EXPECT_EQ(there.names(), std::vector<std::string>{"big"});
}

// Stretches of new files with a folder between them and a replacement after
// them, both ways (uploads on lanes, each copy verified by SHA-256 in turn):
// every file arrives byte for byte, and each result is in its place in plan
// order.
TEST_F(planRun, copiesStretchesOfNewFilesWholeWithEachResultInPlanOrder) {
  struct way {
    const char* direction;
    bool verify;
  };
  int round = 0;
  for (const way& w : {way{"upload", true}, way{"download", false}}) {
    SCOPED_TRACE(w.direction);
    const std::string tag = "r" + std::to_string(++round);
    const bool up = std::string(w.direction) == "upload";
    const std::string source = up ? here.path() : there.path();
    const std::string target = up ? there.path() : here.path();
    ASSERT_EQ(::mkdir((source + "/" + tag + "-sub").c_str(), 0755), 0);
    std::map<std::string, std::string> wanted;
    std::vector<std::string> order;
    auto file = [&](const std::string& name, int i) {
      // Empty files, files of one WRITE and files of several.
      const std::string bytes = testing::pattern(static_cast<std::size_t>(i * 613 % 40'000), i);
      writeFile(source + "/" + name, bytes);
      wanted[name] = bytes;
      order.push_back(name);
    };
    for (int i = 0; i < 40; ++i) file(tag + "-f" + std::to_string(1000 + i), i);
    order.push_back(tag + "-sub");
    for (int i = 0; i < 40; ++i) file(tag + "-sub/g" + std::to_string(1000 + i), 40 + i);
    writeFile(target + "/" + tag + "-page", "the old page");
    file(tag + "-page", 7);
    serverOwns();

    std::vector<planItem> items;
    std::vector<std::string> expected;
    for (const std::string& name : order) {
      const std::string from = source + "/" + name;
      items.push_back(name == tag + "-page" ? replace(name, from, target + "/" + name) : create(name, from));
      expected.push_back(name + ":done");
    }
    request r = planRequest(w.direction, items, "plan-" + tag);
    r.verify = w.verify;
    response done = apply(r);
    ASSERT_EQ(codeOf(done.error), "none") << done.error->next;
    EXPECT_EQ(states(done), expected);
    for (const auto& i : done.planResult->items) {
      EXPECT_FALSE(i.error) << i.name << ": " << i.error->code << " " << i.error->next;
    }
    std::size_t whole = 0;
    for (const auto& [name, bytes] : wanted) whole += readFile(target + "/" + name) == bytes;
    EXPECT_EQ(whole, wanted.size());
    EXPECT_EQ(testing::leftoversIn(there.path()), 0u);
    EXPECT_EQ(testing::leftoversIn(here.path()), 0u);
  }
}

// A new file in the middle of a long stretch fails its own check after the
// pre-check passed: its source changed, or another writer made its
// destination. The server holds back its first reply of the stretch until
// each of the eight lanes has taken one file (their temporaries are on the
// server) and the test has changed f0008, the next one to be handed out.
// Asserted, and why it does not depend on timing: f0000 to f0007 were taken
// before f0008 and run to their end, so they are done; f0008 alone fails,
// with its own problem; after it, the files that started are a run of done
// files right after it, and every later one was never started (skipped, and
// absent on the server, where nothing else is left). The last of the 4,000
// is never started: a lane takes its next file only after a whole copy with
// its round trips, while the failing lane only looks at one file.
TEST_F(planRun, stopsHandingOutNewFilesAtTheFirstThatFailsItsCheck) {
  constexpr std::size_t count = 4000, failing = 8, lanes = 8;
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  const std::string held = signals / "held";
  const std::string release = signals / "release";
  struct row {
    const char* name;
    bool sourceChanges;  // else the destination appears
    const char* code;
  };
  const row rows[] = {{"its source changed", true, "SOURCE_CHANGED"},
                      {"its destination appeared", false, "DESTINATION_CHANGED"}};
  for (const row& c : rows) {
    SCOPED_TRACE(c.name);
    ::unlink(held.c_str());
    ::unlink(release.c_str());
    testing::manyFiles(here.path(), count, 16);
    std::vector<planItem> items;
    for (const std::string& name : testing::namesIn(here.path())) items.push_back(create(name, here / name));
    ASSERT_EQ(items.size(), count);
    const std::string name = items[failing].name;
    serverSays("hold open 1 " + signals.path() + "\n");
    auto answer = std::async(std::launch::async, [&] { return apply(planRequest("upload", items, "stretch")); });
    ASSERT_TRUE(testing::waitFor([&] { return ::access(held.c_str(), F_OK) == 0; }));
    std::size_t opened = 0;
    EXPECT_TRUE(testing::waitFor([&] { return (opened = testing::leftoversIn(there.path())) == lanes; }))
        << "temporaries on the server: " << opened;
    if (c.sourceChanges) {
      writeFile(here / name, "changed after the comparison");
    } else {
      writeFile(there / name, "another writer's file");
      serverOwns();
    }
    writeFile(release, "", 0644);
    response done = answer.get();
    serverSays("");

    ASSERT_EQ(codeOf(done.error), "none") << done.error->next;
    ASSERT_TRUE(done.planResult);
    const auto& results = done.planResult->items;
    ASSERT_EQ(results.size(), count);
    for (std::size_t i = 0; i < failing; ++i) {
      EXPECT_EQ(results[i].state, "done") << results[i].name;
    }
    EXPECT_EQ(results[failing].state, "failed");
    ASSERT_TRUE(results[failing].error);
    EXPECT_EQ(results[failing].error->code, c.code);
    std::size_t after = failing + 1;
    while (after < count && results[after].state == "done") ++after;
    for (std::size_t i = after; i < count; ++i) {
      EXPECT_EQ(results[i].state, "skipped") << results[i].name << " after " << results[after].name;
      if (results[i].state != "skipped") break;
    }
    EXPECT_EQ(results[count - 1].state, "skipped");

    std::vector<std::string> present;
    for (std::size_t i = 0; i < after; ++i)
      if (i != failing || !c.sourceChanges) present.push_back(results[i].name);
    EXPECT_EQ(there.names(), present) << "files started after " << name << " beyond those in flight, or a temporary";
    std::size_t whole = 0;
    for (std::size_t i = 0; i < after; ++i)
      if (i != failing) whole += readFile(there / results[i].name) == readFile(here / results[i].name);
    EXPECT_EQ(whole, after - 1);
    if (!c.sourceChanges) {
      EXPECT_EQ(readFile(there / name), "another writer's file");
    }
    for (const std::string& n : there.names()) ::unlink((there / n).c_str());
    for (const std::string& n : testing::namesIn(here.path())) ::unlink((here / n).c_str());
  }
}

// Stop while every lane waits for its first reply (held by the server): no
// copy of the stretch writes after it, each ends as stopped and takes its
// temporary with it, and no later file is started.
TEST_F(planRun, stopsAStretchOfNewFilesLeavingNothingOnTheServer) {
  constexpr std::size_t count = 100, lanes = 8;
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  testing::manyFiles(here.path(), count, 1024);
  std::vector<planItem> items;
  for (const std::string& name : testing::namesIn(here.path())) items.push_back(create(name, here / name));
  serverSays("hold open 1 " + signals.path() + "\n");
  auto answer = std::async(std::launch::async, [&] { return apply(planRequest("upload", items, "stop-stretch")); });
  ASSERT_TRUE(testing::waitFor([&] { return ::access((signals / "held").c_str(), F_OK) == 0; }));
  std::size_t opened = 0;
  EXPECT_TRUE(testing::waitFor([&] { return (opened = testing::leftoversIn(there.path())) == lanes; }))
      << "temporaries on the server: " << opened;
  request stop;
  stop.action = "cancel-plan";
  stop.planId = "stop-stretch";
  (void)a.handle(context(), stop);
  writeFile(signals / "release", "", 0644);
  response done = answer.get();
  serverSays("");

  ASSERT_EQ(codeOf(done.error), "PLAN_CANCELLED");
  ASSERT_TRUE(done.planResult);
  for (std::size_t i = 0; i < count; ++i) {
    const planItemResult& item = done.planResult->items[i];
    SCOPED_TRACE(item.name);
    if (i < lanes) {
      EXPECT_EQ(item.state, "failed");
      ASSERT_TRUE(item.error);
      EXPECT_EQ(item.error->title, "Update stopped before this item was finished");
    } else {
      EXPECT_EQ(item.state, "skipped");
    }
  }
  EXPECT_TRUE(there.names().empty()) << there.names().front();
}

TEST_F(planRun, touchesNothingOutsideWhenALocalFolderBecomesALinkDuringADownload) {
  ASSERT_EQ(::mkdir((here / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "sub").c_str(), 0755), 0);
  writeFile(there / "sub/f", testing::pattern(8 << 20));
  serverOwns();
  testing::tempFolder outside;
  request r = planRequest("download", {create("sub/f", there / "sub/f")});
  relay->pauseAfter(1 << 20);
  auto answer = std::async(std::launch::async, [&] { return apply(r); });
  ASSERT_TRUE(testing::waitFor([&] { return relay->paused(); }));
  ASSERT_EQ(::rename((here / "sub").c_str(), (here / "sub-real").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (here / "sub").c_str()), 0);
  relay->resume();
  response done = answer.get();
  EXPECT_EQ(states(done), (std::vector<std::string>{"sub/f:failed"}));
  EXPECT_TRUE(testing::namesIn(outside.path()).empty());
}

}  // namespace
}  // namespace corvidel
