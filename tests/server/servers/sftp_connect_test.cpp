// The engine's API over SFTP against a private sshd: first contact and the
// fingerprint review, pins, a changed host key, forgetting it, server folder
// listings (and the paths they refuse) and new folders, and disconnecting
// tabs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "api/app.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {
namespace {

using testing::engineProcess;
using testing::sshdServer;

json profileJSON(const profile& p) { return json_fields::encodeValue(p); }

using testing::errorCode;

// The fingerprint ssh-keygen prints for the server's host key.
std::string hostFingerprint(const sshdServer& s) {
  std::string line = s.hostKeyLine();
  testing::tempFolder t;
  testing::writeFile(t / "k.pub", line.substr(line.find(' ') + 1) + "\n");
  auto out = testing::runProgram({"ssh-keygen", "-l", "-E", "sha256", "-f", t / "k.pub"}).out;
  return out.substr(out.find("SHA256:"), 50);
}

class sftpConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(server.started());
    ASSERT_TRUE(engine.started());
  }
  json connect(const profile& p, const std::string& password = {}, const std::string& fp = {},
               const std::string& tab = {}) {
    json rq{{"action", "connect"}, {"profile", profileJSON(p)}, {"connectionId", tab}};
    if (!password.empty()) rq["password"] = password;
    if (!fp.empty()) rq["fingerprint"] = fp;
    return engine.api(rq);
  }
  // Reviews and approves the server's key, as the page does.
  json connectTrusted(const profile& p, const std::string& password = {},
                      const std::string& tab = {}) {
    json first = connect(p, password, {}, tab);
    if (errorCode(first) != "VERIFY_HOST") return first;
    return connect(p, password, first["keys"][0]["fingerprint"].get<std::string>(), tab);
  }
  json remote(const profile& p, const std::string& path, const std::string& tab = {}) {
    return engine.api({{"action", "remote"}, {"profile", profileJSON(p)}, {"path", path},
                       {"connectionId", tab}});
  }
  // Ends the engine's master for the profile, as its idle time-out would.
  void stopMaster(const profile& p) {
    auto s = sshControlPath(local.ssh, checked(p).value);
    toolOptions o;
    o.limit = std::chrono::seconds(3);
    (void)runTool(context(), {"ssh", "-F", "none", "-o", "ControlPath=" + *s, "-O", "exit", "--", "127.0.0.1"}, o);
  }
  bool masterAlive(const profile& p) {
    auto s = sshControlPath(local.ssh, checked(p).value);
    return s && sshMasterAlive(context(), {"-F", "none"}, *s, "127.0.0.1");
  }

  sshdServer server;
  testing::tempFolder data;
  engineProcess engine{data.path()};
  app local{data.path()};  // the engine's data folder, to name its pins and sockets
};

