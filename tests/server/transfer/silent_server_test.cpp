// A server that stops answering one request while its connection stays up
// (the test sshd's sftp subsystem is the wrapper, which never answers the
// READ or READDIR it is told to): every operation that waits on it ends
// with a problem in its own words, the long ones after the stall limit the
// transfers use, and the work gate is free again for the next action.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "api/features.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::writeFile;

// Bounds every wait on the engine: far above the stall limit and the
// listing's own limit, far below the operations' time limits.
constexpr auto answerWait = std::chrono::seconds(90);

class silentServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::sshdServer::available()) return;
    control = new testing::tempFolder();
    ::chmod(control->path().c_str(), 0755);
    writeFile(words(), "", 0644);
    testing::sshdOptions o;
    o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " + words();
    server = new testing::sshdServer(o);
  }
  static void TearDownTestSuite() {
    delete server;
    delete control;
    server = nullptr;
    control = nullptr;
  }
  static std::string words() { return *control / "words"; }

  void SetUp() override {
    if (!server) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server->started());
    ASSERT_EQ(startFeatures(a), std::nullopt);
    a.ssh.share = false;  // every action its own session, so each reads the wrapper's words
    // Low enough for a test, high enough that signing in under load is no stall.
    a.transfers.limits.stall = std::chrono::seconds(10);
    p = testing::keyProfile(*server);
    testing::pinHost(a, *server, p);
    writeFile(there / "big.txt", testing::pattern(1 << 20));
    testing::giveTree(there.path(), testing::sshdServer::keyUser);
  }
  void TearDown() override {
    if (control) writeFile(words(), "", 0644);
  }

  // The next session never answers the first request of this type; the
  // wrapper marks the drop in the server folder (which its user owns).
  void silenceFirst(const std::string& op) { writeFile(words(), "swallow " + op + " 1 " + there.path() + "\n", 0644); }
  bool dropped() const { return ::access((there / "swallowed").c_str(), F_OK) == 0; }

  request base(const std::string& action) const {
    request r;
    r.action = action;
    r.profile = p;
    return r;
  }

  inline static testing::tempFolder* control = nullptr;
  inline static testing::sshdServer* server = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

TEST_F(silentServer, endsEachWaitingOperationInItsOwnWordsAndFreesTheWorkGate) {
  struct waiting {
    std::string name;
    std::string silenced;  // the request type never answered
    std::function<request()> make;
    std::string code, stage, title, nextStart;
  };
  const std::vector<waiting> cases = {
      {"download", "read",
       [this] {
         request r = base("transfer");
         r.transferId = "silent-download";
         r.kind = "file";
         r.direction = "download";
         r.source = there / "big.txt";
         r.path = here.path();
         return r;
       },
       "TRANSFER_STALLED", "Transfer", "The transfer stopped making progress", "No data moved for 10 seconds."},
      {"compare-tree with contents", "read",
       [this] {
         request r = base("compare-tree");
         r.path = here.path();
         r.source = there.path();
         r.comparisonId = "silent-scan";
         r.verifyContents = true;
         return r;
       },
       "TRANSFER_STALLED", "Compare folders", "The folder scan stopped making progress",
       "No data moved for 10 seconds. No files were changed."},
      {"edit-start", "read",
       [this] {
         request r = base("edit-start");
         r.path = there.path();
         r.name = "big.txt";
         r.kind = "file";
         return r;
       },
       "TRANSFER_STALLED", "Open server file", "The download stopped making progress",
       "No data moved for 10 seconds. Nothing was opened."},
      {"listing", "readdir",
       [this] {
         request r = base("remote");
         r.path = there.path();
         return r;
       },
       "CONNECTION_CLOSED", "List server folder", "The server stopped answering",
       "The folder could not be listed in time."},
  };
  for (const waiting& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((there / "swallowed").c_str());
    silenceFirst(c.silenced);
    const request r = c.make();
    auto answer = std::async(std::launch::async, [&] { return a.handle(context(), r); });
    ASSERT_TRUE(testing::waitFor([&] { return dropped(); }, answerWait)) << "the server never saw the request";
    EXPECT_EQ(answer.wait_for(answerWait), std::future_status::ready) << "no answer while the server is silent";
    response done = answer.get();  // at the latest at the operation's own time limit
    if (!done.error) {
      ADD_FAILURE() << "no problem for a silent server";
      continue;
    }
    EXPECT_EQ(done.error->code, c.code) << done.error->title << ": " << done.error->next;
    EXPECT_EQ(done.error->stage, c.stage);
    EXPECT_EQ(done.error->title, c.title);
    EXPECT_EQ(done.error->next.rfind(c.nextStart, 0), 0u) << done.error->next;
    if (c.name != "download") {
      EXPECT_EQ(done.error->next.find("temporary file"), std::string::npos) << done.error->next;
    }

    // The gate is free: a gated action runs, on a server that answers again.
    writeFile(words(), "", 0644);
    response next = a.handle(context(), base("sites"));
    EXPECT_EQ(codeOf(next.error), "none") << next.error->title;
  }
}

}  // namespace
}  // namespace corvidel
