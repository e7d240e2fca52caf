#include "ssh/ssh_share.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <set>
#include <thread>

#include "core/digest.hpp"
#include "core/profile.hpp"
#include "net/net.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
#include "system/process_handle.hpp"
#include "ssh/askpass.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

namespace {

// Bytes of a master's log read for classification.
constexpr std::size_t masterLogRead = sshErrorKept;
// Bytes of the digest that name a socket: 20 hexadecimal characters.
constexpr std::size_t socketNameBytes = 10;

std::vector<std::string> sharingOptions(const std::string& socket) {
  return {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket};
}

// The master's log: a new file, ours alone, removed when the start is over.
struct masterLog {
  std::string path;
  uniqueFd fd;
  masterLog() = default;
  masterLog(masterLog&& o) noexcept : path(std::exchange(o.path, {})), fd(std::move(o.fd)) {}
  masterLog& operator=(masterLog&&) = delete;
  ~masterLog() {
    if (!path.empty()) (void)unlinkPath(path);
  }
};

std::optional<masterLog> createLog(const std::string& folder) {
  auto name = randomToken();
  if (!name) return std::nullopt;
  masterLog log;
  std::string path = folder + "/corvidel-ssh-" + name->substr(0, 16) + ".log";
  auto fd = openPath(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::nullopt;
  log.fd = std::move(*fd);
  log.path = std::move(path);
  return log;
}

std::string readLog(const std::string& path) {
  std::string out;
  (void)readFileHead(path, masterLogRead, out);
  return out;
}

}  // namespace

fallible<std::string> sshControlPath(const sshClient& ssh, const profile& p) {
  auto folder = runtimeFolder();
  if (!folder) return folder.failure();
  std::string material = ssh.data;
  material += '\0';
  material += signature(p);
  material += '\0';
  material += p.key;
  material += '\0';
  material += trustPath(ssh.data, p);
  material += '\0';
  material += p.useSSHConfig ? "true" : "false";
  std::string digest = sha256(material);
  return *folder + "/" +
         hexText(reinterpret_cast<const unsigned char*>(digest.data()), socketNameBytes);
}

namespace {

// A master that runs but answered no check within its limit is asked once
// more before it is taken as hung: on a loaded machine the check itself (a
// new ssh process) can miss the limit while the master is well.
constexpr int masterRechecks = 1;
// The waits for a master's end: after it was asked to exit, after SIGTERM,
// and after SIGKILL. Each ends as soon as the process does; they are long
// for a machine under load, and only a master that holds out waits them.
constexpr std::chrono::seconds masterExitWait{5};
constexpr std::chrono::seconds masterTermWait{3};
constexpr std::chrono::seconds masterKillWait{10};
// How often the socket of a master of unknown process is tried while it
// ends, and how often a session waiting for its account's turn looks at its
// own context.
constexpr std::chrono::milliseconds socketPoll{50};
constexpr std::chrono::milliseconds turnSlice{100};

// `ssh -O check|exit` to the master on `socket`.
toolResult controlMaster(const context& ctx, const std::vector<std::string>& base, const std::string& socket,
                         const std::string& host, const char* command) {
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  argv.insert(argv.end(), {"-o", "ControlPath=" + socket, "-O", command, "--", host});
  toolOptions o;
  o.limit = sshControlCommandLimit;
  o.collect = sshControlCommandCollect;
  o.captureErr = true;
  return runTool(ctx, argv, o);
}

const std::vector<std::string> withoutConfig{"-F", "none"};

// Remembers that the account's server serves at most `served` channels at
// once; only ever lowered. Called under `mu`.
void noteServed(masterChannels& c, int served) { c.served = c.served ? std::min(c.served, served) : served; }

std::shared_ptr<accountMaster> masterOf(sshClient& ssh, const std::string& socket) {
  std::lock_guard lock(ssh.shares.mu);
  auto& m = ssh.shares.masters[socket];
  if (!m) m = std::make_shared<accountMaster>();
  return m;
}

// The account's turn, waited for while the work lasts: a session whose work
// ended stops waiting (the lock is then not held).
std::unique_lock<std::timed_mutex> takeTurn(accountMaster& m, const context& ctx) {
  std::unique_lock lock(m.turn, std::defer_lock);
  while (!lock.try_lock_for(turnSlice) && !ctx.done()) {
  }
  return lock;
}

// Whether anything may still listen on the socket: only a refused connect
// or a missing file says nothing does.
bool socketHeld(const std::string& socket) { return unixSocketAccepts(socket) != false; }

// Removes the socket file of a master that is gone. A socket something
// listens on is never removed: a master that lost its socket lives on
// unseen, holding its connection, beside the next one. False when a file is
// left at the path.
bool removeStale(const std::string& socket) {
  auto there = lstatPath(socket);
  if (!there) return there.failure().is(ENOENT);
  if (socketHeld(socket)) return false;
  auto e = unlinkPath(socket);
  return !e || e->is(ENOENT);
}

// The process id in a master's answer to a check, "Master running (pid=N)".
std::optional<pid_t> reportedPid(std::string_view answer) {
  constexpr std::string_view tag = "(pid=";
  auto at = answer.find(tag);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view digits = answer.substr(at + tag.size());
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || pid <= 0 || end == digits.data() + digits.size() || *end != ')') return std::nullopt;
  return pid;
}

// Whether the process is an ssh master of this engine's user for this very
// socket.
bool mastersSocket(const processHandle& process, const std::string& socket) {
  auto args = process.arguments();
  if (!args || args->empty()) return false;
  auto has = [&](const std::string& a) { return std::find(args->begin(), args->end(), a) != args->end(); };
  const std::string& program = args->front();
  if (!(program == "ssh" || program.ends_with("/ssh")) || !has("ControlMaster=yes") || !has("ControlPath=" + socket))
    return false;
  auto user = process.user();
  return user && *user == ::geteuid();
}

// Keeps the process the master named, with its start time, once it is seen
// to be an ssh master for this socket: an id that passed to another process
// is never taken for it. Called in the account's turn.
void learnProcess(accountMaster& m, const std::string& socket, std::string_view answer) {
  auto pid = reportedPid(answer);
  if (!pid) return;
  if (m.process && m.process->pid == *pid && processHandle::reopen(*m.process)) return;
  m.process.reset();
  auto handle = processHandle::open(*pid);
  if (!handle || !mastersSocket(*handle, socket)) return;
  m.process = handle->identity();
}

// The process of the master running for the socket, when exactly one does.
// A master this engine did not see start (an earlier run left it) names its
// process only in an answer it may no longer give. Of several, which holds
// the socket cannot be told: none is taken.
std::optional<processIdentity> findMaster(const std::string& socket) {
  auto all = runningProcesses();
  if (!all) return std::nullopt;
  std::optional<processIdentity> found;
  for (pid_t pid : *all) {
    auto handle = processHandle::open(pid);
    if (!handle || !mastersSocket(*handle, socket)) continue;
    auto id = handle->identity();
    if (!id) continue;
    if (found) return std::nullopt;
    found = id;
  }
  return found;
}

// What a check of the master can tell. A check that ran out of time (or
// could not run) is no answer either way: the master may be alive.
enum class masterAnswer { alive, absent, unknown };

masterAnswer checkMaster(const context& ctx, const std::vector<std::string>& base, const std::string& socket,
                         const std::string& host, accountMaster& m) {
  auto there = lstatPath(socket);
  if (!there) return there.failure().is(ENOENT) ? masterAnswer::absent : masterAnswer::unknown;
  toolResult r = controlMaster(ctx, base, socket, host, "check");
  if (r.ok()) {
    learnProcess(m, socket, r.err);
    return masterAnswer::alive;
  }
  if (r.startError || !r.exited || ctx.done()) return masterAnswer::unknown;
  // ssh said no in time: a master that is gone leaves nothing listening.
  return socketHeld(socket) ? masterAnswer::unknown : masterAnswer::absent;
}

// The state of the master's process, looked for when it is not known;
// running when none is found.
processState masterState(accountMaster& m, const std::string& socket) {
  if (!m.process) m.process = findMaster(socket);
  if (!m.process) return processState::running;
  auto handle = processHandle::reopen(*m.process);
  return handle ? handle->state() : processState::ended;
}

// The master's answer, with patience for one that runs but is slow. A
// stopped master cannot answer and is not waited for.
masterAnswer answerOf(const context& ctx, const std::vector<std::string>& base, const std::string& socket,
                      const std::string& host, accountMaster& m) {
  for (int round = 0;; ++round) {
    masterAnswer a = checkMaster(ctx, base, socket, host, m);
    if (a != masterAnswer::unknown || ctx.done()) return a;
    switch (masterState(m, socket)) {
      case processState::ended: return socketHeld(socket) ? masterAnswer::unknown : masterAnswer::absent;
      case processState::stopped: return a;
      case processState::running:
        if (round >= masterRechecks) return a;
    }
  }
}

// SIGTERM, which a master answers by removing its socket and ending, then
// SIGKILL. SIGCONT along with SIGTERM: a stopped master acts on nothing else
// until continued (SIGKILL ends it either way).
bool endProcess(const processHandle& process) {
  (void)process.signal(SIGTERM);
  (void)process.signal(SIGCONT);
  if (process.waitEnded(masterTermWait)) return true;
  (void)process.signal(SIGKILL);
  return process.waitEnded(masterKillWait);
}

// Waits until nothing listens on the socket of a master that was asked to
// exit.
bool released(const std::string& socket) {
  const auto until = std::chrono::steady_clock::now() + masterExitWait;
  while (socketHeld(socket)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(socketPoll);
  }
  return true;
}

// Ends the account's master: asked to exit, then its process ended, then its
// socket removed. A master that is stopped, or that just left its checks
// unanswered (`silent`), is not asked: it would not answer, and the ssh
// asking would wait its limit for nothing; without a process to signal it
// is asked all the same. Not cancellable by any request: once begun, the end
// is seen through, so the next session finds the socket free. True when no
// master is left on the socket; a master that cannot be ended keeps its
// socket. Called in the account's turn.
bool endMaster(accountMaster& m, const std::vector<std::string>& base, const std::string& socket,
               const std::string& host, bool silent) {
  if (!m.process) m.process = findMaster(socket);
  std::optional<processHandle> process;
  if (m.process) process = processHandle::reopen(*m.process);
  const bool ask = !process || (!silent && process->state() != processState::stopped);
  const bool asked = ask && lstatPath(socket) &&
                     controlMaster(context::background(), base, socket, host, "exit").ok();
  if (process) {
    if (!(asked && process->waitEnded(masterExitWait)) && !endProcess(*process)) return false;
  } else if (!m.process && !(asked && released(socket))) {
    return false;
  }
  m.process.reset();
  return removeStale(socket);
}

// Ends the master on the socket in the account's turn.
bool endMasterOf(sshClient& ssh, const std::vector<std::string>& base, const std::string& socket,
                 const std::string& host) {
  auto m = masterOf(ssh, socket);
  std::lock_guard turn(m->turn);
  return endMaster(*m, base, socket, host, false);
}

}  // namespace

bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host) {
  if (!lstatPath(socket)) return false;
  return controlMaster(ctx, base, socket, host, "check").ok();
}

masterSeat::masterSeat(sshClient& ssh, std::string socket, std::vector<std::string> base, std::string host)
    : ssh_(ssh), socket_(std::move(socket)), host_(std::move(host)), base_(std::move(base)) {}

masterSeat::~masterSeat() {
  std::lock_guard lock(ssh_.shares.mu);
  masterChannels& c = ssh_.shares.channels[socket_];
  --c.handedOut;
  if (started_) --c.started;
}

void masterSeat::started() {
  std::lock_guard lock(ssh_.shares.mu);
  if (!started_) ++ssh_.shares.channels[socket_].started;
  started_ = true;
}

// Whether the master still takes connections on its socket: a master that
// ended removed it. A plain connect, no ssh started: this runs for every
// extra session, while its transfer runs.
bool masterSeat::masterListening() const {
  return unixSocketAccepts(socket_).value_or(true);  // cannot tell: as before
}

void masterSeat::neverStarted(bool hung) {
  {
    std::lock_guard lock(ssh_.shares.mu);
    masterChannels& c = ssh_.shares.channels[socket_];
    // A server that leaves a channel unanswered holds the others still too:
    // it serves one channel at a time.
    noteServed(c, hung ? 1 : std::max(1, c.started));
  }
  if (!hung) return;
  // Such a server holds the connection's other channels still too (ProFTPD's
  // mod_sftp does while one receives file data): the master ends, so its
  // sessions fail at once instead of stalling, and the next session of the
  // account starts a fresh one.
  (void)endMasterOf(ssh_, base_, socket_, host_);
}

