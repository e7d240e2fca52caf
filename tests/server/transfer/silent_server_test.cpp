// A server that stops answering while its connection stays up (the test
// sshd's sftp subsystem is the wrapper, which never answers the request it
// is told to, or stops itself and its server with SIGSTOP): every operation
// that waits on it ends with a problem in its own words, the long ones
// after the stall limit the transfers use, and the work gate is free again
// for the next action. A server that stops as the session ends, after its
// last reply, holds no answer back. A digest of a server file whose one
// READ goes unanswered while the later ones are answered ends at once,
// without holding the rest of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include "api/features.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/content_digest.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::writeFile;

// Bounds every wait on the engine: far above the stall limit and the
// listing's own limit, far below the operations' time limits.
constexpr auto answerWait = std::chrono::seconds(90);

// A size in bytes from a line of /proc/self/status ("VmRSS:", "VmHWM:").
std::optional<std::uint64_t> statusBytes(std::string_view field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  return std::nullopt;
}

// Sets this process's peak resident size (VmHWM) to what it holds now.
bool resetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// A file of real bytes (no hole), written a piece at a time, so making it
// costs this process no memory.
void writeLarge(const std::string& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  const std::string piece = testing::pattern(1 << 20, 7);
  for (std::uint64_t left = size; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
    left -= n;
  }
  ASSERT_EQ(::close(fd), 0);
}