TEST_F(sftpConnect, firstContactReviewPinChangedKeyAndForget) {
  profile p = testing::passwordProfile(server);
  // A link in the home folder: the connect's own session resolves it.
  const std::string link = "/home/corvpw/.corvidel-test-" + std::to_string(::getpid());
  ASSERT_EQ(::symlink("/etc/hostname", link.c_str()), 0);
  struct unlinkLater {
    std::string path;
    ~unlinkLater() { ::unlink(path.c_str()); }
  } cleanup{link};

  json first = connect(p, sshdServer::password());
  ASSERT_EQ(errorCode(first), "VERIFY_HOST") << first.dump();
  ASSERT_EQ(first["keys"].size(), 1u);
  EXPECT_EQ(first["keys"][0]["kind"], "ssh-ed25519");
  const std::string fp = hostFingerprint(server);
  EXPECT_EQ(first["keys"][0]["fingerprint"], fp);
  EXPECT_FALSE(first["keys"][0].contains("publicKey"));
  const std::string pin = trustPath(local.data, checked(p).value);
  struct stat st {};
  EXPECT_NE(::stat(pin.c_str(), &st), 0) << "nothing is pinned before the approval";

  // An approval that matches no scanned key writes nothing.
  EXPECT_EQ(errorCode(connect(p, sshdServer::password(), "SHA256:" + std::string(43, 'A'))),
            "VERIFY_HOST");
  EXPECT_NE(::stat(pin.c_str(), &st), 0);

  json ok = connect(p, sshdServer::password(), fp);
  ASSERT_EQ(errorCode(ok), "none") << ok.dump();
  EXPECT_EQ(ok["list"]["path"], "/home/corvpw");
  EXPECT_EQ(ok["profile"]["host"], "127.0.0.1");
  EXPECT_FALSE(ok.contains("keys"));
  bool sawLink = false;
  for (const json& e : ok["list"]["entries"]) {
    if (e["path"] != link) continue;
    sawLink = true;
    EXPECT_EQ(e["link"], true);
    EXPECT_EQ(e["kind"], "file");
    EXPECT_EQ(e["target"], "/etc/hostname");
  }
  EXPECT_TRUE(sawLink);
  ASSERT_EQ(::stat(pin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::readFile(pin), server.hostKeyLine() + "\n");

  json keys = engine.api({{"action", "host-keys"}});
  ASSERT_EQ(keys["hostKeys"].size(), 1u);
  EXPECT_EQ(keys["hostKeys"][0]["endpoint"], endpoint(checked(p).value));
  EXPECT_EQ(keys["hostKeys"][0]["fingerprint"], fp);
  EXPECT_EQ(keys["hostKeys"][0]["id"], pin.substr(pin.size() - 64));

  // Later operations carry no password: the tab's held one, or the master.
  EXPECT_EQ(errorCode(remote(p, "/home/corvpw")), "none");
  EXPECT_EQ(errorCode(remote(p, "/nonexistent")), "SFTP_PATH_NOT_FOUND");

  // The server comes back with another key: refused, and never pinned, even
  // when the request names the new key's fingerprint.
  ASSERT_TRUE(server.restartWithNewHostKey());
  const std::string newFp = hostFingerprint(server);
  ASSERT_NE(newFp, fp);
  json changed = remote(p, "/home/corvpw");
  EXPECT_EQ(errorCode(changed), "HOST_KEY_REJECTED") << changed.dump();
  EXPECT_EQ(errorCode(connect(p, sshdServer::password(), newFp)), "HOST_KEY_REJECTED");
  EXPECT_NE(testing::readFile(pin), server.hostKeyLine() + "\n");

  json forgot = engine.api({{"action", "forget-host-key"}, {"profile", profileJSON(p)}});
  ASSERT_EQ(errorCode(forgot), "none") << forgot.dump();
  EXPECT_EQ(forgot["hostKeys"], json::array());
  json again = connect(p, sshdServer::password());
  ASSERT_EQ(errorCode(again), "VERIFY_HOST");
  EXPECT_EQ(again["keys"][0]["fingerprint"], newFp);
  EXPECT_EQ(errorCode(connect(p, sshdServer::password(), newFp)), "none");
}

// ssh would verify against whatever a linked pin leads to (and wait for
// good on a FIFO), while the list of trusted servers cannot show it: such a
// pin is refused for connecting, listed as unreadable, and can be removed.
TEST_F(sftpConnect, aPinThatIsNotARegularFileIsRefusedEverywhere) {
  profile p = testing::passwordProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p, sshdServer::password())), "none");
  const std::string pin = trustPath(local.data, checked(p).value);
  const std::string id = pin.substr(pin.size() - 64);
  const std::string kept = data / "pin-kept-elsewhere";
  ASSERT_EQ(::rename(pin.c_str(), kept.c_str()), 0);
  const std::string whole = testing::readFile(kept);

  for (const char* kind : {"link", "FIFO"}) {
    if (std::string(kind) == "link") ASSERT_EQ(::symlink(kept.c_str(), pin.c_str()), 0);
    else ASSERT_EQ(::mkfifo(pin.c_str(), 0600), 0);

    json keys = engine.api({{"action", "host-keys"}});
    ASSERT_EQ(keys["hostKeys"].size(), 1u) << kind << ": " << keys.dump();
    EXPECT_EQ(keys["hostKeys"][0]["id"], id) << kind;
    EXPECT_FALSE(keys["hostKeys"][0].contains("fingerprint")) << kind;

    json refused = connect(p, sshdServer::password());
    EXPECT_EQ(errorCode(refused), "TRUST_STORE") << kind << ": " << refused.dump();
    EXPECT_EQ(refused["error"]["title"], "The saved key of this server cannot be used") << kind;
    refused = connect(p, sshdServer::password(), hostFingerprint(server));
    EXPECT_EQ(errorCode(refused), "TRUST_STORE") << kind << ": " << refused.dump();
    EXPECT_EQ(testing::readFile(kept), whole) << kind;

    json forgot = engine.api({{"action", "forget-host-key"}, {"hostKeyId", id}});
    ASSERT_EQ(errorCode(forgot), "none") << kind << ": " << forgot.dump();
    EXPECT_EQ(forgot["hostKeys"], json::array()) << kind;
    EXPECT_EQ(testing::readFile(kept), whole) << kind;
  }
  // With the pin gone, the server goes through the review again.
  EXPECT_EQ(errorCode(connect(p, sshdServer::password())), "VERIFY_HOST");
}