namespace {

// A seat on the socket's master, counted under `mu`.
std::unique_ptr<masterSeat> seatOn(sshClient& ssh, const std::string& socket, const std::vector<std::string>& base,
                                   const std::string& host) {
  ++ssh.shares.channels[socket].handedOut;
  return std::make_unique<masterSeat>(ssh, socket, base, host);
}

shareResult handOut(sshClient& ssh, const std::string& socket, const std::vector<std::string>& base,
                    const std::string& host) {
  std::lock_guard lock(ssh.shares.mu);
  return {sharingOptions(socket), std::nullopt, seatOn(ssh, socket, base, host)};
}

// A server seen to serve no more channels than are in use is not asked
// again: it would not answer, or it would drop the connection. Called under
// `mu`.
bool channelFree(const masterChannels& c) { return !c.served || c.handedOut < c.served; }

// Starts the account's master on its free socket. Called in the account's
// turn.
shareResult startMaster(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                        const std::string& secret, const profile& p, const std::string& socket, accountMaster& m) {
  auto folder = runtimeFolder();
  if (!folder) return {};
  auto log = createLog(*folder);
  if (!log) return {};

  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  std::unique_ptr<askpassServer> helper;
  if (!secret.empty()) {
    auto started = startAskpassFor(*folder, secret, "", 1);
    if (!started) return {std::nullopt, askpassUnavailable(), nullptr};
    helper = std::move(*started);
    allowPasswordPrompt(argv);
  }
  argv.insert(argv.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + socket, "-o",
                           "ControlPersist=" + std::to_string(sshControlPersistSeconds), "-f",
                           "-N", "--", p.host});
  toolOptions o;
  o.collect = sshOutputGrace;
  o.environment = sshEnv(helper.get(), ssh.helper);
  o.errTo = log->fd.get();
  // With -f, ssh signs in, puts the master in the background and exits 0.
  toolResult r = runTool(ctx, argv, o);
  if (!r.ok())
    return {std::nullopt, connectionIssue(readLog(log->path), ctx.done(), helper != nullptr), nullptr};
  {
    std::lock_guard lock(ssh.shares.mu);
    ssh.shares.sockets[socket] = withoutPassword(p);
  }
  // The master is no child of ours (it put itself in the background): its
  // process is found by its command line and kept, so that the master can
  // be ended if it ever stops answering. Its answers to later checks name it
  // too.
  m.process = findMaster(socket);
  return handOut(ssh, socket, base, p.host);
}

}  // namespace

