// One shared master per account against a private sshd, when the master
// stops answering: a master stopped with SIGSTOP (its checks then hang) is
// ended before another starts, by the next session, by several sessions
// that arrive together, by an engine that did not start it, or by closing
// the account's connections. Judged by the processes: no ssh master of the
// socket is left beside the one that holds it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include "core/profile.hpp"
#include "missing_peer.hpp"
#include "sftp_testing.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;
using testing::keyProfile;
using testing::sshdServer;

std::vector<std::string> argumentsOf(const std::string& pid) {
  std::string raw = testing::readFile("/proc/" + pid + "/cmdline");
  std::vector<std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = std::min(raw.find('\0', at), raw.size());
    out.emplace_back(raw, at, end - at);
    at = end + 1;
  }
  return out;
}

// True once the process has ended: gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

// The ssh masters of the socket that have not ended, found by their
// command lines.
std::set<pid_t> mastersOn(const std::string& socket) {
  std::set<pid_t> out;
  for (const std::string& n : testing::namesIn("/proc")) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    auto args = argumentsOf(n);
    auto has = [&](const std::string& a) { return std::find(args.begin(), args.end(), a) != args.end(); };
    const pid_t pid = std::stoi(n);
    if (has("ControlMaster=yes") && has("ControlPath=" + socket) && !ended(pid)) out.insert(pid);
  }
  return out;
}

// The process that answers on the socket, as it names itself; 0 when none
// answers.
pid_t answering(const std::string& socket) {
  auto r = testing::runProgram({"ssh", "-F", "none", "-o", "ControlPath=" + socket, "-O", "check", "--", "127.0.0.1"});
  auto at = r.err.find("(pid=");
  return r.status == 0 && at != std::string::npos ? std::atoi(r.err.c_str() + at + 5) : 0;
}

std::string describe(const std::set<pid_t>& pids) {
  std::string out;
  for (pid_t p : pids) out += std::to_string(p) + " ";
  return out.empty() ? "none" : out;
}

// Stops a master with SIGSTOP, as a loaded or broken machine leaves one that
// takes connections on its socket and answers nothing; kills it at the end
// should the engine have left it.
struct stoppedMaster {
  pid_t pid;
  explicit stoppedMaster(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
  ~stoppedMaster() {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
};

// Freezes a master in a cgroup of its own, as a machine under memory or
// scheduling pressure can hold one: it sleeps as any process does, takes
// connections on its socket, and answers nothing, not even SIGTERM. Thawed
// and put back at the end.
class frozenMaster {
 public:
  explicit frozenMaster(pid_t pid) {
    std::string mounts = testing::readFile("/proc/self/mounts");
    std::istringstream lines(mounts);
    for (std::string device, where, type, rest; lines >> device >> where >> type && std::getline(lines, rest);)
      if (type == "cgroup2") root_ = where;
    if (root_.empty()) return;
    group_ = root_ + "/corvidel-frozen-" + std::to_string(::getpid()) + "-" + std::to_string(pid);
    if (::mkdir(group_.c_str(), 0755) != 0) {
      group_.clear();
      return;
    }
    write(group_ + "/cgroup.procs", std::to_string(pid));
    write(group_ + "/cgroup.freeze", "1");
    frozen_ = testing::waitFor([&] { return testing::readFile(group_ + "/cgroup.events").find("frozen 1") != std::string::npos; },
                               std::chrono::seconds(60));
  }
  ~frozenMaster() {
    if (group_.empty()) return;
    write(group_ + "/cgroup.freeze", "0");
    std::istringstream left(testing::readFile(group_ + "/cgroup.procs"));
    for (std::string pid; left >> pid;) write(root_ + "/cgroup.procs", pid);
    ::rmdir(group_.c_str());
  }
  bool frozen() const { return frozen_; }

 private:
  static void write(const std::string& file, const std::string& text) {
    std::ofstream out(file);
    out << text << std::flush;
  }
  std::string root_, group_;
  bool frozen_ = false;
};

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class sharedMaster : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sshdServer::available()) CORVIDEL_PEER_MISSING("needs root and sshd");
    server.emplace();
    ASSERT_TRUE(server->started());
    a.ssh.helper = CORVIDEL_ENGINE;
    p = checked(keyProfile(*server)).value;
    testing::pinHost(a, *server, p);
    socket = *sshControlPath(a.ssh, p);
  }
  void TearDown() override {
    if (!server) return;
    closeSharedConnections(a.ssh);
    for (pid_t left : mastersOn(socket)) ::kill(left, SIGKILL);
  }

  static std::optional<problem> listHome(app& in, const profile& p) {
    return openSession(in.ssh, context(), p, sessionListLimit, false, [&](wire& w) {
      auto l = listFolder(w, ".");
      return l ? std::optional<problem>() : std::optional(explain("List server folder", l.failure()));
    });
  }

  // The one master the first session of the account started.
  pid_t firstMaster() {
    auto pr = listHome(a, p);
    EXPECT_FALSE(pr) << pr->code << " " << pr->title;
    auto masters = mastersOn(socket);
    EXPECT_EQ(masters.size(), 1u) << describe(masters);
    return masters.empty() ? 0 : *masters.begin();
  }

  // Exactly one master runs for the account, other than the stopped one,
  // and it is the one that answers on the socket.
  void expectOneNewMaster(pid_t old) {
    EXPECT_TRUE(ended(old)) << "the stopped master " << old << " was left running";
    auto masters = mastersOn(socket);
    ASSERT_EQ(masters.size(), 1u) << "masters of the account: " << describe(masters);
    EXPECT_NE(*masters.begin(), old);
    EXPECT_EQ(answering(socket), *masters.begin()) << "the live master holds the socket";
  }

  int signIns() const { return static_cast<int>(count(server->log(), "Accepted publickey for corvkey")); }

  std::optional<sshdServer> server;
  testing::tempFolder data;
  app a{data.path()};
  profile p;
  std::string socket;
};