TEST_F(sftpConnect, forgettingAKeyEndsTheMasters) {
  profile p = testing::keyProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p)), "none");
  ASSERT_TRUE(masterAlive(p));
  const std::string pin = trustPath(local.data, checked(p).value);
  json forgot = engine.api({{"action", "forget-host-key"}, {"hostKeyId", pin.substr(pin.size() - 64)}});
  EXPECT_EQ(errorCode(forgot), "none");
  EXPECT_FALSE(masterAlive(p));
  // Forgetting what is already gone succeeds; a malformed id does not.
  EXPECT_EQ(errorCode(engine.api({{"action", "forget-host-key"}, {"hostKeyId", pin.substr(pin.size() - 64)}})),
            "none");
  EXPECT_EQ(errorCode(engine.api({{"action", "forget-host-key"}, {"hostKeyId", "../settings.json"}})),
            "INVALID_HOST_KEY");
  EXPECT_EQ(errorCode(remote(p, "/")), "NOT_TRUSTED");
}

TEST_F(sftpConnect, listingsAndNewFolders) {
  profile p = testing::keyProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p)), "none");
  const std::string shared = server.shared();
  const std::string work = shared + "/work";
  ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
  ASSERT_EQ(::chown(work.c_str(), static_cast<uid_t>(std::stoi(testing::runProgram({"id", "-u", "corvkey"}).out)),
                    0), 0);
  testing::writeFile(shared + "/file.txt", "hello");
  ::symlink("work", (shared + "/to-work").c_str());
  ::symlink("file.txt", (shared + "/to-file").c_str());
  ::symlink("gone", (shared + "/broken").c_str());

  json l = remote(p, shared);
  ASSERT_EQ(errorCode(l), "none") << l.dump();
  std::vector<std::string> names;
  for (const json& e : l["list"]["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"to-work", "work", "broken", "file.txt", "to-file"}));
  EXPECT_EQ(l["list"]["entries"][0]["kind"], "folder");
  EXPECT_EQ(l["list"]["entries"][2]["linkIssue"], "broken");
  EXPECT_EQ(l["list"]["entries"][3]["mode"], 0644);
  EXPECT_EQ(l["list"]["entries"][3]["size"], 5);
  EXPECT_EQ(l["list"]["entries"][4]["target"], shared + "/file.txt");

  auto mkdir = [&](const std::string& path, const std::string& name) {
    return errorCode(engine.api({{"action", "mkdir-remote"}, {"profile", profileJSON(p)}, {"path", path},
                            {"name", name}}));
  };
  EXPECT_EQ(mkdir(work, "New folder"), "none");
  struct stat st {};
  EXPECT_EQ(::stat((work + "/New folder").c_str(), &st), 0);
  EXPECT_EQ(mkdir(work, "New folder"), "DESTINATION_EXISTS");
  EXPECT_EQ(mkdir(work + "/missing", "x"), "SFTP_PATH_NOT_FOUND");
  EXPECT_EQ(mkdir(shared, "x"), "SFTP_PERMISSION_DENIED");
  for (const char* bad : {"", ".", "..", " lead", ".hidden", "a/b", "tab\there"})
    EXPECT_EQ(mkdir(work, bad), "INVALID_FOLDER_NAME") << bad;
  EXPECT_EQ(mkdir(work, std::string(300, 'n')), "NAME_TOO_LONG");
  EXPECT_EQ(testing::namesIn(work), std::vector<std::string>{"New folder"});
  EXPECT_EQ(mkdir("relative", "x"), "INVALID_PATH");
}

TEST_F(sftpConnect, aListingNamesTheHomeFolderOrAFullPath) {
  profile p = testing::keyProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p)), "none");
  // sshd logs every subsystem start (LogLevel VERBOSE): a refused path must
  // not even open a session.
  auto sessions = [&] {
    const std::string log = server.log();
    std::size_t n = 0;
    const std::string started = "Starting session: subsystem 'sftp'";
    for (auto at = log.find(started); at != std::string::npos; at = log.find(started, at + 1))
      ++n;
    return n;
  };
  const std::size_t before = sessions();
  ASSERT_GT(before, 0u);
  using namespace std::string_literals;
  for (const std::string& bad : {"/home\0/corvkey"s, "relative"s, "."s, "home/corvkey"s}) {
    SCOPED_TRACE(::testing::PrintToString(bad));
    json r = remote(p, bad);
    EXPECT_EQ(errorCode(r), "INVALID_PATH") << r.dump();
    EXPECT_EQ(r["error"]["stage"], "List server folder");
    EXPECT_EQ(r["error"]["title"], "Open a folder by its full path");
  }
  EXPECT_EQ(sessions(), before);
  // "" stays the home folder: a new tab sends it until its folder is known.
  json home = remote(p, "");
  ASSERT_EQ(errorCode(home), "none") << home.dump();
  EXPECT_EQ(home["list"]["path"], "/home/corvkey");
  EXPECT_EQ(sessions(), before + 1);
}

