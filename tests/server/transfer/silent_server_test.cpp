// A server that stops answering one request while its connection stays up
// (the test sshd's sftp subsystem is the wrapper, which never answers the
// READ or READDIR it is told to): every operation that waits on it ends
// with a problem in its own words, the long ones after the stall limit the
// transfers use, and the work gate is free again for the next action. A
// digest of a server file whose one READ goes unanswered while the later
// ones are answered ends at once, without holding the rest of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "api/features.hpp"
#include "core/digest.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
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
