/*
 * Sets up and runs a ProFTPD daemon that speaks SFTP. The constructor makes the keys once, then
 * tries to start the server on up to three ports; start writes the configuration, spawns the
 * daemon and probes it until it speaks SSH. If any step fails, the object still exists but
 * started() is false. The profiles and host key lines are built from the same folder and port, so
 * they fit the server that is running.
 */
#include "proftpd_sftp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "sshd_server.hpp"

namespace corvidel::testing {

namespace {

// This limit holds for one start, so three attempts can take about 30 seconds.
constexpr auto startWait = std::chrono::seconds(10);
constexpr const char* proftpd = "/usr/sbin/proftpd";
constexpr const char* module = "/usr/lib/proftpd/mod_sftp.so";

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
    // An accepted connection is not enough: the peer has to send its greeting within a second,
    // which also tells the server from some other listener.
    if (::poll(&p, 1, 1000) == 1 && ::read(fd, buf, 4) == 4) ok = std::memcmp(buf, "SSH-", 4) == 0;
  }
  ::close(fd);
  return ok;
}

bool keygen(const std::vector<std::string>& extra) {
  std::vector<std::string> argv{"ssh-keygen", "-q", "-N", ""};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runProgram(argv).status == 0;
}

}  // namespace

bool proftpdSFTP::available() {
  return ::geteuid() == 0 && ::access(proftpd, X_OK) == 0 && ::access(module, R_OK) == 0;
}

proftpdSFTP::proftpdSFTP(proftpdOptions o) : options_(o) {
  if (!available() || !ensureTestUsers()) return;
  ::chmod(dir_.path().c_str(), 0755);
  // mod_sftp reads PEM host keys; the client's key goes in RFC 4716 form.
  if (!keygen({"-t", "ed25519", "-m", "PEM", "-f", dir_ / "host_ed25519"}) ||
      !keygen({"-t", "rsa", "-b", "2048", "-m", "PEM", "-f", dir_ / "host_rsa"}) ||
      !keygen({"-t", "ed25519", "-C", "client", "-f", dir_ / "client_ed25519"}))
    return;
  ::chmod((dir_ / "client_ed25519").c_str(), 0600);
  ::mkdir((dir_ / "keys").c_str(), 0755);
  auto converted = runProgram({"ssh-keygen", "-e", "-f", dir_ / "client_ed25519.pub"});
  if (converted.status != 0) return;
  // The file is named after the user because SFTPAuthorizedUserKeys below looks it up as keys/%u.
  writeFile(dir_ / (std::string("keys/") + sshdServer::keyUser), converted.out, 0644);
  // Another process can take the port between freePort and the server's own bind, so each attempt
  // picks a new one.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) {
    port_ = freePort();
    started_ = start();
  }
}

proftpdSFTP::~proftpdSFTP() { stop(); }

bool proftpdSFTP::start() {
  std::string c;
  c += "ModulePath /usr/lib/proftpd\nLoadModule mod_sftp.c\n";
  c += "ServerType standalone\nDefaultAddress 127.0.0.1\nSocketBindTight on\n";
  c += "Port " + std::to_string(port_) + "\nUseIPv6 off\nUser nobody\nGroup nogroup\n";
  // These files lie in the temporary folder, so servers running side by side do not share state.
  c += "PidFile " + (dir_ / "proftpd.pid") + "\nScoreboardFile " + (dir_ / "proftpd.scoreboard") + "\n";
  c += "DelayTable none\nWtmpLog off\nUseReverseDNS off\nRequireValidShell off\nAuthOrder mod_auth_unix.c\n";
  c += "SFTPEngine on\nSFTPLog " + (dir_ / "sftp.log") + "\n";
  c += "SFTPHostKey " + (dir_ / "host_ed25519") + "\nSFTPHostKey " + (dir_ / "host_rsa") + "\n";
  // Either method signs a user in: corvkey has no password, corvpw no key.
  c += "SFTPAuthMethods publickey password\nSFTPAuthorizedUserKeys file:" + (dir_ / "keys/%u") + "\n";
  c += "SFTPCompression off\n";
  // With 0 the directive is left out altogether; 5 writes "SFTPMaxChannels 5".
  if (options_.maxChannels > 0) c += "SFTPMaxChannels " + std::to_string(options_.maxChannels) + "\n";
  writeFile(dir_ / "proftpd.conf", c, 0600);
  spawnOptions so;
  so.newProcessGroup = true;  // its session processes end with it
  // With -n the daemon stays in the foreground, so child_ is the server itself: its exit can be
  // seen here and its group can be signalled in stop.
  auto child = childProcess::spawn({proftpd, "-n", "-c", dir_ / "proftpd.conf"}, so);
  if (!child) return false;
  child_ = std::move(*child);
  auto until = std::chrono::steady_clock::now() + startWait;
  while (std::chrono::steady_clock::now() < until) {
    if (answers(port_)) return true;
    // The 20 ms wait is also the pause between probes.
    if (child_.waitFor(std::chrono::milliseconds(20))) return false;  // it exited: port taken
  }
  // A server that runs but does not answer is ended here, before the next attempt puts a new
  // process in child_.
  stop();
  return false;
}

void proftpdSFTP::stop() {
  if (child_.reaped()) return;
  // Kept in a variable because the last kill needs the group after the leader has been reaped.
  const pid_t group = child_.pid();
  ::kill(-group, SIGTERM);
  // The server gets five seconds to end by itself before it is killed.
  if (!child_.waitFor(std::chrono::seconds(5))) {
    ::kill(-group, SIGKILL);
    (void)child_.wait();
  }
  ::kill(-group, SIGKILL);  // any session process left in the group
  started_ = false;
}

corvidel::profile proftpdSFTP::keyProfile() const {
  corvidel::profile p;
  p.protocol = "sftp";
  p.host = "127.0.0.1";
  p.port = port_;
  p.user = sshdServer::keyUser;
  p.key = dir_ / "client_ed25519";
  return p;
}

corvidel::profile proftpdSFTP::passwordProfile() const {
  corvidel::profile p = keyProfile();
  p.user = sshdServer::passwordUser;
  // Without the key, signing in rests on the password.
  p.key.clear();
  p.password = sshdServer::password();
  return p;
}

std::string proftpdSFTP::hostKeyLines(std::uint16_t port) const {
  std::string out;
  for (const char* name : {"host_ed25519.pub", "host_rsa.pub"}) {
    std::string pub = readFile(dir_ / name);
    // Cuts the key's comment off at the second space: in "ssh-ed25519 KEY name" that is index 15,
    // which leaves "ssh-ed25519 KEY".
    auto second = pub.find(' ', pub.find(' ') + 1);
    out += "[127.0.0.1]:" + std::to_string(port) + " " + pub.substr(0, second) + "\n";
  }
  return out;
}

std::string proftpdSFTP::log() const { return readFile(dir_ / "sftp.log"); }

}  // namespace corvidel::testing
