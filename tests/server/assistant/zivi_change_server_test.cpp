// Zivi's suggested change for server files against the private sshd: a save
// keeps the file's breaks and byte-order mark, and a file that changed since
// the assistant read it, or that is replaced in the moment between the
// upload and its publish, is never overwritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "api/app.hpp"
#include "api/features.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::sshdServer;

const std::string original = "\xEF\xBB\xBF" "a: 1\r\nb: 2\r\n";

struct peers {
  testing::tempFolder data;
  app local{data.path()};
  std::unique_ptr<sshdServer> sshd;
  profile account;

  peers() {
    if (!sshdServer::available()) return;
    sshd = std::make_unique<sshdServer>();
    account = testing::keyProfile(*sshd);
    testing::pinHost(local, *sshd, account);
    (void)startFeatures(local);
  }
  ~peers() { closeSharedConnections(local.ssh); }
};

peers* shared = nullptr;

class ZiviServerChange : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->sshd) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->sshd->started());
    testing::writeFile(there / "app.yml", original);
    ::chmod((there / "app.yml").c_str(), 0666);
  }
  void TearDown() override {
    if (shared) shared->local.ziviBeforePublish = nullptr;
  }
  json save(const std::string& text) {
    json body = {{"action", "zivi-apply-change"}, {"side", "remote"}, {"path", there.path()}, {"name", "app.yml"},
                 {"kind", "file"}, {"profile", json_fields::encodeValue(shared->account)},
                 {"expectSha256", sha256Hex(original)}, {"expectSize", original.size()}, {"expectModified", 7},
                 {"text", text}};
    auto req = decodeRequest(body.dump());
    if (!req) return json{{"undecodable", body}};
    return json::parse(encodeResponse(shared->local.handle(context(), *req)));
  }
  // The one-use local copies of the saves are all gone.
  static bool editFolderEmpty() {
    const std::string edit = shared->data.path() + "/edit";
    if (!std::filesystem::exists(edit)) return true;
    return std::filesystem::is_empty(edit);
  }
  testing::serverFolder there;
};

TEST_F(ZiviServerChange, SaveKeepsBreaksAndByteOrderMark) {
  const json saved = save("a: 1\nb: 3\n");
  ASSERT_EQ(testing::errorCode(saved), "none") << saved.dump();
  const std::string now = "\xEF\xBB\xBF" "a: 1\r\nb: 3\r\n";
  EXPECT_EQ(testing::readFile(there / "app.yml"), now);
  EXPECT_EQ(saved["ziviChange"]["saved"], true);
  EXPECT_EQ(saved["ziviChange"]["sha256"], sha256Hex(now));
  EXPECT_EQ(saved["ziviChange"]["size"], now.size());
  EXPECT_EQ(saved["ziviChange"]["lineEnding"], "CRLF");
  EXPECT_TRUE(editFolderEmpty());
}

TEST_F(ZiviServerChange, AChangedServerFileIsNeverOverwritten) {
  // Changed before the save.
  testing::writeFile(there / "app.yml", "a: 9\n");
  json answer = save("a: 1\nb: 3\n");
  EXPECT_EQ(testing::errorCode(answer), "EDIT_CONFLICT");
  EXPECT_EQ(answer["error"]["conflict"]["openedSize"], original.size());
  EXPECT_EQ(answer["error"]["conflict"]["currentSize"], 5);
  EXPECT_EQ(testing::readFile(there / "app.yml"), "a: 9\n");

  // Replaced between the upload and its publish.
  testing::writeFile(there / "app.yml", original);
  shared->local.ziviBeforePublish = [&] { testing::writeFile(there / "app.yml", "someone else\n"); };
  answer = save("a: 1\nb: 3\n");
  EXPECT_EQ(testing::errorCode(answer), "EDIT_CONFLICT") << answer.dump();
  EXPECT_EQ(testing::readFile(there / "app.yml"), "someone else\n");
  EXPECT_EQ(there.names(), std::vector<std::string>{"app.yml"}) << "the upload's temporary file is gone";
  EXPECT_TRUE(editFolderEmpty());
  shared->local.ziviBeforePublish = nullptr;

  // Deleted since it was read.
  ::unlink((there / "app.yml").c_str());
  answer = save("a: 1\n");
  EXPECT_EQ(testing::errorCode(answer), "EDIT_CONFLICT");
  EXPECT_EQ(answer["error"]["conflict"]["missing"], true);
  EXPECT_TRUE(editFolderEmpty());
}

}  // namespace
}  // namespace corvidel
