// Uploads to a server that announces hardlink@openssh.com and answers OK to
// it without ever making the link (such servers exist), played by the
// private sshd behind the wrapper: single files and whole folders still end
// on the server's disk, with a truthful answer and history line; when no
// way of publishing works, the data stay under the temporary name the
// problem gives, and verification claims no copy that is not there. A
// session that ends right after the server answered the publish leaves the
// published file, and nothing of it is removed behind the user's back. A
// Stop while the wrapper holds the publish's answer back waits for it, and
// one while it holds the step before wins: the answer and the history line
// say what the disk holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "api/app.hpp"
#include "api/features.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/file_transfer.hpp"
#include "transfer/history.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::sshdServer;
using testing::treeOf;

class hollowPublish : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!sshdServer::available()) return;
    control = new testing::tempFolder();
    ::chmod(control->path().c_str(), 0755);
    testing::writeFile(words(), "", 0644);
    testing::sshdOptions o;
    o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py --control " + words();
    server = new sshdServer(o);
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
    p = testing::keyProfile(*server);
    testing::pinHost(a, *server, p);
  }
  void TearDown() override {
    if (control) testing::writeFile(words(), "", 0644);
    closeSharedConnections(a.ssh);
  }

  void serverSays(const std::string& lines) { testing::writeFile(words(), lines, 0644); }

  response upload(const std::string& kind, const std::string& source, bool overwrite = false,
                  const std::string& id = "") {
    request r;
    r.action = "transfer";
    r.transferId = id;
    r.kind = kind;
    r.direction = "upload";
    r.source = source;
    r.path = there.path();
    r.overwrite = overwrite;
    r.verify = true;
    r.profile = p;
    return a.handle(context(), r);
  }

  std::string lastResult() {
    auto lines = a.history.entries(a.data);
    if (!lines || lines->empty()) return "no history";
    return (*lines)[0].result + " " + (*lines)[0].errorCode;
  }

  inline static testing::tempFolder* control = nullptr;
  inline static sshdServer* server = nullptr;
  testing::tempFolder data, here;
  testing::serverFolder there;
  app a{data.path()};
  profile p;
};

std::string said(const response& r) { return r.error ? r.error->code + ": " + r.error->next : "no problem"; }

