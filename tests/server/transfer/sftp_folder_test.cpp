// Folder transfers over SFTP through the engine's `transfer` action against
// one private sshd behind a relay: whole trees both ways, one at a time and
// over lanes and extra sessions; names with a backslash; folder modes; an
// existing destination; a failing lane; a stop; and a folder resumed after
// it stopped midway.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "core/profile.hpp"
#include "relayed_engine.hpp"
#include "transfer/parallel_tree.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::sshdServer;
using testing::treeOf;

struct flags {
  bool merge = false, resume = false, overwrite = false;
};

// The most ssh children seen at once while `work` runs.
int mostSessionsDuring(const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::atomic<int> most{0};
  std::thread sampler([&] {
    while (!done) {
      most = std::max(most.load(), testing::sshChildren());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  work();
  done = true;
  sampler.join();
  return most;
}

class sftpFolders : public testing::relayedEngineTest {
 protected:
  request folderRequest(const std::string& direction, const std::string& source, const std::string& path,
                        flags f = {}, const std::string& id = "") {
    request r = transferRequest("folder", direction, source, path, id);
    r.merge = f.merge;
    r.resume = f.resume;
    r.overwrite = f.overwrite;
    return r;
  }
  response transfer(const std::string& direction, const std::string& source, const std::string& path,
                    flags f = {}, const std::string& id = "") {
    return a.handle(context(), folderRequest(direction, source, path, f, id));
  }
  // Uploads here/<name> and downloads it back into `back`; both copies must
  // equal the source.
  void roundTrip(const std::string& name, testing::tempFolder& back) {
    response up = transfer("upload", here / name, there.path());
    ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->next;
    EXPECT_EQ(up.destination, there / name);
    EXPECT_EQ(treeOf(there / name), treeOf(here / name));
    response down = transfer("download", there / name, back.path());
    ASSERT_EQ(testing::codeOf(down.error), "none") << down.error->next;
    EXPECT_EQ(down.destination, back / name);
    EXPECT_EQ(treeOf(back / name), treeOf(here / name));
    ASSERT_TRUE(down.progress);
    EXPECT_EQ(down.progress->bytes, down.progress->total.value_or(0));
  }

};

TEST_F(sftpFolders, wholeTreesCrossBothWaysOverLanesAndSessionsOrOneAtATime) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared connections: lanes and extra sessions" : "one session");
    a.ssh.share = shared;
    const std::string name = shared ? "tree shared" : "tree alone";
    ASSERT_EQ(::mkdir((here / name).c_str(), 0755), 0);
    testing::sampleTree(here / name);
    testing::manyFiles(here / (name + "/sub dir"), 40, 5000);
    testing::tempFolder back;
    roundTrip(name, back);
    closeSharedConnections(a.ssh);
  }
}

TEST_F(sftpFolders, aTreeOfOnlyFoldersIsMadeWithoutLanesOrSessions) {
  ASSERT_EQ(::mkdir((here / "frame").c_str(), 0755), 0);
  testing::foldersOfFiles(here / "frame", 3, 3, 0, 0);
  testing::tempFolder back;
  roundTrip("frame", back);
  EXPECT_EQ(treeOf(there / "frame").size(), 39u);
}

TEST_F(sftpFolders, extraSessionsStayWithinTheGatesShare) {
  ASSERT_EQ(::mkdir((here / "many").c_str(), 0755), 0);
  testing::manyFiles(here / "many", 300, 32 * 1024);
  const std::string key = serverKey(p);
  int spread = mostSessionsDuring([&] {
    EXPECT_EQ(testing::codeOf(transfer("upload", here / "many", there.path()).error), "none");
  });
  EXPECT_GE(spread, 2) << "the files went over extra sessions";
  EXPECT_LE(spread, 4);

  // With the server's three extra sessions taken by others, the transfer runs
  // on its main session alone, without error.
  std::vector<std::function<void()>> taken;
  for (int i = 0; i < gateMaxExtraSessions; ++i) taken.push_back(*a.gate.tryExtraSession(key));
  testing::tempFolder back;
  int alone = mostSessionsDuring([&] {
    EXPECT_EQ(testing::codeOf(transfer("download", there / "many", back.path()).error), "none");
  });
  EXPECT_EQ(alone, 1);
  EXPECT_EQ(treeOf(back / "many"), treeOf(here / "many"));
  for (auto& release : taken) release();
  EXPECT_TRUE(a.gate.tryExtraSession(key)) << "every extra session was given back";
}

TEST_F(sftpFolders, anExistingDestinationIsRefusedAndNothingIsWritten) {
  ASSERT_EQ(::mkdir((here / "docs").c_str(), 0755), 0);
  testing::sampleTree(here / "docs");
  ASSERT_EQ(::mkdir((there / "docs").c_str(), 0755), 0);
  testing::tempFolder back;
  ASSERT_EQ(::mkdir((back / "docs").c_str(), 0755), 0);
  for (const auto& [direction, source, path, shown] :
       {std::tuple{"upload", here / "docs", there.path(), there / "docs"},
        std::tuple{"download", there / "docs", back.path(), back / "docs"}}) {
    SCOPED_TRACE(direction);
    response r = transfer(direction, source, path);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "DESTINATION_EXISTS");
    EXPECT_TRUE(r.error->noRetry);
    EXPECT_TRUE(r.error->next.ends_with(" Refresh the destination before starting another copy."));
    EXPECT_TRUE(testing::namesIn(shown).empty());
  }
}

