// SFTP sessions against a private sshd: key and password sign-in, the shared
// master, control sockets and folders, the back-off and the error classes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "ssh/askpass.hpp"
#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {
namespace {

using testing::keyProfile;
using testing::passwordProfile;
using testing::sshdOptions;
using testing::sshdServer;

// Runs real ssh sessions and judges them by the code string that codeOf makes of the returned
// problem, "none" when there is none. The usual path is to start an sshdServer, store its host key
// with pinHost, then call listHome, which opens a session through openSession and lists the folder
// it lands in. The app's ssh state outlives a listing, so a master or a back-off pause left by one
// call decides the next, and the order of calls inside a test matters. Where a code cannot tell a
// shared connection from a new one, the sign-ins counted in the server's log do.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search resumes one character after the start of a match, so overlapping matches count too:
  // "aa" is found twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class session : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    a.ssh.helper = CORVIDEL_ENGINE;
  }
  // GoogleTest runs this even when SetUp skipped or failed, so closing must also work for an app
  // that never opened a connection.
  void TearDown() override { closeSharedConnections(a.ssh); }

  // Returns nothing on success. `out` is written only after the listing worked, so a failed call
  // leaves the caller's value as it was. With `extra` set the session runs only over a master that
  // already stands; without one it ends in NO_SHARED_CONNECTION instead of signing in.
  std::optional<problem> listHome(const profile& p, listing* out = nullptr, bool extra = false) {
    return openSession(a.ssh, context(), p, sessionListLimit, extra, [&](wire& w) {
      auto l = listFolder(w, ".");
      if (!l) return std::optional(explain("List server folder", l.failure()));
      if (out) *out = *l;
      return std::optional<problem>();
    });
  }

  // The path depends on the app's ssh state as well as on the profile, and goes through checked()
  // first, as it does in the other callers of sshControlPath here. An empty string means that no
  // path could be given.
  std::string socketOf(const profile& p) {
    auto s = sshControlPath(a.ssh, checked(p).value);
    return s ? *s : std::string();
  }

  // Must stay above `a`: members are initialised in the order of declaration and the app takes its
  // path from this folder. Destruction runs the other way, so the folder outlives the app.
  testing::tempFolder data;
  app a{data.path()};
};

using testing::codeOf;

TEST_F(session, keySignInListsTheHomeFolder) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  listing l;
  auto pr = listHome(p, &l);
  ASSERT_FALSE(pr) << pr->code << " " << pr->title;
  // The listing was asked for ".", so an absolute path here shows that the server's answer was
  // resolved and not the request echoed.
  EXPECT_EQ(l.path, "/home/corvkey");
  EXPECT_EQ(l.parent, "/home");
  struct stat st {};
  EXPECT_EQ(::lstat(socketOf(p).c_str(), &st), 0) << "a master was started";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST_F(session, passwordSignInThenASecondSessionOverTheMasterWithoutAPrompt) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = passwordProfile(server);
  testing::pinHost(a, server, p);
  p.password = sshdServer::password();
  ASSERT_EQ(codeOf(listHome(p)), "none");
  // No password at all now: only the running master can sign this in.
  p.password.clear();
  listing l;
  ASSERT_EQ(codeOf(listHome(p, &l)), "none");
  EXPECT_EQ(l.path, "/home/corvpw");
  EXPECT_EQ(codeOf(listHome(p, nullptr, true)), "none") << "an extra session over the master";
  // Three listings succeeded but the log holds one sign-in, so the second and third ran over the
  // first one's master.
  EXPECT_EQ(count(server.log(), "Accepted password for corvpw"), 1u);
}

TEST_F(session, signInFailures) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = passwordProfile(server);
  testing::pinHost(a, server, p);
  // No password, no key: the server asks for one; not charged.
  EXPECT_EQ(codeOf(listHome(p)), "PASSWORD_REQUIRED");
  // The repeat is the proof: had the first attempt been charged, this one would return
  // RECONNECT_PAUSED.
  EXPECT_EQ(codeOf(listHome(p)), "PASSWORD_REQUIRED");
  // A wrong password is refused and charged: the next attempt waits.
  p.password = "wrong";
  EXPECT_EQ(codeOf(listHome(p)), "LOGIN_REJECTED");
  p.password = sshdServer::password();
  // Even the right password is held back, because the pause is applied before a sign-in is tried.
  EXPECT_EQ(codeOf(listHome(p)), "RECONNECT_PAUSED");
  // Back-off is kept by endpoint, so reporting a success for it lifts the pause at once and the
  // next listing needs no waiting.
  a.ssh.backoff.succeeded(endpoint(checked(p).value));
  EXPECT_EQ(codeOf(listHome(p)), "none");
}

