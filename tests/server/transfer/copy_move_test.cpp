// Duplicates and moves on servers through the engine's actions: by the
// server itself (copy-data and hard links of the private sshd), through this
// computer (a server without copy-data, with 0600, 0644 and 0755 sources),
// a server that refuses copy-data, a hard link that loses a race for its
// name, FTP where the copy takes the first free name, and the server move's
// table of requests. Every server starts once for the program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "api/app.hpp"
#include "api/features.hpp"
#include "core/paths.hpp"
#include "ftp_servers.hpp"
#include "tree_testing.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "transfer/server_duplicate.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

// The private folders this feature makes in TMPDIR.
std::vector<std::string> privateFolders(const std::string& tmp) {
  std::vector<std::string> out;
  // rfind with position 0 can match only at the start, so this is a prefix test. An empty result
  // is what TearDown asks for after each test.
  for (const std::string& n : testing::namesIn(tmp))
    if (n.rfind("corvidel-duplicate-", 0) == 0) out.push_back(n);
  return out;
}

using testing::ftpServer;
using testing::ftpServerKind;
using testing::serverFolder;
using testing::sshdOptions;
using testing::sshdServer;

// Runs the server's SFTP side through a Python wrapper that gets args on its command line.
// CORVIDEL_SOURCE_DIR has to be a string literal, since it is joined to its neighbours at compile
// time.
sshdOptions wrapped(const std::string& args) {
  sshdOptions o;
  o.sftpCommand = "/usr/bin/python3 " CORVIDEL_SOURCE_DIR "/tests/peers/sftp_server_wrapper.py " + args;
  return o;
}

// Hands a file the test wrote to the key user, with its mode and time.
void own(const std::string& path, mode_t mode, time_t modified = 0) {
  // The owner is changed before the mode because chown can clear setuid and setgid bits; the other
  // way round, such a mode might not last.
  if (passwd* pw = ::getpwnam(sshdServer::keyUser)) (void)!::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  // 0 means the time is left as it is. Otherwise access and modification time both get the same
  // whole second.
  if (modified) {
    timespec t[2] = {{modified, 0}, {modified, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, 0), 0);
  }
}

// Does not follow links. On failure it records a test failure and returns a zeroed struct, so the
// comparisons that use it still run.
struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The servers differ in one respect each: stock is plain, noCopy has copy-data switched off,
// denied refuses it when asked, and late is set up for the lost race. One app talks to them and
// keeps their pins. The constructor's order matters: TMPDIR has to point at scratch before the
// features and the servers start.
struct peers {
  testing::tempFolder data, scratch;
  std::string savedTmp;
  app a{data.path()};
  std::unique_ptr<sshdServer> stock, noCopy, denied, late;
  std::unique_ptr<ftpServer> ftp;
  profile stockProfile, noCopyProfile, deniedProfile, lateProfile;

  peers() {
    // Members are built before this body runs, so only code that reads TMPDIR from here on sees
    // scratch.
    if (const char* t = std::getenv("TMPDIR")) savedTmp = t;
    // The private folders of copies through here go where the test looks.
    ::setenv("TMPDIR", scratch.path().c_str(), 1);
    ::chmod(scratch.path().c_str(), 0755);  // the servers' users reach their folders below it
    (void)startFeatures(a);
    if (sshdServer::available()) {
      stock = std::make_unique<sshdServer>();
      sshdOptions without;
      // With -P, OpenSSH's sftp-server takes a list of requests it will not serve, so a copy has
      // to find another way than copy-data.
      without.sftpFlags = "-P copy-data";
      noCopy = std::make_unique<sshdServer>(without);
      denied = std::make_unique<sshdServer>(wrapped("--deny copy-data"));
      // The wrapper is told this exact path, so the race test has to name its folder dupdst and
      // its file g.txt.
      late = std::make_unique<sshdServer>(wrapped("--late dupdst/g.txt"));
      stockProfile = pinned(*stock);
      noCopyProfile = pinned(*noCopy);
      deniedProfile = pinned(*denied);
      lateProfile = pinned(*late);
    }
    if (ftpServer::available(ftpServerKind::pyftpdlib))
      ftp = std::make_unique<ftpServer>(testing::ftpServerOptions{ftpServerKind::pyftpdlib, "none"});
  }
  ~peers() {
    // An empty savedTmp stands for a variable that was not set, so it is removed again and not set
    // to an empty string.
    if (savedTmp.empty()) ::unsetenv("TMPDIR");
    else ::setenv("TMPDIR", savedTmp.c_str(), 1);
  }
  // The pin goes into a, the same app whose handle and ssh the tests call. It has to be there
  // before the first request with this profile.
  profile pinned(const sshdServer& s) {
    profile p = testing::keyProfile(s);
    testing::pinHost(a, s, p);
    return p;
  }
};