TEST_F(sftpFolders, aFailingLaneStopsEveryLane) {
  // The second file's name is taken by a folder at the destination: its lane
  // fails at once, while the others are copying.
  ASSERT_EQ(::mkdir((here / "big").c_str(), 0755), 0);
  testing::manyFiles(here / "big", 200, 512 * 1024);
  ASSERT_EQ(testing::codeOf(transfer("upload", here / "big", there.path(), {}).error), "none");
  testing::tempFolder back;
  ASSERT_EQ(::mkdir((back / "big").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((back / "big/f0001").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "again").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "again/big").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "again/big/f0001").c_str(), 0755), 0);
  testing::giveTree(there / "again", sshdServer::keyUser);
  for (const auto& [direction, source, path, target] :
       {std::tuple{"upload", here / "big", there / "again", there / "again/big"},
        std::tuple{"download", there / "big", back.path(), back / "big"}}) {
    SCOPED_TRACE(direction);
    response r = transfer(direction, source, path, {.merge = true});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "DESTINATION_EXISTS");
    EXPECT_TRUE(r.error->noRetry);
    EXPECT_TRUE(r.error->next.ends_with("The folder may be incomplete at " + target +
                                        ". Review it before starting another copy."))
        << r.error->next;
    auto copied = testing::namesIn(target);
    EXPECT_LT(copied.size(), 40u) << "the other lanes stopped";
    EXPECT_EQ(testing::leftoversIn(target), 0u) << "the stopped copies cleaned up";
  }
}

TEST_F(sftpFolders, aStopEndsEverySessionWithinTheGraceAndLeavesNoThread) {
  ASSERT_EQ(::mkdir((here / "slow").c_str(), 0755), 0);
  testing::manyFiles(here / "slow", 64, 256 * 1024);
  // A first transfer starts what lives on (the master, the deadline thread).
  ASSERT_EQ(::mkdir((here / "warm").c_str(), 0755), 0);
  testing::writeFile(here / "warm/x", "x");
  ASSERT_EQ(testing::codeOf(transfer("upload", here / "warm", there.path()).error), "none");
  const int threadsBefore = testing::threadCount();
  const std::size_t timedBefore = context::waitingForDeadline();

  const std::string id = "5f0c1d2e3f4a5b6c7d8e9fa0b1c2d3e4";
  relay->pauseAfter(2 * 1024 * 1024);
  auto running = std::async(std::launch::async, [&] { return transfer("upload", here / "slow", there.path(), {}, id); });
  ASSERT_TRUE(testing::waitFor([&] { return relay->paused(); }));
  auto progress = a.transfers.running.find(id);
  ASSERT_TRUE(progress);
  const auto stopped = std::chrono::steady_clock::now();
  progress->stop();
  progress.reset();
  // The relay never lets the held writes through, so only the grace can end
  // them; the next limit that could (the stall watch) is minutes away. The
  // bound leaves a loaded machine its time without mistaking one for the other.
  ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, treeStopGrace + std::chrono::seconds(40))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms after the stop";
  response r = running.get();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, "TRANSFER_CANCELLED");
  EXPECT_EQ(r.error->next, "Files already copied are kept. Check the destination folder before sending it again.");
  EXPECT_TRUE(r.error->noRetry);
  EXPECT_TRUE(testing::waitFor([] { return testing::sshChildren() == 0; }));
  EXPECT_TRUE(testing::waitFor([&] { return testing::threadCount() <= threadsBefore; }))
      << testing::threadCount() << " threads, " << threadsBefore << " before";

  // The same account goes on at once: what arrived is kept, the rest follows.
  relay->resume();
  response resumed = transfer("upload", here / "slow", there.path(), {.resume = true});
  ASSERT_TRUE(!resumed.error || resumed.error->code == "ALREADY_PRESENT") << resumed.error->code << " " << resumed.error->next;
  EXPECT_EQ(treeOf(there / "slow"), treeOf(here / "slow"));
  // Neither the stopped run nor the finished one leaves a limit of theirs
  // (a day for the run, its sessions) waiting in the engine.
  EXPECT_TRUE(testing::waitFor([&] { return context::waitingForDeadline() <= timedBefore; }, std::chrono::seconds(60)))
      << context::waitingForDeadline() << " contexts wait for a deadline, " << timedBefore << " before";
}