TEST_F(session, withoutAPinNothingIsStarted) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  // Compared with a count taken beforehand rather than with zero, so that connections logged
  // before the listing do not matter.
  const std::size_t before = count(server.log(), "Connection from");
  EXPECT_EQ(codeOf(listHome(keyProfile(server))), "NOT_TRUSTED");
  EXPECT_EQ(count(server.log(), "Connection from"), before);
}

TEST_F(session, errorClassesFromTheRealServer) {
  sshdServer plain;
  sshdOptions noSftp;
  noSftp.sftp = false;
  sshdServer without(noSftp);
  ASSERT_TRUE(plain.started() && without.started());

  profile changed = keyProfile(plain);
  testing::pinHost(a, without, changed);  // the other server's key under this endpoint
  EXPECT_EQ(codeOf(listHome(changed)), "HOST_KEY_REJECTED");

  profile sub = keyProfile(without);
  // This profile gets the right key of its server, so the sign-in succeeds and the missing sftp
  // subsystem is the first thing that can fail.
  testing::pinHost(a, without, sub);
  EXPECT_EQ(codeOf(listHome(sub)), "SUBSYSTEM");

  profile refused = keyProfile(plain);
  // The port changes before the pin is stored, because the pin belongs to the endpoint, port
  // included. Pinned under the old port, the listing would stop at NOT_TRUSTED and never try to
  // connect.
  refused.port = 1;
  testing::pinHost(a, plain, refused);
  EXPECT_EQ(codeOf(listHome(refused)), "UNREACHABLE");
  // An unreachable server is charged, unlike the classes repeated below. The pause covers port 1
  // only, so the next listings on the real port of `plain` still get their own answer.
  EXPECT_EQ(codeOf(listHome(refused)), "RECONNECT_PAUSED");
  // Host key, sign-in-required and subsystem failures are never charged.
  EXPECT_EQ(codeOf(listHome(changed)), "HOST_KEY_REJECTED");
  EXPECT_EQ(codeOf(listHome(sub)), "SUBSYSTEM");
}

TEST_F(session, aLongBannerDoesNotDecideTheClass) {
  // Each line has 49 characters with its newline, so 400 of them make a banner of 19,600 bytes.
  sshdOptions o;
  // Longer than the kept error output, and worded like other classes.
  for (int i = 0; i < 400; ++i) o.banner += "Permission denied. Host key verification failed.\n";
  sshdServer server(o);
  ASSERT_TRUE(server.started());
  profile key = keyProfile(server);
  testing::pinHost(a, server, key);
  EXPECT_EQ(codeOf(listHome(key)), "none");
  profile sub = passwordProfile(server);
  sub.port = server.port();
  // The pin stored for the key account serves this one too, as both share the endpoint. With no
  // password set, the class must come from ssh's own last words and not from the "Permission
  // denied" or "Host key" text in the banner.
  EXPECT_EQ(codeOf(listHome(sub)), "PASSWORD_REQUIRED");
}

TEST_F(session, aStaleControlSocketIsReplaced) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  // A socket file left by a master that is gone: nothing listens on it.
  std::string stale = socketOf(p);
  // Stops here because on Linux a bind to an empty path creates no file, and the test would go on
  // without a stale socket.
  ASSERT_FALSE(stale.empty());
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, stale.c_str());
  // bind creates the socket file, and closing the descriptor does not remove it. As listen was
  // never called, a later connect to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  EXPECT_FALSE(existingShare(a.ssh, context(), {"-F", "none"}, checked(p).value));
  // An extra session neither replaces the stale file nor starts a master; the ordinary listing
  // that follows does both, after which the same extra call works.
  EXPECT_EQ(codeOf(listHome(p, nullptr, true)), "NO_SHARED_CONNECTION");
  EXPECT_EQ(codeOf(listHome(p)), "none");
  EXPECT_EQ(codeOf(listHome(p, nullptr, true)), "none");
  // One sign-in for the two listings that worked: the ordinary one started the master and the
  // extra one used it.
  EXPECT_EQ(count(server.log(), "Accepted publickey for corvkey"), 1u);
}