peers* shared = nullptr;

class serverCopies : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { shared = new peers; }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void needSSHD() {
    if (!shared->stock) CORVIDEL_PEER_MISSING("needs root and sshd");
    for (auto* s : {shared->stock.get(), shared->noCopy.get(), shared->denied.get(), shared->late.get()})
      ASSERT_TRUE(s->started()) << s->log();
  }
  // Runs after each test, also after one that failed: whichever way a copy ended, its private
  // folder must be gone from scratch.
  void TearDown() override {
    if (shared) {
      EXPECT_EQ(privateFolders(shared->scratch.path()), std::vector<std::string>{});
    }
  }
  // Sends the action to the app in this process. An empty destination means the source's own
  // folder, which the first test confirms through once.destination. The tab matters for FTP, where
  // an earlier connect has signed it in; the SFTP tests leave it empty.
  static response duplicate(const profile& p, const std::string& folder, const std::string& name,
                            const std::string& destination = "", const std::string& kind = "file",
                            const std::string& tab = "") {
    request r;
    r.action = "duplicate-remote";
    r.transferId = "dup";
    r.path = folder;
    r.name = name;
    r.kind = kind;
    r.destination = destination;
    r.profile = p;
    r.connectionId = tab;
    return shared->a.handle(context(), r);
  }
  // A response without a copy gives an empty list, so a comparison with the expected names fails
  // cleanly instead of reading an empty optional.
  static std::vector<std::string> namesOf(const response& r) {
    return r.copy ? r.copy->names : std::vector<std::string>{};
  }
};

TEST_F(serverCopies, TheServerCopiesByItselfKeepingModeAndTime) {
  needSSHD();
  serverFolder f;
  testing::writeFile(f / "f.txt", "server data");
  // The time lies years in the past, so a copy that merely got the current time cannot pass the
  // check below, and 0640 is a mode a new file would not usually get.
  own(f / "f.txt", 0640, 1500000000);
  response once = duplicate(shared->stockProfile, f.path(), "f.txt");
  ASSERT_FALSE(once.error) << once.error->code << " " << once.error->next;
  EXPECT_EQ(namesOf(once), std::vector<std::string>{"f copy.txt"});
  EXPECT_TRUE(once.copy.value().server);
  EXPECT_EQ(once.copy.value().files, 1u);
  EXPECT_EQ(once.destination, f.path());
  EXPECT_EQ(testing::readFile(f / "f copy.txt"), "server data");
  EXPECT_EQ(statOf(f / "f copy.txt").st_mode & 07777, 0640u);
  EXPECT_EQ(statOf(f / "f copy.txt").st_mtim.tv_sec, 1500000000);
  // "f copy.txt" is taken by now, so the number goes in before the extension and starts at 2.
  EXPECT_EQ(namesOf(duplicate(shared->stockProfile, f.path(), "f.txt")), std::vector<std::string>{"f copy 2.txt"});
  // The exact list also shows that no temporary name is left behind. A space sorts before a dot,
  // which puts "f copy 2.txt" ahead of "f copy.txt" and both ahead of "f.txt".
  EXPECT_EQ(f.names(), (std::vector<std::string>{"f copy 2.txt", "f copy.txt", "f.txt"}));
}

TEST_F(serverCopies, ThroughHereEveryByteMovesTwiceAndModesAreKept) {
  needSSHD();
  serverFolder f;
  for (mode_t mode : {0600, 0644, 0755}) {
    SCOPED_TRACE(mode);
    // to_string writes the mode in decimal, so 0600, 0644 and 0755 give m384.bin, m420.bin and
    // m493.bin. The trace above shows the same decimal numbers.
    const std::string name = "m" + std::to_string(mode) + ".bin";
    testing::writeFile(f / name, testing::pattern(100000, static_cast<int>(mode)));
    own(f / name, mode);
    // These tests call duplicateRemote directly and not through the action, so that they keep the
    // progress object and can read its totals afterwards.
    transferProgress progress{"", [] {}};
    duplicateRequest req{f.path(), name, "file", "", "", "en", shared->noCopyProfile};
    auto out = duplicateRemote(context(), progress, req, shared->a.ssh, {});
    ASSERT_FALSE(out.fault) << out.fault->code << " " << out.fault->next;
    EXPECT_FALSE(out.copy.server);
    ASSERT_EQ(out.copy.names.size(), 1u);
    const std::string copy = f / out.copy.names[0];
    EXPECT_EQ(testing::readFile(copy), testing::readFile(f / name));
    EXPECT_EQ(statOf(copy).st_mode & 07777, mode);
    auto seen = progress.snapshot();
    // The file's 100000 bytes come down and go up again, so both the total and the bytes moved are
    // 200000. A total that was never set reads as -1 and fails here without throwing.
    EXPECT_EQ(seen.total.value_or(-1), 200000);
    EXPECT_EQ(seen.bytes, 200000);
  }
}

