// Copies between servers through the engine's `transfer` action: a file and
// a folder between the private sshd's two accounts (bytes and modes), SFTP
// to FTP and back (a folder from FTP too), a file measured from its folder's
// listing on an FTP server that refuses SIZE, the refusals that come before
// anything is measured, and a stop in either half, which leaves no private
// folder here and nothing at the destination. The relays in front of sshd
// hold a half still midway.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "api/app.hpp"
#include "core/paths.hpp"
#include "ftp_servers.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

// The private folders this feature makes in TMPDIR.
std::vector<std::string> privateFolders(const std::string& tmp) {
  // Matches the prefix at position 0 only, so other names in the folder are ignored. The checks
  // compare the result with an empty list, so a failure prints the names that remain.
  std::vector<std::string> out;
  for (const std::string& n : testing::namesIn(tmp))
    if (n.rfind("corvidel-relay-", 0) == 0) out.push_back(n);
  return out;
}

using testing::ftpServer;
using testing::ftpServerKind;
using testing::sshdServer;
using testing::tcpRelay;

// A folder the given server user owns.
class userFolder {
 public:
  // The chmod lets accounts other than the owner enter the folder, and the chown lets the given
  // user write in it. Giving a folder away needs root. With an unknown user name the chown is
  // skipped and the folder stays with the user running the test.
  explicit userFolder(const char* user) {
    ::chmod(dir_.path().c_str(), 0755);
    // The `!` before the cast matters: GCC still warns about an unused result when a plain
    // `(void)` is put on a function marked warn_unused_result.
    if (passwd* pw = ::getpwnam(user)) (void)!::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
  }
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }

 private:
  testing::tempFolder dir_;
};