// The link never made, the name still free: a plain rename gives it the data.
TEST_F(hollowPublish, aFileAndAFolderStillArriveWhole) {
  serverSays("hollow hardlink\n");
  testing::writeFile(here / "report.bin", testing::pattern(300'000, 4));
  response file = upload("file", here / "report.bin");
  ASSERT_EQ(codeOf(file.error), "none") << said(file);
  EXPECT_EQ(testing::readFile(there / "report.bin"), testing::pattern(300'000, 4));
  EXPECT_EQ(file.verify.value().matched, 1) << json_fields::encodeValue(file.verify).dump();
  EXPECT_EQ(lastResult(), "completed ");

  ASSERT_EQ(::mkdir((here / "site").c_str(), 0755), 0);
  testing::sampleTree(here / "site");
  ASSERT_EQ(::mkdir((here / "site/deep").c_str(), 0755), 0);
  testing::foldersOfFiles(here / "site/deep", 3, 2, 4, 3000);
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "lanes and extra sessions" : "one session");
    a.ssh.share = shared;
    response folder = upload("folder", here / "site");
    ASSERT_EQ(codeOf(folder.error), "none") << said(folder);
    EXPECT_EQ(treeOf(there / "site"), treeOf(here / "site")) << "every file under its name, nothing else";
    EXPECT_EQ(folder.verify.value().mismatched.size(), 0u) << json_fields::encodeValue(folder.verify).dump();
    EXPECT_EQ(lastResult(), "completed ");
    closeSharedConnections(a.ssh);
    std::filesystem::remove_all(there / "site");
  }
}

// No way works: the data stay under the temporary name the problem gives,
// and nothing claims a copy where there is none.
TEST_F(hollowPublish, whenNoPublishWorksTheProblemNamesTheTemporaryThatHoldsTheData) {
  serverSays("hollow hardlink\nhollow rename\nhollow posix-rename\n");
  const std::string body = testing::pattern(70'000, 5);
  testing::writeFile(here / "report.bin", body);
  ASSERT_EQ(::mkdir((here / "site").c_str(), 0755), 0);
  testing::writeFile(here / "site/only.bin", body);

  for (const char* kind : {"file", "folder"}) {
    SCOPED_TRACE(kind);
    const bool folder = std::string(kind) == "folder";
    response r = upload(kind, folder ? here / "site" : here / "report.bin");
    ASSERT_EQ(codeOf(r.error), "SAFE_UPLOAD_UNAVAILABLE") << said(r);
    EXPECT_FALSE(r.error->warning);
    EXPECT_EQ(r.error->next.find("kept at"), std::string::npos) << r.error->next;
    EXPECT_EQ(lastResult(), "failed SAFE_UPLOAD_UNAVAILABLE");

    const std::string where = folder ? there / "site" : there.path();
    const auto made = treeOf(where);
    std::string temporary;
    for (const auto& [name, what] : made)
      if (name.starts_with(".corvidel-")) temporary = name;
    EXPECT_EQ(made.size(), 1u) << "only the temporary, no final name";
    ASSERT_NE(temporary, "");
    EXPECT_EQ(made.at(temporary), "file:" + body) << "the data are where the problem says";
    EXPECT_NE(r.error->next.find(" Temporary file: " + temporary), std::string::npos) << r.error->next;
    if (folder) std::filesystem::remove_all(there / "site");
    else ::unlink((there / temporary).c_str());
  }
}

// The server answers the publish OK and the session ends before the looks
// that travel with it: the data have their name, so the clean-up after the
// failure removes nothing and claims no removal, and a temporary name that
// still holds them is the one the problem gives.
TEST_F(hollowPublish, aSessionEndedRightAfterThePublishWasAnsweredKeepsThePublishedFile) {
  struct step {
    const char* word;
    bool replacing;
    std::size_t names;  // a link leaves the temporary as a second name; a rename takes it
  };
  const std::string body = testing::pattern(70'000, 6);
  testing::writeFile(here / "report.bin", body);
  for (const step& s : {step{"cut hardlink 1 answered\n", false, 2}, step{"cut posix-rename 1 answered\n", true, 1}}) {
    SCOPED_TRACE(s.word);
    if (s.replacing) testing::writeFile(there / "report.bin", "original", 0644);
    serverSays(s.word);
    response r = upload("file", here / "report.bin", s.replacing);
    serverSays("");
    ASSERT_NE(codeOf(r.error), "none");
    EXPECT_EQ(r.error->next.find("removed"), std::string::npos) << said(r);
    EXPECT_EQ(testing::readFile(there / "report.bin"), body) << said(r);
    EXPECT_EQ(there.names().size(), s.names) << said(r);
    for (const std::string& name : there.names()) {
      if (name == "report.bin") continue;
      EXPECT_TRUE(uploadTempName(name)) << name;
      EXPECT_EQ(testing::readFile(there / name), body) << "a second name of the published data";
      EXPECT_NE(r.error->next.find(" Temporary file: " + name), std::string::npos) << said(r);
    }
    for (const std::string& name : there.names()) ::unlink((there / name).c_str());
  }
}

// Stop comes while the wrapper holds back the answer of a step: the link's
// (the server made it), or the CLOSE's before the publish was sent.
TEST_F(hollowPublish, aStopDuringThePublishIsAnsweredAsTheDiskHasIt) {
  struct row {
    const char* held;
    const char* answer;
    const char* history;
    bool published;
  };
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string body = testing::pattern(300'000, 7);
  testing::writeFile(here / "report.bin", body);
  testing::tempFolder signals;  // the wrapper runs as the server's user
  ::chmod(signals.path().c_str(), 0777);
  for (const row& r : {row{"hardlink 1", "none", "completed ", true},
                       row{"close 1", "TRANSFER_CANCELLED", "cancelled TRANSFER_CANCELLED", false}}) {
    SCOPED_TRACE(r.held);
    ::unlink((signals / "held").c_str());
    ::unlink((signals / "release").c_str());
    serverSays(std::string("hold ") + r.held + " " + signals.path() + "\n");
    auto running = std::async(std::launch::async, [&] { return upload("file", here / "report.bin", false, id); });
    ASSERT_TRUE(testing::waitFor([&] { return ::access((signals / "held").c_str(), F_OK) == 0; },
                                 std::chrono::seconds(60)));
    request stop;
    stop.action = "cancel-transfer";
    stop.transferId = id;
    EXPECT_EQ(codeOf(a.handle(context(), stop).error), "none");
    testing::writeFile(signals / "release", "", 0644);
    response done = running.get();
    serverSays("");
    EXPECT_EQ(codeOf(done.error), r.answer) << said(done);
    EXPECT_EQ(lastResult(), r.history);
    if (r.published) {
      EXPECT_EQ(there.names(), std::vector<std::string>{"report.bin"}) << "the temporary name went with the publish";
      EXPECT_EQ(testing::readFile(there / "report.bin"), body);
    } else {
      EXPECT_EQ(there.names(), std::vector<std::string>{}) << "nothing under the name, no temporary";
    }
    for (const std::string& name : there.names()) ::unlink((there / name).c_str());
  }
}

}  // namespace
}  // namespace corvidel