TEST_F(session, anUnsafeControlFolderTurnsSharingOff) {
  // mkdir's mode is reduced by the umask, so chmod sets 0755 exactly. Under umask 077 the folder
  // would otherwise come out as 0700, which is private, and sharing would stay on. The variable
  // has to be set before the first control path is asked for.
  testing::tempFolder runtime;
  ::chmod(runtime.path().c_str(), 0700);
  ::mkdir((runtime / "corvidel").c_str(), 0755);
  ::chmod((runtime / "corvidel").c_str(), 0755);
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  EXPECT_EQ(codeOf(listHome(p)), "none");  // direct
  EXPECT_EQ(codeOf(listHome(p)), "none");
  // Two listings give two sign-ins, where a working master would have kept it at one.
  EXPECT_EQ(count(server.log(), "Accepted publickey for corvkey"), 2u);
  // `ls -A` also prints hidden names, so empty output means that nothing at all was put in the
  // folder.
  EXPECT_EQ(testing::runProgram({"ls", "-A", runtime / "corvidel"}).out, "");
  // A password cannot be handed over without the private folder.
  profile pw = passwordProfile(server);
  testing::pinHost(a, server, pw);
  pw.password = sshdServer::password();
  EXPECT_EQ(codeOf(listHome(pw)), "ASKPASS_UNAVAILABLE");
  ::unsetenv("XDG_RUNTIME_DIR");
}

// Compares paths only; no session is opened, so the changed port needs no server behind it.
TEST_F(session, mastersAreSeparateForKeyPinAndAccount) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  profile otherKey = p;
  otherKey.key = server.clientKey() + ".pub";  // another existing file
  profile config = p;
  config.useSSHConfig = true;
  profile otherPort = p;
  otherPort.port = p.port + 1;
  std::set<std::string> sockets{socketOf(p), socketOf(otherKey), socketOf(config), socketOf(otherPort)};
  // A set drops equal entries, so four left of four means that no two of these profiles would
  // share a master.
  EXPECT_EQ(sockets.size(), 4u);
  // Same profile, other data folder: the path must differ as well, since each app keeps its own
  // pins and a master opened under one must not serve the other.
  app b(data / "other");
  EXPECT_NE(*sshControlPath(b.ssh, checked(p).value), socketOf(p));
}

TEST_F(session, closingUnusedMastersKeepsTheOnesInUse) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile key = keyProfile(server);
  profile pw = passwordProfile(server);
  testing::pinHost(a, server, key);
  pw.password = sshdServer::password();
  ASSERT_EQ(codeOf(listHome(key)), "none");
  ASSERT_EQ(codeOf(listHome(pw)), "none");
  // Cleared so that the last listing for this account can succeed only over a live master;
  // PASSWORD_REQUIRED then shows that the master is gone and not just its file.
  pw.password.clear();
  // The list names the profiles to keep. The master of `key` is in it and stays, the one of `pw`
  // is not and is ended.
  closeUnusedShares(a.ssh, {key});
  EXPECT_TRUE(existingShare(a.ssh, context(), {"-F", "none"}, checked(key).value));
  struct stat st {};
  EXPECT_NE(::lstat(socketOf(pw).c_str(), &st), 0) << "the unused master's socket is gone";
  EXPECT_EQ(codeOf(listHome(pw)), "PASSWORD_REQUIRED");
  closeSharedConnections(a.ssh);
  EXPECT_NE(::lstat(socketOf(key).c_str(), &st), 0);
}