// Sets the owner first and the mode last, since chown may clear set-id bits. The explicit chmod
// makes the mode exact whatever the umask was when the file was written. ASSERT_EQ needs a
// function returning void, and its failure leaves only this helper; the calling test goes on.
void own(const std::string& path, const char* user, mode_t mode) {
  if (passwd* pw = ::getpwnam(user)) (void)!::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link is not followed. The mask drops the file type: 0100644 becomes
// 0644. A missing path answers 0, which fails the comparisons with 0644 and 0600.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// What one suite shares. Member order matters: `data` comes before `a`, which is built from its
// path, and both folders come first so that they are destroyed last, after the servers, relays and
// engine. Both folders are also made before the constructor's body changes TMPDIR.
struct peers {
  testing::tempFolder data, scratch;
  std::string savedTmp;
  app a{data.path()};  // for the pins, in the engine's data folder
  std::unique_ptr<testing::engineProcess> engine;
  std::unique_ptr<sshdServer> sshd;
  std::unique_ptr<tcpRelay> toKey, toPassword;
  std::unique_ptr<ftpServer> ftp, ftpNoSize;
  profile keyUser, passwordUser;

  // TMPDIR is set before the engine starts, because a process gets its environment at its start; a
  // later change here would not reach it, and the search for private folders would look in the
  // wrong place.
  peers() {
    // Copied into a string because the later setenv may invalidate the pointer getenv returned. An
    // unset and an empty TMPDIR both leave `savedTmp` empty, and the destructor then unsets the
    // variable.
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t;
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    ::chmod(scratch.path().c_str(), 0755);  // the servers' users reach their folders below it
    // A real engine: the password prompt of an SFTP sign-in runs the engine itself.
    engine = std::make_unique<testing::engineProcess>(data.path());
    if (sshdServer::available()) {
      sshd = std::make_unique<sshdServer>();
      // Two relays lead to the same sshd port, one for each account, so a test can hold the
      // download half or the upload half without touching the other.
      toKey = std::make_unique<tcpRelay>(sshd->port());
      toPassword = std::make_unique<tcpRelay>(sshd->port());
      keyUser = testing::relayedProfile(a, *sshd, *toKey);
      passwordUser = testing::relayedProfile(a, *sshd, *toPassword);
      // Starts as a relayed profile like the key user's and becomes the password account here. The
      // key is cleared so the sign-in rests on the password, which the connect action passes
      // beside the profile.
      passwordUser.user = sshdServer::passwordUser;
      passwordUser.key.clear();
    }
    if (ftpServer::available(ftpServerKind::pyftpdlib)) {
      ftp = std::make_unique<ftpServer>(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none"});
      testing::ftpServerOptions noSize;
      noSize.noSIZE = true;
      // Made exactly when `ftp` is, so a check of `ftp` for null covers both.
      ftpNoSize = std::make_unique<ftpServer>(noSize);
    }
  }
  ~peers() {
    if (savedTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
};

// Belongs to the running suite. relayStop inherits the suite set-up and tear-down, so it gets a
// fresh set of servers through this same pointer.
peers* shared = nullptr;

class relay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new peers;
    if (!shared->sshd) return;
    // Each side is a tab of its own; the password tab signs in once.
    json r = api({{"action", "connect"}, {"connectionId", "pw-tab"},
                  {"profile", json_fields::encodeValue(shared->passwordUser)}, {"password", sshdServer::password()}});
    // Kept as a flag instead of asserted here; SetUp then fails each test that needs the tab, and
    // the message below gives the reason once.
    connected = !r.contains("error");
    if (!connected) std::fprintf(stderr, "password tab: %s\n", r.dump().c_str());
    if (shared->ftp) {
      const json ftp = json_fields::encodeValue(shared->ftp->profileFor("ftp"));
      // Begins at true and is and-ed with each sign-in, so the first failure sticks and the tabs
      // after it are not tried.
      ftpConnected = true;
      for (const char* tab : {"ftp-tab", "ftp-tab-2"})
        ftpConnected = ftpConnected && !api({{"action", "connect"}, {"connectionId", tab}, {"profile", ftp},
                                             {"password", ftpServer::password}})
                                             .contains("error");
      ftpConnected = ftpConnected && !api({{"action", "connect"}, {"connectionId", "nosize-tab"},
                                           {"profile", json_fields::encodeValue(shared->ftpNoSize->profileFor("ftp"))},
                                           {"password", ftpServer::password}})
                                           .contains("error");
    }
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  // The missing-sshd case comes first because the next line dereferences `sshd`.
  void SetUp() override {
    if (!shared->sshd) CORVIDEL_PEER_MISSING("needs root and sshd");
    ASSERT_TRUE(shared->sshd->started());
    ASSERT_TRUE(shared->engine->started());
    ASSERT_TRUE(connected);
  }
  // Checks after each test, whether it copied, was refused or was stopped, that no private folder
  // is left in the scratch folder.
  void TearDown() override {
    if (shared) {
      EXPECT_EQ(privateFolders(shared->scratch.path()), std::vector<std::string>{}) << "a private folder remains";
    }
  }
  // Kept apart from SetUp so that the tests between the two SFTP accounts need no pyftpdlib.
  void needFTP() {
    if (!shared->ftp) CORVIDEL_PEER_MISSING("needs pyftpdlib");
    ASSERT_TRUE(shared->ftp->started());
    ASSERT_TRUE(shared->ftpNoSize->started());
    ASSERT_TRUE(ftpConnected);
  }
  static json api(const json& body) { return shared->engine->api(body); }
  // `path`, `profile` and `connectionId` describe the destination, and the `source` fields the
  // other side. `path` is the folder to copy into, not the final name: the answer's `destination`
  // has the source's name added.
  static json relayRequest(const std::string& id, const profile& from, const std::string& fromTab,
                           const std::string& source, const profile& to, const std::string& toTab,
                           const std::string& path, const std::string& kind = "file") {
    return {{"action", "transfer"},
            {"direction", "relay"},
            {"transferId", id},
            {"source", source},
            {"sourceProfile", json_fields::encodeValue(from)},
            {"sourceConnectionId", fromTab},
            {"path", path},
            {"profile", json_fields::encodeValue(to)},
            {"connectionId", toTab},
            {"kind", kind}};
  }
  static json run(const json& r) { return api(r); }
  // Gives the whole error as text, so comparing it with "" prints the cause when a copy fails.
  static std::string failure(const json& r) { return r.contains("error") ? r["error"].dump() : ""; }
  static inline bool connected = false, ftpConnected = false;
};

TEST_F(relay, AFileAndAFolderBetweenTheTwoAccounts) {
  userFolder from(sshdServer::keyUser), to(sshdServer::passwordUser);
  const std::string data = testing::pattern(300000, 1);
  testing::writeFile(from / "shared.bin", data);
  // The test writes the file as its own user, so it must be handed over; with 0600 below, only the
  // owner's account can read it.
  own(from / "shared.bin", sshdServer::keyUser, 0644);
  testing::writeFile(from / "secret.txt", "private");
  own(from / "secret.txt", sshdServer::keyUser, 0600);

  json file = run(relayRequest("r1", shared->keyUser, "", from / "shared.bin", shared->passwordUser, "pw-tab", to.path()));
  ASSERT_EQ(failure(file), "");
  EXPECT_EQ(file["destination"], to / "shared.bin");
  EXPECT_EQ(testing::readFile(to / "shared.bin"), data);
  EXPECT_EQ(modeOf(to / "shared.bin"), 0644u) << "a staged copy is not narrowed to 0600";
  // Both halves count: 300000 bytes down and 300000 up make 600000, and the last phase reported is
  // the upload.
  EXPECT_EQ(file["progress"]["total"], 600000);
  EXPECT_EQ(file["progress"]["bytes"], 600000);
  EXPECT_EQ(file["progress"]["phase"], "upload");

  json secret = run(relayRequest("r2", shared->keyUser, "", from / "secret.txt", shared->passwordUser, "pw-tab", to.path()));
  ASSERT_EQ(failure(secret), "");
  EXPECT_EQ(modeOf(to / "secret.txt"), 0600u);

  ASSERT_EQ(::mkdir((from / "site").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((from / "site/css").c_str(), 0755), 0);
  // The sizes matter for the total checked below: 4 and 6 bytes are copied, each counted twice,
  // which makes 20. The 8 bytes of notes.tmp stay out.
  testing::writeFile(from / "site/index.html", "<h1>");
  testing::writeFile(from / "site/css/main.css", "body{}");
  testing::writeFile(from / "site/notes.tmp", "left out");
  for (auto p : {"site", "site/css"}) own(from / p, sshdServer::keyUser, 0755);
  for (auto p : {"site/index.html", "site/css/main.css", "site/notes.tmp"}) own(from / p, sshdServer::keyUser, 0644);
  json folder = relayRequest("r3", shared->keyUser, "", from / "site", shared->passwordUser, "pw-tab", to.path(), "folder");
  // The job's own exclusion still applies with `noFilters` set: notes.tmp is left out and counted.
  folder["noFilters"] = true;
  folder["jobExclude"] = {"*.tmp"};
  json tree = run(folder);
  ASSERT_EQ(failure(tree), "");
  EXPECT_EQ(tree["destination"], to / "site");
  EXPECT_EQ(testing::readFile(to / "site/index.html"), "<h1>");
  EXPECT_EQ(testing::readFile(to / "site/css/main.css"), "body{}");
  EXPECT_EQ(modeOf(to / "site/index.html"), 0644u);
  EXPECT_EQ(testing::namesIn(to / "site"), (std::vector<std::string>{"css", "index.html"}));
  EXPECT_EQ(tree["excluded"]["count"], 1);
  // What was measured is what came down: the left-out file is not counted.
  EXPECT_EQ(tree["progress"]["total"], 2 * (4 + 6));
}

TEST_F(relay, BetweenSFTPAndFTPBothWays) {
  needFTP();
  const profile ftp = shared->ftp->profileFor("ftp");
  userFolder from(sshdServer::keyUser);
  testing::writeFile(from / "up.txt", "to ftp");
  own(from / "up.txt", sshdServer::keyUser, 0644);
  ASSERT_EQ(::mkdir((shared->ftp->home() + "/in").c_str(), 0755), 0);
  json up = run(relayRequest("f1", shared->keyUser, "", from / "up.txt", ftp, "ftp-tab", "/in"));
  ASSERT_EQ(failure(up), "");
  const std::string landed = up["destination"];
  EXPECT_EQ(landed, "/in/up.txt");
  EXPECT_EQ(testing::readFile(shared->ftp->home() + landed), "to ftp");

  testing::writeFile(shared->ftp->home() + "/down.txt", "from ftp");
  userFolder to(sshdServer::passwordUser);
  json down = run(relayRequest("f2", ftp, "ftp-tab", "/down.txt", shared->passwordUser, "pw-tab", to.path()));
  ASSERT_EQ(failure(down), "");
  EXPECT_EQ(testing::readFile(to / "down.txt"), "from ftp");

  // A folder from FTP goes to SFTP (only a folder between two FTP servers is refused).
  ASSERT_EQ(::mkdir((shared->ftp->home() + "/tree").c_str(), 0755), 0);
  testing::writeFile(shared->ftp->home() + "/tree/a.txt", "a");
  shared->ftp->handOver();
  json folder = run(relayRequest("f3", ftp, "ftp-tab", "/tree", shared->passwordUser, "pw-tab", to.path(), "folder"));
  ASSERT_EQ(failure(folder), "");
  EXPECT_EQ(testing::readFile(to / "tree/a.txt"), "a");
}

TEST_F(relay, WithoutSIZEAFileIsMeasuredFromItsFolderListing) {
  needFTP();
  const profile ftp = shared->ftpNoSize->profileFor("ftp");
  const std::string home = shared->ftpNoSize->home();
  const std::string data = testing::pattern(70000, 3);
  ASSERT_EQ(::mkdir((home + "/out").c_str(), 0755), 0);
  testing::writeFile(home + "/out/listed.bin", data);
  // A file directly under the root covers the case where the folder to list is "/" itself. Its 11
  // bytes give a total of 22.
  testing::writeFile(home + "/top.txt", "at the root");
  shared->ftpNoSize->handOver();
  userFolder to(sshdServer::passwordUser);

  json file = run(relayRequest("n1", ftp, "nosize-tab", "/out/listed.bin", shared->passwordUser, "pw-tab", to.path()));
  ASSERT_EQ(failure(file), "");
  EXPECT_EQ(testing::readFile(to / "listed.bin"), data);
  EXPECT_EQ(file["progress"]["total"], 2 * 70000) << "the size came from the listing";
  json top = run(relayRequest("n2", ftp, "nosize-tab", "/top.txt", shared->passwordUser, "pw-tab", to.path()));
  ASSERT_EQ(failure(top), "");
  EXPECT_EQ(top["progress"]["total"], 2 * 11);

  // Neither a folder sent as a file nor a name the listing lacks starts a download.
  const std::pair<std::string, std::string> rows[] = {{"/out", "FILE_REQUIRED"}, {"/out/gone.bin", "SFTP_PATH_NOT_FOUND"}};
  for (const auto& [source, code] : rows) {
    EXPECT_EQ(testing::errorCode(run(relayRequest("n3", ftp, "nosize-tab", source, shared->passwordUser, "pw-tab",
                                                  to.path()))),
              code)
        << source;
  }
  // Only the two good copies arrived; the refused rows left nothing.
  EXPECT_EQ(testing::namesIn(to.path()), (std::vector<std::string>{"listed.bin", "top.txt"}));
}

TEST_F(relay, RefusalsComeBeforeAnythingIsMeasured) {
  needFTP();
  const profile ftp = shared->ftp->profileFor("ftp");
  // The source does not exist: measuring it would answer that instead.
  json replace = relayRequest("x4", shared->keyUser, "", "/no/such", ftp, "ftp-tab", "/");
  replace["overwrite"] = true;
  // x1 names one tab for both sides, x2 has a source ending in a slash, x3 copies a folder between
  // FTP tabs, and x4 asks to overwrite on FTP. x3 uses two different tabs so that it does not also
  // meet x1's condition.
  const std::pair<json, std::string> rows[] = {
      {relayRequest("x1", shared->keyUser, "pw-tab", "/no/such", shared->passwordUser, "pw-tab", "/tmp"), "RELAY_INVALID"},
      {relayRequest("x2", shared->keyUser, "", "/no/such/", shared->passwordUser, "pw-tab", "/tmp"), "RELAY_INVALID"},
      {relayRequest("x3", ftp, "ftp-tab", "/no/such", ftp, "ftp-tab-2", "/", "folder"), "RELAY_FOLDER_FTP"},
      {replace, "FTP_REPLACE_UNAVAILABLE"},
  };
  for (const auto& [r, code] : rows) EXPECT_EQ(testing::errorCode(run(r)), code) << r["transferId"];
}

class relayStop : public relay {
 protected:
  // Runs the copy of a 4 MB file until the relay in front of `held` pauses
  // in the given phase, stops it, and answers what the copy answered.
  json stopIn(const std::string& phase, tcpRelay& held, const std::string& destination) {
    userFolder from(sshdServer::keyUser);
    testing::writeFile(from / "big.bin", testing::pattern(4 << 20, 7));
    own(from / "big.bin", sshdServer::keyUser, 0644);
    // Both limits fall well inside the 4194304 bytes of the file: 1048576 for the download, 262144
    // for the upload.
    held.pauseAfter(phase == "download" ? 1 << 20 : 256 << 10);
    const std::string id = "stop-" + phase;
    // Needs std::launch::async: a deferred call would start only at get(), after the wait below.
    // The lambda holds references to locals, which is sound because get() runs before they go.
    auto answer = std::async(std::launch::async, [&] {
      return run(relayRequest(id, shared->keyUser, "", from / "big.bin", shared->passwordUser, "pw-tab", destination));
    });
    // Asks for both signs: the reported phase shows which half is running, and the paused relay
    // shows that its data is held.
    bool caught = testing::waitFor([&] {
      json p = api({{"action", "transfer-progress"}, {"transferId", id}});
      return p.contains("progress") && p["progress"].value("phase", "") == phase && held.paused();
    });
    // The cancel goes out before the relay resumes; in the other order the rest of the file could
    // arrive and the copy finish.
    api({{"action", "cancel-transfer"}, {"transferId", id}});
    held.resume();
    json r = answer.get();
    // Checked only now, so that a missed pause still cancels, resumes and collects the copy.
    EXPECT_TRUE(caught);
    return r;
  }
};

TEST_F(relayStop, AStopInEitherHalfLeavesNothingBehind) {
  for (std::string phase : {"download", "upload"}) {
    SCOPED_TRACE(phase);
    userFolder to(sshdServer::passwordUser);
    // The download reads through the key user's relay and the upload writes through the password
    // user's, so each phase holds the relay its bytes pass.
    json r = stopIn(phase, phase == "download" ? *shared->toKey : *shared->toPassword, to.path());
    EXPECT_EQ(testing::errorCode(r), "TRANSFER_CANCELLED");
    EXPECT_EQ(testing::namesIn(to.path()), std::vector<std::string>{});
    // TearDown checks this too, but here the failure names its phase and is seen before the next
    // one starts.
    EXPECT_EQ(privateFolders(shared->scratch.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace corvidel