// The file as the server lists it, as a scan finds it.
entry listedOn(wire& w, const std::string& folder, const std::string& name) {
  entry found;
  auto listed = listFolder(w, folder);
  EXPECT_TRUE(listed) << folder << ": " << listed.failure().message();
  if (listed)
    for (const entry& e : listed->entries)
      if (e.name == name) found = e;
  EXPECT_EQ(found.name, name) << "not listed in " << folder;
  return found;
}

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
    if (!control) return;
    writeFile(words(), "", 0644);
    killStopped();  // a stopped server is never left behind
  }

  // The next session never answers the first request of this type; the
  // wrapper marks the drop in the server folder (which its user owns).
  void silenceFirst(const std::string& op) { writeFile(words(), "swallow " + op + " 1 " + there.path() + "\n", 0644); }
  bool dropped() const { return ::access((there / "swallowed").c_str(), F_OK) == 0; }
  // The next session's server and wrapper stop (SIGSTOP) on the first
  // request of this type, or ("end") once the session's end begins.
  void stopAt(const std::string& op) {
    writeFile(words(), (op == "end" ? "stop-at-end " : "stop " + op + " 1 ") + there.path() + "\n", 0644);
  }
  bool stopped() const { return ::access((there / "stopped").c_str(), F_OK) == 0; }
  void forgetMarks() const {
    for (const char* mark : {"swallowed", "stopped"}) ::unlink((there / mark).c_str());
  }
  // Kills the processes the wrapper stopped, by the ids it wrote, and waits
  // until they ended: once their client is gone they hang below no sshd.
  void killStopped() const {
    std::istringstream ids(testing::readFile(there / "stopped"));
    for (pid_t pid; ids >> pid;) {
      if (pid <= 1) continue;
      ::kill(pid, SIGKILL);
      const bool ended = testing::waitFor([&] { return gone(pid); }, answerWait);
      EXPECT_TRUE(ended) << "process " << pid << " of the stopped server still runs";
    }
    ::unlink((there / "stopped").c_str());
  }
  // Gone, or a zombie nobody reaped yet.
  static bool gone(pid_t pid) {
    const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
  }
  // Ends a stopped server's processes, and the master a case used.
  void endStoppedServer() {
    writeFile(words(), "", 0644);
    killStopped();
    closeSharedConnections(a.ssh);
    a.ssh.share = false;
  }

  // The server folder `name` with a file in it, owned by the server's user.
  void serverTree(const std::string& name) {
    ::mkdir((there / name).c_str(), 0755);
    writeFile(there / (name + "/inner.txt"), "inner\n");
    testing::giveTree(there.path(), testing::sshdServer::keyUser);
  }

  request base(const std::string& action) const {
    request r;
    r.action = action;
    r.profile = p;
    return r;
  }
  request fileTransfer(const std::string& id, const std::string& direction, const std::string& source,
                       const std::string& path) const {
    request r = base("transfer");
    r.transferId = id;
    r.kind = "file";
    r.direction = direction;
    r.source = source;
    r.path = path;
    return r;
  }
  // An item of the server folder.
  request serverItem(const std::string& action, const std::string& name, const std::string& kind = "file") const {
    request r = base(action);
    r.path = there.path();
    r.name = name;
    r.kind = kind;
    return r;
  }
  // The comparison of the local and the server folder.
  request scan(const std::string& id, bool contents = false) const {
    request r = base("compare-tree");
    r.path = here.path();
    r.source = there.path();
    r.comparisonId = id;
    r.verifyContents = contents;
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
    std::function<request()> make;  // run while the server still answers
    std::string code, stage, title, nextStart;
    bool tellsTemporary = false;  // a write may have left a temporary file
    bool stops = false;           // the server is stopped, not one reply dropped
    bool shared = false;          // over a shared master, as sessions run by default
  };
  const std::string note = "a: 1\nb: 2\n";
  const std::vector<waiting> cases = {
      {"download", "read",
       [this] { return fileTransfer("silent-download", "download", there / "big.txt", here.path()); },
       "TRANSFER_STALLED", "Transfer", "The transfer stopped making progress", "No data moved for 10 seconds.", true},
      {"compare-tree with contents", "read", [this] { return scan("silent-scan", true); },
       "TRANSFER_STALLED", "Compare folders", "The folder scan stopped making progress",
       "No data moved for 10 seconds. No files were changed."},
      {"compare-tree on a server stopped over a shared master", "readdir",
       [this] {
         serverTree("tree");
         return scan("stopped-scan");
       },
       "TRANSFER_STALLED", "Compare folders", "The folder scan stopped making progress",
       "No data moved for 10 seconds. No files were changed.", false, true, true},
      {"edit-start", "read", [this] { return serverItem("edit-start", "big.txt"); },
       "TRANSFER_STALLED", "Open server file", "The download stopped making progress",
       "No data moved for 10 seconds. Nothing was opened."},
      {"edit-upload", "write",
       [this] {
         response opened = a.handle(context(), serverItem("edit-start", "big.txt"));
         EXPECT_EQ(codeOf(opened.error), "none") << opened.error->title;
         request r;
         r.action = "edit-upload";
         if (opened.edit) r.id = opened.edit->id;
         return r;
       },
       "TRANSFER_STALLED", "Upload", "The upload stopped making progress", "No data moved for 10 seconds.", true},
      {"zivi-apply-change", "write",
       [this, note] {
         writeFile(there / "app.yml", note);
         testing::giveTree(there.path(), testing::sshdServer::keyUser);
         request r = serverItem("zivi-apply-change", "app.yml");
         r.side = "remote";
         r.expectSha256 = sha256Hex(note);
         r.expectSize = static_cast<std::int64_t>(note.size());
         r.text = "a: 1\nb: 3\n";
         return r;
       },
       "TRANSFER_STALLED", "Zivi's change", "Saving the change stopped making progress",
       "No data moved for 10 seconds.", true},
      {"chmod-remote of a folder tree", "readdir",
       [this] {
         serverTree("tree");
         request r = serverItem("chmod-remote", "tree", "folder");
         r.chmodMode = 0755;
         r.recursive = true;
         return r;
       },
       "TRANSFER_STALLED", "Change permissions", "The permission change stopped making progress",
       "The server did not answer for 10 seconds."},
      {"listing", "readdir",
       [this] {
         request r = base("remote");
         r.path = there.path();
         return r;
       },
       "CONNECTION_CLOSED", "List server folder", "The server stopped answering",
       "The folder could not be listed in time."},
  };
  // A sign-in that a busy machine makes slower than the short stall limit
  // stalls before the server was ever silent: that attempt shows nothing
  // of the case, and the case runs again.
  constexpr int attempts = 3;
  for (const waiting& c : cases) {
    SCOPED_TRACE(c.name);
    response done;
    bool saw = false;
    for (int attempt = 1; attempt <= attempts && !saw; ++attempt) {
      forgetMarks();
      a.ssh.share = c.shared;
      const request r = c.make();
      if (c.stops) stopAt(c.silenced);
      else silenceFirst(c.silenced);
      auto seen = [&] { return c.stops ? stopped() : dropped(); };
      auto answer = std::async(std::launch::async, [&] { return a.handle(context(), r); });
      auto answered = [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
      (void)testing::waitFor([&] { return seen() || answered(); }, answerWait);
      EXPECT_EQ(answer.wait_for(answerWait), std::future_status::ready) << "no answer while the server is silent";
      done = answer.get();  // at the latest at the operation's own time limit
      saw = seen();
      endStoppedServer();
      if (!saw && codeOf(done.error) != "TRANSFER_STALLED") break;  // not a slow sign-in: told below
    }
    if (!saw) {
      ADD_FAILURE() << "answered before the server saw the request: " << codeOf(done.error)
                    << (done.error ? ": " + done.error->title + " " + done.error->next : "");
      continue;
    }
    if (!done.error) {
      ADD_FAILURE() << "no problem for a silent server";
      continue;
    }
    EXPECT_EQ(done.error->code, c.code) << done.error->title << ": " << done.error->next;
    EXPECT_EQ(done.error->stage, c.stage);
    EXPECT_EQ(done.error->title, c.title);
    EXPECT_EQ(done.error->next.rfind(c.nextStart, 0), 0u) << done.error->next;
    EXPECT_EQ(done.error->next.find("temporary file") != std::string::npos, c.tellsTemporary) << done.error->next;

    // The gate is free: a gated action runs, on a server that answers again.
    response next = a.handle(context(), base("sites"));
    EXPECT_EQ(codeOf(next.error), "none") << next.error->title;
  }
}

