#include "test_support.hpp"
#include "sshd_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "system/rooted.hpp"

namespace corvidel::testing {

namespace {

// Waits this long at most for sshd to answer after it started.
constexpr auto startWait = std::chrono::seconds(10);

// True once the port answers with an SSH identification line.
bool answers(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[8] = {};
    if (::poll(&p, 1, 1000) == 1 && ::read(fd, buf, 4) == 4) ok = std::memcmp(buf, "SSH-", 4) == 0;
  }
  ::close(fd);
  return ok;
}

// Every process below `root`: sshd's connection children leave its
// process group (setsid), so they are found by their parents.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  auto proc = rooted::open("/proc");
  if (!proc) return {};
  auto names = proc->names();
  if (!names) return {};
  for (const std::string& n : *names) {
    if (n.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile("/proc/" + n + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // "pid (comm) state ppid ..."
    pid_t parent = static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
    all.push_back({static_cast<pid_t>(std::atoi(n.c_str())), parent});
  }
  std::vector<pid_t> found{root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (auto [pid, parent] : all)
      if (parent == found[i]) found.push_back(pid);
  found.erase(found.begin());
  return found;
}

// True once the process has ended (gone, or a zombie its parent has not
// reaped yet).
bool ended(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

bool run(const std::vector<std::string>& argv, const std::string& input = {}) {
  if (input.empty()) return runProgram(argv).status == 0;
  // chpasswd reads its input; give it through a file so nothing shows in argv.
  tempFolder t;
  writeFile(t / "in", input, 0600);
  return runProgram({"sh", "-c", "\"$0\" < \"$1\"", argv[0], t / "in"}).status == 0;
}

}  // namespace

// The two test users, made once per machine; the lock keeps parallel test
// processes from editing /etc/passwd at the same time.
bool ensureTestUsers() {
  int lock = ::open("/tmp/corvidel-test-users.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return false;
  ::flock(lock, LOCK_EX);
  bool ok = true;
  for (const char* user : {sshdServer::keyUser, sshdServer::passwordUser}) {
    if (runProgram({"id", "-u", user}).status == 0) continue;
    ok = ok && run({"useradd", "-m", "-s", "/bin/sh", user});
  }
  // '*' refuses password sign-in but, unlike '!', still allows a key.
  ok = ok && run({"usermod", "-p", "*", sshdServer::keyUser});
  ok = ok && run({"chpasswd"}, std::string(sshdServer::passwordUser) + ":" +
                                   sshdServer::password() + "\n");
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return ok;
}

const std::string& sshdServer::password() {
  static const std::string pw = "corvidel-test-Passw0rd";
  return pw;
}

bool sshdServer::available() { return ::geteuid() == 0 && ::access("/usr/sbin/sshd", X_OK) == 0; }

sshdServer::sshdServer(sshdOptions o) : options_(std::move(o)) {
  if (!available() || !ensureTestUsers()) return;
  ::chmod(dir_.path().c_str(), 0755);  // sshd reads authorized_keys as the user
  ::mkdir(shared().c_str(), 0755);
  ::mkdir("/run/sshd", 0755);  // sshd's privilege separation folder
  if (runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "client", "-f",
                  clientKey()})
          .status != 0)
    return;
  ::chmod(clientKey().c_str(), 0600);
  writeFile(dir_ / "authorized_keys", readFile(clientKey() + ".pub"), 0644);
  if (options_.privateHomes && !makeHomes()) return;
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    port_ = freePort();
    started_ = start();
  }
}

sshdServer::~sshdServer() { stop(); }

bool sshdServer::writeConfig() {
  std::string c;
  c += "ListenAddress 127.0.0.1:" + std::to_string(port_) + "\n";
  c += "HostKey " + (dir_ / "host_ed25519") + "\n";
  c += "PidFile " + (dir_ / "sshd.pid") + "\n";
  c += "UsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n";
  c += "PermitRootLogin no\nAllowUsers corvkey corvpw\n";
  // The key file lies in the test's folder, under /tmp, which StrictModes
  // would refuse as a parent others can write to.
  c += "AuthorizedKeysFile " + (dir_ / "authorized_keys");
  // sshd and the sftp server expand %u to the user's name.
  if (options_.privateHomes) c += " " + (dir_ / "home/%u/.ssh/authorized_keys");
  c += "\nStrictModes no\n";
  const std::string start = options_.privateHomes ? " -d " + (dir_ / "home/%u") : "";
  if (options_.sftp && !options_.sftpCommand.empty())
    c += "Subsystem sftp " + options_.sftpCommand + start + "\n";
  else if (options_.sftp)
    c += "Subsystem sftp internal-sftp " + options_.sftpFlags + start + "\n";
  if (!options_.ciphers.empty()) c += "Ciphers " + options_.ciphers + "\n";
  if (options_.maxSessions) c += "MaxSessions " + std::to_string(options_.maxSessions) + "\n";
  if (!options_.banner.empty()) {
    writeFile(dir_ / "banner", options_.banner, 0644);
    c += "Banner " + (dir_ / "banner") + "\n";
  }
  c += "LogLevel VERBOSE\n";
  writeFile(dir_ / "sshd_config", c, 0600);
  return true;
}

bool sshdServer::makeHomes() {
  if (::mkdir((dir_ / "home").c_str(), 0755) != 0) return false;
  for (const char* user : {keyUser, passwordUser}) {
    const passwd* pw = ::getpwnam(user);
    if (!pw || ::mkdir(home(user).c_str(), 0755) != 0 ||
        ::chown(home(user).c_str(), pw->pw_uid, pw->pw_gid) != 0)
      return false;
  }
  return true;
}

bool sshdServer::start() {
  if (::access((dir_ / "host_ed25519").c_str(), F_OK) != 0 &&
      runProgram({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir_ / "host_ed25519"})
              .status != 0)
    return false;
  writeConfig();
  spawnOptions so;
  so.newProcessGroup = true;  // its session children end with it
  auto c = childProcess::spawn({"/usr/sbin/sshd", "-D", "-f", dir_ / "sshd_config", "-E",
                                 dir_ / "sshd.log"},
                                so);
  if (!c) return false;
  child_ = std::move(*c);
  auto until = std::chrono::steady_clock::now() + startWait;
  while (std::chrono::steady_clock::now() < until) {
    if (answers(port_)) return true;
    if (child_.waitFor(std::chrono::milliseconds(20))) return false;  // it exited: port taken
  }
  stop();
  return false;
}

void sshdServer::stop() {
  if (child_.reaped()) return;
  const pid_t group = child_.pid();
  // Connections end with the server, as when a host restarts it.
  for (pid_t p : descendants(group)) ::kill(p, SIGKILL);
  ::kill(-group, SIGTERM);
  if (!child_.waitFor(std::chrono::seconds(5))) {
    ::kill(-group, SIGKILL);
    (void)child_.wait();
  }
  ::kill(-group, SIGKILL);  // any session child left in the group
  started_ = false;
}

bool sshdServer::restartWithNewHostKey() {
  stop();
  ::unlink((dir_ / "host_ed25519").c_str());
  ::unlink((dir_ / "host_ed25519.pub").c_str());
  started_ = start();
  return started_;
}

std::string sshdServer::hostKeyLine() const {
  std::string pub = readFile(dir_ / "host_ed25519.pub");
  auto second = pub.find(' ', pub.find(' ') + 1);
  return "[127.0.0.1]:" + std::to_string(port_) + " " + pub.substr(0, second);
}

std::string sshdServer::log() const { return readFile(dir_ / "sshd.log"); }

int sshdServer::sftpStarts() const {
  const std::string text = log();
  int n = 0;
  for (auto at = text.find("Starting session: subsystem 'sftp'"); at != std::string::npos;
       at = text.find("Starting session: subsystem 'sftp'", at + 1))
    ++n;
  return n;
}

int sshdServer::killSftpSessions() {
  if (child_.reaped()) return 0;
  // A connection's monitor, its user's process below it, and one process
  // for each session with a subsystem below that.
  std::vector<pid_t> level{child_.pid()};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<pid_t> below;
    for (pid_t p : level)
      for (pid_t d : descendants(p)) {
        std::string stat = readFile("/proc/" + std::to_string(d) + "/stat");
        auto close = stat.rfind(')');
        if (close != std::string::npos && std::atoi(stat.c_str() + close + 4) == p) below.push_back(d);
      }
    level = std::move(below);
  }
  for (pid_t p : level) ::kill(p, SIGKILL);
  for (pid_t p : level) {
    auto until = std::chrono::steady_clock::now() + startWait;
    while (!ended(p) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return static_cast<int>(level.size());
}

}  // namespace corvidel::testing