TEST_F(session, workThatFailsAfterTheLimitIsAClosedConnection) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  // The shared connection stands first, so the limit falls in the work and
  // not in a sign-in that a busy machine makes slow.
  ASSERT_EQ(codeOf(listHome(p)), "none");
  constexpr auto limit = std::chrono::seconds(8);
  // Tells a session that ran into the limit during its work from one that never opened. Both
  // return a problem, so the check for one alone would not do.
  std::atomic<bool> working{false};
  auto pr = openSession(a.ssh, context(), p, limit, false, [&](wire& w) {
    working = true;
    // The wait could last 60 s but the session has 8, so it is the end of the session that wakes
    // it, and the listing then runs on a connection that is gone.
    w.ctx->waitFor(std::chrono::seconds(60));  // until the limit ends the session
    auto l = listFolder(w, ".");
    return l ? std::optional<problem>() : std::optional(explain("List server folder", l.failure()));
  });
  ASSERT_TRUE(pr);
  ASSERT_TRUE(working) << "the session never opened within " << limit.count() << " s: " << pr->code << " "
                       << pr->title;
  EXPECT_EQ(pr->code, "CONNECTION_CLOSED");
  EXPECT_EQ(pr->stage, "Transfer");
}

TEST_F(session, aThirdSessionOnAMasterThatAllowsTwoGetsAConnectionOfItsOwn) {
  constexpr auto holdLimit = std::chrono::seconds(20);  // safety limit; sessions open in a second
  sshdOptions o;
  o.maxSessions = 2;
  sshdServer server(o);
  ASSERT_TRUE(server.started());
  profile p = keyProfile(server);
  testing::pinHost(a, server, p);
  ASSERT_EQ(codeOf(listHome(p)), "none");  // the master stands
  // `open` counts sessions whose work has begun, `ended` counts threads whose openSession has
  // returned for whatever reason. Together they let the wait below stop early when a holder fails.
  std::atomic<int> open{0}, ended{0};
  context release;
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The elements are read after the joins.
  std::vector<std::string> codes(2);
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i)
    holders.emplace_back([&, i] {
      codes[i] = codeOf(openSession(a.ssh, context(), p, sessionListLimit, false, [&](wire&) {
        ++open;
        release.waitFor(holdLimit);
        return std::optional<problem>();
      }));
      ++ended;
    });
  // Both sessions stand before the third is asked for; a holder that ended
  // first never opened its session.
  auto until = std::chrono::steady_clock::now() + holdLimit;
  // Ends in one of three ways: both sessions are open, a holder has already finished, or 20 s have
  // passed.
  while (open < 2 && ended == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (open < 2) {
    // FAIL returns from the test, and destroying a thread that was not joined would terminate the
    // program. Cancelling first lets the holders leave their wait at once instead of after 20 s.
    release.cancel();
    for (auto& t : holders) t.join();
    FAIL() << "the two sessions did not both open: " << codes[0] << ", " << codes[1] << "\n" << server.log();
  }
  // The server refuses a third session on the master's connection; ssh then
  // connects on its own, which a key allows.
  auto third = listHome(p);
  // Comes after the third listing has returned; released earlier, a holder would free its place
  // and the server would have nothing to refuse.
  release.cancel();
  for (auto& t : holders) t.join();
  EXPECT_EQ(codes, (std::vector<std::string>{"none", "none"}));
  EXPECT_EQ(codeOf(third), "none");
  EXPECT_EQ(count(server.log(), "no more sessions"), 1u);
  // One sign-in for the master and one for the third session's own connection; the two holders add
  // none.
  EXPECT_EQ(count(server.log(), "Accepted publickey for corvkey"), 2u);
}

TEST_F(session, pathsWithPercentSignsAndBlanksReachSshIntact) {
  sshdServer server;
  ASSERT_TRUE(server.started());
  // A data folder (so the pin file) and a key whose paths ssh would expand.
  app b(data / "my data 100%h");
  ASSERT_EQ(::mkdir(b.data.c_str(), 0700), 0);
  profile p = keyProfile(server);
  // In such paths ssh replaces %d with the local home folder and %% with a single %, so without
  // escaping it would look for a different file.
  p.key = data / "key %d %%";
  // Mode 0600 because ssh ignores a private key that others can read.
  testing::writeFile(p.key, testing::readFile(server.clientKey()), 0600);
  testing::pinHost(b, server, p);
  auto pr = openSession(b.ssh, context(), p, sessionListLimit, false,
                        [](wire& w) { return w.realpath(".") ? std::optional<problem>() : std::optional(issue("", "X", "", "")); });
  EXPECT_EQ(codeOf(pr), "none");
  // TearDown closes the masters of the fixture's app only, so this one has to be closed here.
  closeSharedConnections(b.ssh);
  // A data folder holding "${" cannot be named to ssh at all.
  app c(data / "x${HOME}");
  ASSERT_EQ(::mkdir(c.data.c_str(), 0700), 0);
  testing::pinHost(c, server, p);
  // The key with percent signs worked just above, so the data folder is the only thing left that
  // can cause this refusal.
  EXPECT_EQ(codeOf(openSession(c.ssh, context(), p, sessionListLimit, false, [](wire&) { return std::optional<problem>(); })),
            "TRUST_STORE");
}

