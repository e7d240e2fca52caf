#include "ssh/ssh_share.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include "api/app.hpp"
#include "system/atomic_file.hpp"
#include "ssh/askpass.hpp"
#include "core/digest.hpp"
#include "ssh/host_keys.hpp"
#include "core/profile.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

namespace {

// Bytes of a master's log read for classification.
constexpr std::size_t masterLogRead = sshErrorKept;
// Bytes of the digest that name a socket: 20 hexadecimal characters.
constexpr std::size_t socketNameBytes = 10;

error unsafeFolder() { return error::text("unsafe ssh control folder"); }

// A folder name ssh takes literally in ControlPath: it expands "%" tokens
// and "${VAR}", and a blank would split the option.
bool plainPath(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return !s.empty() && s.front() == '/';
}

bool ownPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

std::vector<std::string> sharingOptions(const std::string& socket) {
  return {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket};
}

// The master's log: a new file, ours alone, removed when the start is over.
struct masterLog {
  std::string path;
  unique_fd fd;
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

std::optional<error> checkControlFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    (void)::chmod(folder.c_str(), 0700);  // in case the umask narrowed it
  } else if (errno != EEXIST) {
    return error::system(errno, "mkdir " + folder);
  }
  // Never repaired or reused: someone else's folder, or one others can
  // enter, could hold a socket that answers in place of our master.
  if (!ownPrivateFolder(folder)) return unsafeFolder();
  return std::nullopt;
}

fallible<std::string> sshControlDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && plainPath(runtime) &&
      std::string_view(runtime).size() + 9 <= sshControlFolderLongest &&
      ownPrivateFolder(runtime)) {
    folder = std::string(runtime) + "/corvidel";
  } else {
    folder = "/tmp/corvidel-" + std::to_string(::geteuid());
  }
  if (auto e = checkControlFolder(folder)) return *e;
  return folder;
}

fallible<std::string> sshControlPath(app& a, const profile& p) {
  auto folder = sshControlDir();
  if (!folder) return folder.failure();
  std::string material = a.data;
  material += '\0';
  material += signature(p);
  material += '\0';
  material += p.key;
  material += '\0';
  material += trustPath(a, p);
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

shareResult sharedConnection(app& a, const context& ctx, const std::vector<std::string>& base,
                             const std::string& secret, const profile& p) {
  auto socket = sshControlPath(a, p);
  if (!socket) return {};  // sharing off for this session: it connects directly
  // Held across the check and the start, so two sessions of one account
  // never start two masters.
  std::lock_guard lock(a.sshShared.mu);
  if (sshMasterAlive(ctx, base, *socket, p.host)) return {sharingOptions(*socket), std::nullopt};
  (void)::unlink(socket->c_str());  // a stale socket of a master that is gone

  auto folder = sshControlDir();
  if (!folder) return {};
  auto log = createLog(*folder);
  if (!log) return {};

  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), base.begin(), base.end());
  std::unique_ptr<askpassServer> helper;
  if (!secret.empty()) {
    auto started = startAskpassFor(secret, "", 1);
    if (!started)
      return {std::nullopt,
              issue("Sign in", "ASKPASS_UNAVAILABLE", "Corvidel could not pass the password to OpenSSH",
                    "Check that Corvidel can use its temporary folder, then try again.")};
    helper = std::move(*started);
    allowPasswordPrompt(argv);
  }
  argv.insert(argv.end(), {"-o", "ControlMaster=yes", "-o", "ControlPath=" + *socket, "-o",
                           "ControlPersist=" + std::to_string(sshControlPersistSeconds), "-f",
                           "-N", "--", p.host});
  toolOptions o;
  o.collect = sshOutputGrace;
  o.environment = sshEnv(helper.get());
  o.errTo = log->fd.get();
  // With -f, ssh signs in, puts the master in the background and exits 0.
  toolResult r = runTool(ctx, argv, o);
  if (!r.ok())
    return {std::nullopt, connectionIssue(readLog(log->path), ctx.done(), helper != nullptr)};
  a.sshShared.sockets[*socket] = withoutPassword(p);
  return {sharingOptions(*socket), std::nullopt};
}

std::optional<std::vector<std::string>> existingShare(app& a, const context& ctx,
                                                      const std::vector<std::string>& base,
                                                      const profile& p) {
  auto socket = sshControlPath(a, p);
  if (!socket) return std::nullopt;
  std::lock_guard lock(a.sshShared.mu);
  if (!sshMasterAlive(ctx, base, *socket, p.host)) return std::nullopt;
  return sharingOptions(*socket);
}

void closeUnusedShares(app& a, const std::vector<profile>& inUse) {
  std::set<std::string> keep;
  for (const profile& p : inUse) {
    auto c = checked(p);
    if (c.fault || !isSFTP(c.value)) continue;
    if (auto s = sshControlPath(a, c.value)) keep.insert(*s);
  }
  std::map<std::string, profile> ending;
  {
    std::lock_guard lock(a.sshShared.mu);
    for (auto it = a.sshShared.sockets.begin(); it != a.sshShared.sockets.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      ending.insert(*it);
      it = a.sshShared.sockets.erase(it);
    }
  }
  auto folder = sshControlDir();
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

void closeSharedConnections(app& a) { closeUnusedShares(a, {}); }

}  // namespace corvidel