TEST_F(sftpFolders, aResumedFolderKeepsWhatArrivedAndCopiesTheRest) {
  // Two of five files are at the destination already (the same size, not
  // older), with an upload's and a download's leftovers beside them and a
  // resumable download part that is not the folder's to remove.
  ASSERT_EQ(::mkdir((here / "five").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((here / "five/in").c_str(), 0755), 0);
  for (const char* name : {"one", "two", "in/three", "in/four", "five"})
    testing::writeFile(here / "five/" + name, testing::pattern(20'000, name[0]));
  const std::string upload = ".corvidel-" + std::string(48, '1') + ".part";
  const std::string part = ".corvidel-" + std::string(64, '2') + ".part";
  auto seed = [&](const std::string& root) {
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/in").c_str(), 0755), 0);
    for (const char* name : {"one", "in/three"})
      testing::writeFile(root + "/" + name, testing::readFile(here / "five/" + name));
    for (const std::string& leftover : {upload, "in/" + upload, std::string(".corvidel-42.part"), part, part + ".json"})
      testing::writeFile(root + "/" + leftover, "left");
  };
  ASSERT_EQ(::mkdir((there / "clean").c_str(), 0755), 0);
  testing::giveTree(there / "clean", sshdServer::keyUser);
  ASSERT_EQ(testing::codeOf(transfer("upload", here / "five", there / "clean").error), "none");
  testing::tempFolder back;
  seed(there / "five");
  testing::giveTree(there / "five", sshdServer::keyUser);
  seed(back / "five");

  auto expected = treeOf(here / "five");
  expected[part] = expected[part + ".json"] = "file:left";
  for (const auto& [direction, source, path, target] :
       {std::tuple{"upload", here / "five", there.path(), there / "five"},
        std::tuple{"download", there / "clean/five", back.path(), back / "five"}}) {
    SCOPED_TRACE(direction);
    response r = transfer(direction, source, path, {.resume = true});
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, "ALREADY_PRESENT");
    EXPECT_TRUE(r.error->warning);
    EXPECT_EQ(r.error->title, "Folder resumed. 2 already present file(s) were kept");
    EXPECT_EQ(treeOf(target), expected) << "the leftovers went, the resumable part stayed";
  }

  // A file that differs in size is kept, and the run stops there.
  testing::writeFile(here / "five/in/four", "now shorter");
  response differs = transfer("upload", here / "five", there.path(), {.resume = true});
  ASSERT_TRUE(differs.error);
  EXPECT_EQ(differs.error->code, "DESTINATION_EXISTS");
  EXPECT_EQ(differs.error->title, "A different file already exists in the destination folder");
  EXPECT_TRUE(differs.error->noRetry);
  EXPECT_NE(differs.error->next.find("The existing file in/four differs"), std::string::npos) << differs.error->next;
  EXPECT_EQ(testing::readFile(there / "five/in/four"), testing::pattern(20'000, 'i'));
}

// A merge into folders that were there sweeps each of them of the upload
// leftovers old enough to be a crash's, and of nothing else.
TEST_F(sftpFolders, aMergeSweepsOldUploadLeftoversFromTheFoldersThatWereThere) {
  ASSERT_EQ(::mkdir((here / "tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((here / "tree/in").c_str(), 0755), 0);
  testing::writeFile(here / "tree/a", "a");
  testing::writeFile(here / "tree/in/b", "b");
  const std::string old = ".corvidel-" + std::string(48, '1') + ".part";
  const std::string young = ".corvidel-" + std::string(48, '2') + ".part";
  ASSERT_EQ(::mkdir((there / "tree").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "tree/in").c_str(), 0755), 0);
  for (const std::string& name : {old, "in/" + old, "in/" + young})
    testing::writeFile(there / "tree/" + name, "left");
  testing::giveTree(there / "tree", sshdServer::keyUser);
  const timespec longAgo[2] = {{std::time(nullptr) - 90 * 60, 0}, {std::time(nullptr) - 90 * 60, 0}};
  for (const std::string& name : {old, "in/" + old})
    ASSERT_EQ(::utimensat(AT_FDCWD, (there / "tree/" + name).c_str(), longAgo, 0), 0);

  ASSERT_EQ(testing::codeOf(transfer("upload", here / "tree", there.path(), {.merge = true}).error), "none");
  auto expected = treeOf(here / "tree");
  expected["in/" + young] = "file:left";
  EXPECT_EQ(treeOf(there / "tree"), expected);
}

// A backslash is an ordinary character of a name between Linux hosts: a
// tree made on the server's disk comes down whole and goes up again whole.
TEST_F(sftpFolders, namesWithABackslashCrossBothWays) {
  ASSERT_EQ(::mkdir((there / "odd").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "odd/sub\\dir").c_str(), 0755), 0);
  testing::writeFile(there / "odd/plain.txt", "plain", 0644);
  testing::writeFile(there / "odd/a\\b.txt", "back", 0644);
  testing::writeFile(there / "odd/sub\\dir/c\\.txt", testing::pattern(40'000, 7), 0644);
  testing::giveTree(there / "odd", sshdServer::keyUser);
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "lanes and extra sessions" : "one session");
    a.ssh.share = shared;
    testing::tempFolder back;
    response down = transfer("download", there / "odd", back.path());
    ASSERT_EQ(testing::codeOf(down.error), "none") << down.error->next;
    EXPECT_EQ(treeOf(back / "odd"), treeOf(there / "odd"));
    ASSERT_EQ(::mkdir((there / "up").c_str(), 0755), 0);
    testing::giveTree(there / "up", sshdServer::keyUser);
    response up = transfer("upload", back / "odd", there / "up");
    ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->next;
    EXPECT_EQ(treeOf(there / "up/odd"), treeOf(there / "odd"));
    std::filesystem::remove_all(there / "up");
    closeSharedConnections(a.ssh);
  }
}

// A folder that arrives is never more open than its original: a private
// one keeps its narrower bits, an open one gets what a new folder gets.
TEST_F(sftpFolders, uploadedFoldersKeepTheirNarrowerModes) {
  const std::pair<const char*, mode_t> folders[] = {
      {"private", 0750}, {"private/inner", 0750}, {"private/own", 0700}, {"private/open", 0777}};
  for (const auto& [rel, mode] : folders) {
    ASSERT_EQ(::mkdir((here / rel).c_str(), 0700), 0);
    ASSERT_EQ(::chmod((here / rel).c_str(), mode), 0);
  }
  testing::writeFile(here / "private/inner/file.txt", "inside", 0640);
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "lanes and extra sessions" : "one session");
    a.ssh.share = shared;
    const std::string into = there / (shared ? "shared" : "alone");
    ASSERT_EQ(::mkdir(into.c_str(), 0755), 0);
    testing::giveTree(into, sshdServer::keyUser);
    response up = transfer("upload", here / "private", into);
    ASSERT_EQ(testing::codeOf(up.error), "none") << up.error->next;
    const std::pair<const char*, mode_t> arrived[] = {
        {"private", 0750}, {"private/inner", 0750}, {"private/own", 0700}, {"private/open", 0755},
        {"private/inner/file.txt", 0640}};
    for (const auto& [rel, mode] : arrived) {
      struct stat st {};
      ASSERT_EQ(::lstat((into + "/" + rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mode & 07777, mode) << rel;
    }
    closeSharedConnections(a.ssh);
  }
}

}  // namespace
}  // namespace corvidel
