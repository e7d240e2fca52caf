// zivi-file-prepare for server files, through the engine's API against the
// private sshd: the file read over SFTP, masked and cut on this computer,
// and the snapshot rules on the server's side.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "api/app.hpp"
#include "assistant/zivi_files.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::errorCode;
using testing::serverFolder;
using testing::sshdServer;

struct peers {
  testing::tempFolder data;
  testing::engineProcess engine{data.path()};
  app local{data.path()};
  std::unique_ptr<sshdServer> sshd;
  profile account;

  peers() {
    if (!sshdServer::available()) return;
    sshd = std::make_unique<sshdServer>();
    account = testing::keyProfile(*sshd);
    testing::pinHost(local, *sshd, account);
  }
  ~peers() { closeSharedConnections(local.ssh); }
};

peers* shared = nullptr;

class ZiviServerFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    if (!shared->sshd) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->sshd->started());
    ASSERT_TRUE(shared->engine.started());
  }
  json ask(const std::string& name, json over = json::object()) {
    json body = {{"action", "zivi-file-prepare"}, {"side", "remote"}, {"path", there.path()}, {"name", name},
                 {"kind", "file"}, {"profile", json_fields::encodeValue(shared->account)}};
    for (auto& [key, value] : over.items()) body[key] = value;
    return shared->engine.api(body);
  }
  serverFolder there;
};

TEST_F(ZiviServerFile, AServerFileIsReadOverSFTPAndMaskedHere) {
  const std::string bytes = "\xEF\xBB\xBFhost: example.org\npassword: 'Xk9pQ2sLm7Zr'\nport: 22\n";
  testing::writeFile(there / "deploy.yml", bytes);
  json answer = ask("deploy.yml");
  ASSERT_EQ(errorCode(answer), "none") << answer.dump();
  const json& f = answer["ziviFile"];
  EXPECT_EQ(f["language"], "yaml");
  EXPECT_EQ(f["size"], bytes.size());
  EXPECT_EQ(f["sha256"], sha256Hex(bytes));
  EXPECT_EQ(f["findings"], json::parse(R"([{"type":"password","line":2}])"));
  const std::string text = f.value("text", "");
  EXPECT_TRUE(text.starts_with("host: example.org\n")) << text;  // no byte-order mark
  EXPECT_EQ(text.find("Xk9pQ2sLm7Zr"), std::string::npos) << text;

  json lines = ask("deploy.yml", {{"range", {{"from", 3}, {"to", 3}}}})["ziviFile"];
  EXPECT_EQ(lines["text"], "port: 22\n");
  EXPECT_EQ(lines["truncated"], true);
  EXPECT_EQ(lines["range"], json::parse(R"({"from":3,"to":3})"));

  testing::writeFile(there / ".npmrc", "//registry.npmjs.org/:_authToken=npm_abcdefghijklmnopqrstuvwxyz0123456789\n");
  json npmrc = ask(".npmrc")["ziviFile"];
  EXPECT_EQ(npmrc["blocked"], true);
  EXPECT_EQ(npmrc["reason"], "npmrc");
  EXPECT_EQ(npmrc["text"], "");
}

TEST_F(ZiviServerFile, TheSnapshotRulesOnTheServer) {
  testing::writeFile(there / "image.txt", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(100'000, 'x'));
  testing::writeFile(there / "over.txt", std::string(ziviFileMaxBytes + 1, 'x'));
  ASSERT_EQ(::mkdir((there / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("over.txt", (there / "link.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((there / "pipe.txt").c_str(), 0644), 0);
  struct row {
    const char* name;
    const char* code;
  } rows[] = {
      {"image.txt", "ZIVI_FILE_BINARY"}, {"over.txt", "ZIVI_FILE_TOO_LARGE"}, {"sub", "FILE_REQUIRED"},
      {"link.txt", "FILE_REQUIRED"},     {"pipe.txt", "FILE_REQUIRED"},       {"missing.txt", "SFTP_PATH_NOT_FOUND"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    json answer = ask(r.name);
    EXPECT_EQ(errorCode(answer), r.code) << answer.dump();
    EXPECT_EQ(answer["error"]["stage"], "Ask Zivi about a file");
  }
}

}  // namespace
}  // namespace corvidel
