#include "ssh/ssh_share.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/digest.hpp"
#include "core/profile.hpp"
#include "net/net.hpp"
#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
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

bool underTemporaryFolder(const std::string& path, const std::string& controlFolder) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  auto inside = [&](const std::string& folder) {
    return !folder.empty() && path.rfind(folder, 0) == 0;
  };
  return inside(base) || inside("/tmp/") || inside(controlFolder + "/");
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

// `ssh -O check|exit` to the master on `socket`.
bool controlMaster(const context& ctx, const std::vector<std::string>& base, const std::string& socket,
                   const std::string& host, const char* command) {
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  argv.insert(argv.end(), {"-o", "ControlPath=" + socket, "-O", command, "--", host});
  toolOptions o;
  o.limit = sshControlCommandLimit;
  o.collect = sshControlCommandCollect;
  return runTool(ctx, argv, o).ok();
}

// Ends the master on `socket`. Not cancellable by any request: the master
// must go either way.
void endMaster(const std::vector<std::string>& base, const std::string& socket, const std::string& host) {
  (void)controlMaster(context::background(), base, socket, host, "exit");
}

const std::vector<std::string> withoutConfig{"-F", "none"};

// Remembers that the account's server serves at most `served` channels at
// once; only ever lowered. Called under `mu`.
void noteServed(masterChannels& c, int served) { c.served = c.served ? std::min(c.served, served) : served; }

}  // namespace

bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host) {
  if (!lstatPath(socket)) return false;
  return controlMaster(ctx, base, socket, host, "check");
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
  endMaster(base_, socket_, host_);
}

namespace {

// A seat on the socket's master, counted under `mu`.
std::unique_ptr<masterSeat> seatOn(sshClient& ssh, const std::string& socket, const std::vector<std::string>& base,
                                   const std::string& host) {
  ++ssh.shares.channels[socket].handedOut;
  return std::make_unique<masterSeat>(ssh, socket, base, host);
}

}  // namespace

shareResult sharedConnection(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return {};  // sharing off for this session: it connects directly
  // Held across the check and the start, so two sessions of one account
  // never start two masters.
  std::lock_guard lock(ssh.shares.mu);
  if (sshMasterAlive(ctx, base, *socket, p.host))
    return {sharingOptions(*socket), std::nullopt, seatOn(ssh, *socket, base, p.host)};
  (void)unlinkPath(*socket);  // a stale socket of a master that is gone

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
  argv.insert(argv.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + *socket, "-o",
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
  ssh.shares.sockets[*socket] = withoutPassword(p);
  return {sharingOptions(*socket), std::nullopt, seatOn(ssh, *socket, base, p.host)};
}

std::optional<shareResult> existingShare(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                                         const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return std::nullopt;
  std::lock_guard lock(ssh.shares.mu);
  // A server seen to serve no more channels than are in use is not asked
  // again: it would not answer, or it would drop the connection.
  const masterChannels& c = ssh.shares.channels[*socket];
  if (c.served && c.handedOut >= c.served) return std::nullopt;
  if (!sshMasterAlive(ctx, base, *socket, p.host)) return std::nullopt;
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
  endMaster(withoutConfig, *socket, p.host);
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
  auto folder = runtimeFolder();
  for (const auto& [socket, p] : ending) {
    endMaster(withoutConfig, socket, p.host);
    if (underTemporaryFolder(socket, folder ? *folder : std::string()))
      (void)unlinkPath(socket);
  }
}

void closeSharedConnections(sshClient& ssh) { closeUnusedShares(ssh, {}); }

}  // namespace corvidel