TEST_F(sftpConnect, disconnectingTheLastTabOfAnAccountStopsItsMaster) {
  profile p = testing::keyProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p, {}, "")), "none");
  ASSERT_EQ(errorCode(connectTrusted(p, {}, "second-tab")), "none");
  ASSERT_TRUE(masterAlive(p));
  EXPECT_EQ(errorCode(engine.api({{"action", "disconnect"}, {"connectionId", "second-tab"}})), "none");
  EXPECT_TRUE(masterAlive(p));
  EXPECT_EQ(errorCode(engine.api({{"action", "disconnect"}, {"connectionId", ""}})), "none");
  EXPECT_FALSE(masterAlive(p));
  EXPECT_EQ(errorCode(engine.api({{"action", "disconnect"}, {"connectionId", "never-connected"}})), "none");
  EXPECT_EQ(errorCode(engine.api({{"action", "disconnect"}, {"connectionId", "Bad Id"}})),
            "INVALID_CONNECTION");
}

TEST_F(sftpConnect, aHeldPasswordServesAnotherTabOfTheSameAccount) {
  profile p = testing::passwordProfile(server);
  ASSERT_EQ(errorCode(connectTrusted(p, sshdServer::password(), "one")), "none");
  // Reconnecting the tab needs no typing; another tab finds the held one.
  EXPECT_EQ(errorCode(connect(p, {}, {}, "one")), "none");
  stopMaster(p);  // no master: the password itself must be held
  ASSERT_FALSE(masterAlive(p));
  EXPECT_EQ(errorCode(connect(p, {}, {}, "two")), "none");
  // The held password is this account's only.
  profile other = testing::keyProfile(server);
  other.key.clear();
  EXPECT_EQ(errorCode(connect(other, {}, {}, "three")), "PASSWORD_REQUIRED");
}

}  // namespace
}  // namespace corvidel