// The server stops (SIGSTOP) right after its last reply, as the session
// ends: ssh waits for a channel close that never comes. The work is done,
// so the answer is its own, once ssh was ended, and however long the stall
// limit is; the work gate is free with it.
TEST_F(silentServer, aServerThatStopsAsTheSessionEndsHoldsNoAnswerBack) {
  // No stall watch ends any of these within the waits below.
  a.transfers.limits.stall = std::chrono::minutes(10);
  writeFile(here / "up.txt", testing::pattern(300 * 1024, 3));
  struct finished {
    std::string name;
    std::function<request()> make;
    std::function<void(const response&)> judge;
  };
  const std::vector<finished> cases = {
      {"compare-tree", [this] { return scan("ending-scan"); },
       [](const response& done) {
         ASSERT_TRUE(done.comparison);
         std::vector<std::string> names;
         for (const entry& e : done.comparison->remote.entries) names.push_back(e.name);
         EXPECT_EQ(names, std::vector<std::string>{"big.txt"});
       }},
      {"upload", [this] { return fileTransfer("ending-upload", "upload", here / "up.txt", there.path()); },
       [this](const response&) {
         EXPECT_EQ(testing::readFile(there / "up.txt"), testing::readFile(here / "up.txt"));
       }},
  };
  for (const finished& c : cases) {
    SCOPED_TRACE(c.name);
    forgetMarks();
    stopAt("end");
    const request r = c.make();
    auto answer = std::async(std::launch::async, [&] { return a.handle(context(), r); });
    const bool answered = answer.wait_for(answerWait) == std::future_status::ready;
    EXPECT_TRUE(stopped()) << "the session never ended";
    if (!answered) {
      ADD_FAILURE() << "no answer while the server holds the session's end";
      killStopped();  // ssh ends with the server's processes
    }
    response done = answer.get();
    endStoppedServer();
    EXPECT_EQ(codeOf(done.error), "none") << done.error->code << ": " << done.error->title;
    c.judge(done);
    EXPECT_EQ(codeOf(a.handle(context(), base("sites")).error), "none");
  }
}

