#include "ssh/ssh_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "core/digest.hpp"
#include "core/profile.hpp"
#include "system/atomic_file.hpp"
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
    if (!path.empty()) ::unlink(path.c_str());
  }
};

std::optional<masterLog> createLog(const std::string& folder) {
  auto name = randomToken();
  if (!name) return std::nullopt;
  masterLog log;
  std::string path = folder + "/corvidel-ssh-" + name->substr(0, 16) + ".log";
  log.fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.fd) return std::nullopt;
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

bool sshMasterAlive(const context& ctx, const std::vector<std::string>& base,
                    const std::string& socket, const std::string& host) {
  struct stat st {};
  if (::lstat(socket.c_str(), &st) != 0) return false;
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  argv.insert(argv.end(), {"-o", "ControlPath=" + socket, "-O", "check", "--", host});
  toolOptions o;
  o.limit = sshControlCommandLimit;
  o.collect = sshControlCommandCollect;
  return runTool(ctx, argv, o).ok();
}

shareResult sharedConnection(sshClient& ssh, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return {};  // sharing off for this session: it connects directly
  // Held across the check and the start, so two sessions of one account
  // never start two masters.
  std::lock_guard lock(ssh.shares.mu);
  if (sshMasterAlive(ctx, base, *socket, p.host)) return {sharingOptions(*socket), std::nullopt};
  (void)::unlink(socket->c_str());  // a stale socket of a master that is gone

  auto folder = runtimeFolder();
  if (!folder) return {};
  auto log = createLog(*folder);
  if (!log) return {};

  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  std::unique_ptr<askpassServer> helper;
  if (!secret.empty()) {
    auto started = startAskpassFor(*folder, secret, "", 1);
    if (!started) return {std::nullopt, askpassUnavailable()};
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
    return {std::nullopt, connectionIssue(readLog(log->path), ctx.done(), helper != nullptr)};
  ssh.shares.sockets[*socket] = withoutPassword(p);
  return {sharingOptions(*socket), std::nullopt};
}

std::optional<std::vector<std::string>> existingShare(sshClient& ssh, const context& ctx,
                                                      const std::vector<std::string>& base,
                                                      const profile& p) {
  auto socket = sshControlPath(ssh, p);
  if (!socket) return std::nullopt;
  std::lock_guard lock(ssh.shares.mu);
  if (!sshMasterAlive(ctx, base, *socket, p.host)) return std::nullopt;
  return sharingOptions(*socket);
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
    toolOptions o;
    o.limit = sshControlCommandLimit;
    o.collect = sshControlCommandCollect;
    // Not cancellable by any request: the master must go either way.
    (void)runTool(context::background(),
                  {"ssh", "-F", "none", "-o", "ControlPath=" + socket, "-O", "exit", "--", p.host},
                  o);
    if (underTemporaryFolder(socket, folder ? *folder : std::string()))
      (void)::unlink(socket.c_str());
  }
}

void closeSharedConnections(sshClient& ssh) { closeUnusedShares(ssh, {}); }

}  // namespace corvidel