TEST_F(sharedMaster, aStoppedMasterIsEndedBeforeTheNextStarts) {
  const pid_t old = firstMaster();
  ASSERT_GT(old, 0);
  stoppedMaster stop(old);
  auto pr = listHome(a, p);
  EXPECT_FALSE(pr) << pr->code << " " << pr->title;
  expectOneNewMaster(old);
  // The first master and its successor signed in; the work did not go
  // around them on a connection of its own.
  EXPECT_EQ(signIns(), 2);
  EXPECT_EQ(codeOf(listHome(a, p)), "none");
  EXPECT_EQ(signIns(), 2) << "the next session runs over the new master";
}

TEST_F(sharedMaster, aMasterThatRunsButAnswersNothingIsEndedAfterItsSecondCheck) {
  const pid_t old = firstMaster();
  ASSERT_GT(old, 0);
  frozenMaster frozen(old);
  if (!frozen.frozen()) GTEST_SKIP() << "needs a cgroup2 hierarchy this user may freeze a process in";
  EXPECT_EQ(codeOf(listHome(a, p)), "none");
  expectOneNewMaster(old);
  EXPECT_EQ(signIns(), 2);
}

TEST_F(sharedMaster, sessionsThatArriveTogetherOnAStoppedMasterGetOneNewMaster) {
  const pid_t old = firstMaster();
  ASSERT_GT(old, 0);
  stoppedMaster stop(old);
  constexpr int sessions = 4;
  std::vector<std::future<std::string>> running;
  for (int i = 0; i < sessions; ++i)
    running.push_back(std::async(std::launch::async, [&] { return codeOf(listHome(a, p)); }));
  for (auto& r : running) EXPECT_EQ(r.get(), "none");
  expectOneNewMaster(old);
  EXPECT_EQ(signIns(), 2);
}

TEST_F(sharedMaster, aStoppedMasterLeftByAnEarlierEngineIsFoundAndEnded) {
  pid_t old = 0;
  {
    app earlier{data.path()};
    earlier.ssh.helper = CORVIDEL_ENGINE;
    ASSERT_EQ(codeOf(listHome(earlier, p)), "none");
    auto masters = mastersOn(socket);
    ASSERT_EQ(masters.size(), 1u) << describe(masters);
    old = *masters.begin();
  }
  ASSERT_FALSE(ended(old)) << "the master outlives the engine that started it";
  // This engine never heard the master name its process.
  stoppedMaster stop(old);
  EXPECT_EQ(codeOf(listHome(a, p)), "none");
  expectOneNewMaster(old);
  EXPECT_EQ(signIns(), 2);
}

TEST_F(sharedMaster, closingTheConnectionsEndsAStoppedMaster) {
  const pid_t old = firstMaster();
  ASSERT_GT(old, 0);
  stoppedMaster stop(old);
  closeSharedConnections(a.ssh);
  EXPECT_TRUE(ended(old)) << "the stopped master was left running";
  EXPECT_EQ(describe(mastersOn(socket)), "none");
  struct stat st {};
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "the ended master's socket is removed";
}

}  // namespace
}  // namespace corvidel