// The classifier on what this machine's ssh prints against the test server.
TEST_F(session, classifierOnCapturedOutput) {
  sshdOptions noSftp;
  noSftp.sftp = false;
  sshdServer server, without(noSftp);
  ASSERT_TRUE(server.started() && without.started());
  testing::tempFolder t;
  testing::writeFile(t / "pin", server.hostKeyLine() + "\n" + without.hostKeyLine() + "\n");
  testing::writeFile(t / "empty", "");
  // The key of `without` stands for `server`'s endpoint: a changed key.
  std::string other = without.hostKeyLine();
  other = server.hostKeyLine().substr(0, server.hostKeyLine().find(' ')) + other.substr(other.find(' '));
  testing::writeFile(t / "changed", other + "\n");
  // A port that accepts and never speaks.
  const auto quiet = testing::listenOnLoopback();
  ASSERT_TRUE(quiet.fd);
  const int quietPort = quiet.port;

  // Runs ssh once with these settings and returns the class followed by the raw error output. The
  // comparisons use only the part before the first blank.
  auto capture = [&](const std::string& known, int port, const std::string& user,
                     std::vector<std::string> extra, const std::string& secret = {}) {
    std::vector<std::string> argv{"ssh", "-F", "none", "-o", "BatchMode=yes", "-o",
                                  "StrictHostKeyChecking=yes", "-o", *knownHostsOption(known),
                                  "-o", "GlobalKnownHostsFile=none", "-o", "ConnectTimeout=2",
                                  "-o", "LogLevel=ERROR", "-p", std::to_string(port), "-l", user};
    // Options go in before the host is appended, since ssh would take anything after the host and
    // "sftp" as part of the request.
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::unique_ptr<askpassServer> helper;
    if (!secret.empty()) {
      auto started = startAskpassFor(*runtimeFolder(), secret, "", 1);
      helper = std::move(*started);
      allowPasswordPrompt(argv);
    }
    argv.insert(argv.end(), {"-s", "--", "127.0.0.1", "sftp"});
    toolOptions o;
    o.captureErr = true;
    o.environment = sshEnv(helper.get(), CORVIDEL_ENGINE);
    auto r = runTool(context(), argv, o);
    // The last argument says whether a password was offered. The same refusal by the server is
    // LOGIN_REJECTED with one and PASSWORD_REQUIRED without, as the two "corvpw" calls on
    // server.port() show.
    return connectionIssue(r.err, false, helper != nullptr).code + " <- " + r.err;
  };
  auto code = [](const std::string& s) { return s.substr(0, s.find(' ')); };
  const std::vector<std::string> key{"-o", "IdentitiesOnly=yes", "-i", server.clientKey()};
  EXPECT_EQ(code(capture(t / "pin", 1, "corvpw", {})), "UNREACHABLE");
  EXPECT_EQ(code(capture(t / "empty", server.port(), "corvpw", {})), "HOST_KEY_REJECTED");
  // The kernel completes the connection from the listen queue, so ssh connects and then waits for
  // a greeting until ConnectTimeout ends it after 2 s. That counts as unreachable too.
  EXPECT_EQ(code(capture(t / "pin", quietPort, "corvpw", {})), "UNREACHABLE");
  EXPECT_EQ(code(capture(t / "pin", server.port(), "corvpw", {}, "wrong-password")), "LOGIN_REJECTED");
  EXPECT_EQ(code(capture(t / "pin", server.port(), "corvpw", {})), "PASSWORD_REQUIRED");
  EXPECT_EQ(code(capture(t / "pin", without.port(), "corvkey",
                         {"-o", "IdentitiesOnly=yes", "-i", without.clientKey()})),
            "SUBSYSTEM");
  EXPECT_EQ(code(capture(t / "changed", server.port(), "corvkey", key)), "HOST_KEY_REJECTED");
}

}  // namespace
}  // namespace corvidel