TEST_F(serverCopies, ACopyDataRefusalIsTheAnswerWithoutADownload) {
  needSSHD();
  serverFolder f;
  testing::writeFile(f / "r.txt", "refused");
  own(f / "r.txt", 0644);
  transferProgress progress{"", [] {}};
  duplicateRequest req{f.path(), "r.txt", "file", "", "", "en", shared->deniedProfile};
  auto out = duplicateRemote(context(), progress, req, shared->a.ssh, {});
  // Being refused is different from lacking copy-data: noCopy falls back to a copy through here,
  // while this server's refusal ends the request.
  ASSERT_TRUE(out.fault);
  EXPECT_EQ(out.fault->code, "SFTP_PERMISSION_DENIED");
  EXPECT_EQ(progress.snapshot().bytes, 0);
  // The text "refused" is 7 bytes long; a plan to go through this computer would have made the
  // total 14.
  EXPECT_EQ(progress.snapshot().total.value_or(-1), 7);  // not twice: nothing came down
  EXPECT_EQ(f.names(), std::vector<std::string>{"r.txt"});
}

// In another folder the copy first tries the source's own name, g.txt. The hard link cannot
// replace an existing file, so it fails on that name, and the copy moves on to "g copy.txt"
// without touching what was there.
TEST_F(serverCopies, AHardLinkThatLosesTheRaceTakesTheNextName) {
  needSSHD();
  serverFolder f;
  ASSERT_EQ(::mkdir((f / "src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((f / "dupdst").c_str(), 0755), 0);
  own(f / "src", 0755);
  own(f / "dupdst", 0755);
  testing::writeFile(f / "src/g.txt", "mine");
  testing::writeFile(f / "dupdst/g.txt", "theirs");
  own(f / "src/g.txt", 0644);
  own(f / "dupdst/g.txt", 0644);
  // The server's first look says the name is free; the hard link then meets it.
  response r = duplicate(shared->lateProfile, f / "src", "g.txt", f / "dupdst");
  ASSERT_FALSE(r.error) << r.error->code << " " << r.error->next;
  EXPECT_EQ(namesOf(r), std::vector<std::string>{"g copy.txt"});
  EXPECT_EQ(testing::readFile(f / "dupdst/g.txt"), "theirs");
  EXPECT_EQ(testing::readFile(f / "dupdst/g copy.txt"), "mine");
  // Two names and no more: the file that was linked into place has not stayed behind under a
  // temporary name.
  EXPECT_EQ(testing::namesIn(f / "dupdst"), (std::vector<std::string>{"g copy.txt", "g.txt"}));
}

TEST_F(serverCopies, RefusalsBeforeAnyWrite) {
  needSSHD();
  serverFolder f;
  testing::writeFile(f / "a.txt", "a");
  own(f / "a.txt", 0644);
  ASSERT_EQ(::mkdir((f / "dir").c_str(), 0755), 0);
  own(f / "dir", 0755);
  // Each row breaks one rule: a folder named as such, a folder passed off as a file, a destination
  // that is a file, a destination with a trailing slash, and a name that climbs out of its folder.
  struct row {
    std::string name, kind, destination, code;
  } rows[] = {
      {"dir", "folder", "", "DUPLICATE_FILES_ONLY"},
      {"dir", "file", "", "DUPLICATE_FILES_ONLY"},
      {"a.txt", "file", f / "a.txt", "FOLDER_REQUIRED"},
      {"a.txt", "file", f / "dir/", "INVALID_DESTINATION"},
      {"../a.txt", "file", "", "COPY_INVALID"},
  };
  for (const row& r : rows) {
    response out = duplicate(shared->stockProfile, f.path(), r.name, r.destination, r.kind);
    EXPECT_EQ(testing::codeOf(out.error), r.code) << r.name << " " << r.destination;
    // The guard matters if a row unexpectedly succeeds: the code check above has then failed
    // already, and there is no error to read.
    if (out.error) {
      EXPECT_TRUE(out.error->noRetry);
    }
  }
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a.txt", "dir"}));
  EXPECT_TRUE(testing::namesIn(f / "dir").empty());
}

TEST_F(serverCopies, OverFTPTheCopyTakesTheFirstFreeName) {
  if (!shared->ftp) CORVIDEL_PEER_MISSING("needs pyftpdlib");
  ASSERT_TRUE(shared->ftp->started());
  testing::writeFile(shared->ftp->home() + "/n.txt", "ftp data");
  // Takes the first name a copy would get, so the next free one is "n copy 2.txt".
  testing::writeFile(shared->ftp->home() + "/n copy.txt", "older copy");
  request connect;
  connect.action = "connect";
  connect.profile = shared->ftp->profileFor("ftp");
  connect.password = ftpServer::password;
  connect.connectionId = "ftp-tab";
  ASSERT_EQ(testing::codeOf(shared->a.handle(context(), connect).error), "none");
  // Uses the tab signed in just above and passes no password itself.
  response r = duplicate(shared->ftp->profileFor("ftp"), "/", "n.txt", "", "file", "ftp-tab");
  ASSERT_FALSE(r.error) << r.error->code << " " << r.error->next;
  auto names = namesOf(r);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "n copy 2.txt");
  EXPECT_EQ(testing::readFile(shared->ftp->home() + "/" + names[0]), "ftp data");
  EXPECT_EQ(testing::leftoversIn(shared->ftp->home()), 0u);
  EXPECT_EQ(testing::readFile(shared->ftp->home() + "/n copy.txt"), "older copy");
  // False means the bytes went through this computer, as with the SFTP server that lacks
  // copy-data.
  EXPECT_FALSE(r.copy.value().server);
}

// --- moves on the server --------------------------------------------------------

TEST_F(serverCopies, ServerMovesNeverReplace) {
  needSSHD();
  serverFolder f;
  for (auto d : {"src", "dst", "src/dir"}) {
    ASSERT_EQ(::mkdir((f / d).c_str(), 0755), 0);
    own(f / d, 0755);
  }
  for (auto n : {"src/a.txt", "src/b.txt", "src/taken.txt", "dst/taken.txt", "dst/file"}) {
    // Each file holds its own starting path, so its content later tells where it came from:
    // dst/a.txt must read "src/a.txt", and dst/taken.txt must still read "dst/taken.txt".
    testing::writeFile(f / n, n);
    own(f / n, 0644);
  }
  struct row {
    std::string name, kind, destination, code;
    bool movedAway;
  } rows[] = {
      {"a.txt", "file", "dst", "none", true},
      {"b.txt", "file", "src", "none", false},
      {"taken.txt", "file", "dst", "DESTINATION_EXISTS", false},
      {"b.txt", "file", "dst/", "INVALID_DESTINATION", false},
      {"b.txt", "file", "dst/../dst", "INVALID_DESTINATION", false},
      {"b.txt", "folder", "dst", "ENTRY_CHANGED", false},
      {"b.txt", "file", "dst/file", "FOLDER_REQUIRED", false},
      {"dir", "folder", "dst", "none", true},
  };
  for (const row& r : rows) {
    request q;
    q.action = "move-remote";
    q.path = f / "src";
    q.name = r.name;
    q.kind = r.kind;
    q.destination = f / r.destination;
    q.profile = shared->stockProfile;
    response out = shared->a.handle(context(), q);
    EXPECT_EQ(testing::codeOf(out.error), r.code) << r.name << " → " << r.destination;
    struct stat st {};
    // lstat fails once the name has left src, so this is true for a real move. It is checked for
    // refused rows as well, where the source has to be still in place.
    EXPECT_EQ(::lstat((f / ("src/" + r.name)).c_str(), &st) != 0, r.movedAway) << r.name;
  }
  EXPECT_EQ(testing::readFile(f / "dst/taken.txt"), "dst/taken.txt");
  EXPECT_EQ(testing::readFile(f / "dst/a.txt"), "src/a.txt");

  // FTP has no safe move: refused before any connection is tried.
  request q;
  q.action = "move-remote";
  q.path = "/";
  q.name = "a.txt";
  q.kind = "file";
  q.destination = "/dst";
  q.profile.protocol = "ftp";
  q.profile.host = "127.0.0.1";
  q.profile.port = 1;  // nothing listens there
  q.profile.user = "nobody";
  response out = shared->a.handle(context(), q);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->code, "MOVE_UNAVAILABLE");
  // The title is compared word for word, so a change to that wording has to be made here too.
  EXPECT_EQ(out.error->title, "Use SFTP to move server items");
}

}  // namespace
}  // namespace corvidel