// The server answers every READ of a file but one, at some place past its
// start: the digest refuses to hold more of the file ahead of that gap than
// a bounded amount, on one pipeline and on two lanes, and answers that the
// server stopped answering rather than waiting for the reply or keeping the
// rest of the file in memory. The session is given up (its later requests
// fail at once), and the next session hashes as ever.
TEST_F(silentServer, aReadLeftUnansweredEndsTheDigestWithoutHoldingTheFile) {
  struct held {
    std::string name;
    std::uint64_t size, gapAt;
    bool measured;  // several times the bytes a digest may hold, so memory tells
  };
  const std::vector<held> cases = {
      {"one pipeline", (std::uint64_t(48) << 20) + 4'099, std::uint64_t(4) << 20, false},
      {"two lanes", (std::uint64_t(160) << 20) + 100'003, (std::uint64_t(8) << 20) + 12'345, true},
  };
  for (const held& c : cases) {
    SCOPED_TRACE(c.name);
    writeLarge(there / "large.bin", c.size);
    ::unlink((there / "swallowed").c_str());
    writeFile(words(), "swallow-read-at " + std::to_string(c.gapAt) + " " + there.path() + "\n", 0644);

    struct seen {
      result<std::string> digest = contentChanged();
      std::optional<error> next;  // the failure of a request after the digest
      std::optional<problem> session;
    };
    const context work = context().withCancel();
    const auto before = statusBytes("VmRSS:");
    const bool peakReset = before && resetPeak();
    auto answer = std::async(std::launch::async, [&] {
      seen out;
      out.session = openSession(a.ssh, work, p, std::chrono::minutes(5), false, [&](wire& w) -> std::optional<problem> {
        out.digest = hashSFTPContent(work, w, there.path(), listedOn(w, there.path(), "large.bin"));
        auto look = w.stat(there.path());
        if (!look) out.next = look.failure();
        return std::nullopt;
      });
      return out;
    });
    if (answer.wait_for(answerWait) != std::future_status::ready) {
      ADD_FAILURE() << "no answer; the server " << (dropped() ? "held back a READ" : "held back no READ")
                    << ", this process holds " << (statusBytes("VmRSS:").value_or(0) >> 20) << " MiB";
      work.cancel();
    }
    seen got = answer.get();
    const auto peak = statusBytes("VmHWM:");
    EXPECT_TRUE(dropped()) << "the server answered every READ";
    EXPECT_FALSE(got.session) << got.session->code << ": " << got.session->title;
    ASSERT_FALSE(got.digest) << "a digest of a file with a part never read";
    const problem& why = got.digest.failure();
    EXPECT_EQ(why.code, "CONNECTION_CLOSED") << why.title << ": " << why.next;
    EXPECT_EQ(why.stage, "Read file contents");
    EXPECT_EQ(why.title, "The server stopped answering");
    EXPECT_NE(why.next.find("never an earlier one"), std::string::npos) << why.next;
    ASSERT_TRUE(got.next) << "a request after the digest was answered on a session out of step";
    EXPECT_TRUE(isReadUnanswered(*got.next)) << got.next->message();
    if (c.measured && peakReset && peak) {
      const std::uint64_t grown = *peak - std::min(*peak, *before);
      EXPECT_LT(grown, c.size / 2) << "held " << (grown >> 20) << " MiB of a " << (c.size >> 20) << " MiB file";
    }

    // A new session on a server that answers again hashes a file.
    writeFile(words(), "", 0644);
    result<std::string> again = contentChanged();
    auto fresh = openSession(a.ssh, context(), p, std::chrono::minutes(2), false, [&](wire& w) -> std::optional<problem> {
      again = hashSFTPContent(context(), w, there.path(), listedOn(w, there.path(), "big.txt"));
      return std::nullopt;
    });
    EXPECT_FALSE(fresh) << fresh->code;
    ASSERT_TRUE(again) << again.failure().code << ": " << again.failure().title;
    EXPECT_EQ(*again, sha256Hex(testing::readFile(there / "big.txt")));
  }
}

}  // namespace
}  // namespace corvidel