shareResult sharedConnection(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return {};  // sharing off for this session: it connects directly
  // The session ended while it waited or before the master answered: nothing
  // is decided on its account.
  auto ended = [&] { return shareResult{std::nullopt, connectionIssue({}, true, !secret.empty()), nullptr}; };
  auto m = masterOf(ssh, *socket);
  // Held across the check, any end and the start, so two sessions of one
  // account never start two masters.
  auto turn = takeTurn(*m, ctx);
  if (!turn.owns_lock()) return ended();
  switch (answerOf(ctx, base, *socket, p.host, *m)) {
    case masterAnswer::alive: return handOut(ssh, *socket, base, p.host);
    case masterAnswer::absent: break;
    case masterAnswer::unknown:
      if (ctx.done()) return ended();
      // There but silent past its checks: it is ended before another
      // starts, so the account never has two. One that cannot be ended is
      // left as it is, and this session connects directly.
      if (!endMaster(*m, base, *socket, p.host, true)) return {};
      break;
  }
  // A socket file nothing listens on, left by a master that is gone. A file
  // that stays would make the new master run unshared beside it.
  if (!removeStale(*socket)) return {};
  return startMaster(ssh, ctx, base, secret, p, *socket, *m);
}

std::optional<shareResult> existingShare(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                                         const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return std::nullopt;
  {
    std::lock_guard lock(ssh.shares.mu);
    if (!channelFree(ssh.shares.channels[*socket])) return std::nullopt;
  }
  auto m = masterOf(ssh, *socket);
  auto turn = takeTurn(*m, ctx);
  if (!turn.owns_lock() || checkMaster(ctx, base, *socket, p.host, *m) != masterAnswer::alive)
    return std::nullopt;
  std::lock_guard lock(ssh.shares.mu);
  if (!channelFree(ssh.shares.channels[*socket])) return std::nullopt;
  return shareResult{sharingOptions(*socket), std::nullopt, seatOn(ssh, *socket, base, p.host)};
}

int servedChannels(sshClient& ssh, const profile& in) {
  auto [p, bad] = checked(in);
  if (bad) return 0;
  auto socket = sshControlPath(ssh, withoutPassword(p));
  if (!socket) return 0;
  std::lock_guard lock(ssh.shares.mu);
  auto it = ssh.shares.channels.find(*socket);
  return it == ssh.shares.channels.end() ? 0 : it->second.served;
}

void endStillShare(sshClient& ssh, const profile& in) {
  auto [p, bad] = checked(in);
  if (bad) return;
  auto socket = sshControlPath(ssh, withoutPassword(p));
  if (!socket) return;
  {
    std::lock_guard lock(ssh.shares.mu);
    noteServed(ssh.shares.channels[*socket], 1);
  }
  (void)endMasterOf(ssh, withoutConfig, *socket, p.host);
}

void closeUnusedShares(sshClient& ssh, const std::vector<profile>& inUse) {
  std::set<std::string> keep;
  for (const profile& p : inUse) {
    auto c = checked(p);
    if (c.fault || !isSFTP(c.value)) continue;
    if (auto s = sshControlPath(ssh, c.value)) keep.insert(*s);
  }
  std::map<std::string, profile> ending;
  {
    std::lock_guard lock(ssh.shares.mu);
    for (auto it = ssh.shares.sockets.begin(); it != ssh.shares.sockets.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      ending.insert(*it);
      it = ssh.shares.sockets.erase(it);
    }
  }
  // Each ended as any master is: a master that does not go keeps its socket.
  for (const auto& [socket, p] : ending) (void)endMasterOf(ssh, withoutConfig, socket, p.host);
}

void closeSharedConnections(sshClient& ssh) { closeUnusedShares(ssh, {}); }

}  // namespace corvidel
