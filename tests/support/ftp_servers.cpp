/*
 * Runs a real FTP server as a child process in a folder of its own and hands out profiles for
 * reaching it. The constructor makes a certificate if TLS is asked for, then calls start(), which
 * builds the command line for the chosen kind, spawns it and waits until the port takes
 * connections. pyftpdlib prints the port it took; the other two kinds are told one through a shell
 * script. stop() ends the whole process group, and restart() is stop() followed by repeated calls
 * of start().
 */
#include "test_support.hpp"
#include "ftp_servers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace corvidel::testing {

namespace {

constexpr auto startWait = std::chrono::seconds(15);

std::string script(const std::string& name) { return std::string(CORVIDEL_SOURCE_DIR) + "/tests/peers/" + name; }

// The port takes connections (an implicit-TLS server says nothing first).
bool accepts(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string vsftpdBinary() {
  // An empty variable counts as unset. start() passes the result on to the child, so both sides
  // use the same binary.
  if (const char* env = std::getenv("CORVIDEL_VSFTPD"); env && *env) return env;
  return std::string(CORVIDEL_SOURCE_DIR) + "/.cache/vsftpd-root/usr/sbin/vsftpd";
}

}  // namespace

const char* kindName(ftpServerKind k) {
  switch (k) {
    case ftpServerKind::pyftpdlib: return "pyftpdlib";
    case ftpServerKind::proftpd: return "proftpd";
    case ftpServerKind::vsftpd: return "vsftpd";
  }
  return "?";
}

bool ftpServer::available(ftpServerKind k) {
  switch (k) {
    case ftpServerKind::pyftpdlib: return ::access("/usr/bin/python3", X_OK) == 0;
    case ftpServerKind::proftpd: return ::geteuid() == 0 && ::access("/usr/sbin/proftpd", X_OK) == 0;
    case ftpServerKind::vsftpd: return ::geteuid() == 0 && ::access(vsftpdBinary().c_str(), X_OK) == 0;
  }
  return false;
}

ftpServer::ftpServer(ftpServerOptions o) : options_(std::move(o)) {
  ::chmod(dir_.path().c_str(), 0755);
  ::mkdir(home().c_str(), 0755);
  if (options_.tls != "none") {
    auto r = runProgram({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-days", "30", "-subj", "/CN=127.0.0.1", "-addext",
                         "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost", "-keyout", key(), "-out", cert()});
    if (r.status != 0) return;
  }
  // Another process may take a free port before the server binds it, so a failed start is tried
  // again, three times in all.
  for (int attempt = 0; attempt < 3 && !started_; ++attempt) started_ = start();
}

ftpServer::~ftpServer() { stop(); }

bool ftpServer::start(bool samePort) {
  spawnOptions so;
  so.newProcessGroup = true;  // its session processes end with it
  std::vector<std::string> argv;
  if (options_.kind == ftpServerKind::pyftpdlib) {
    so.pipeStdout = true;
    argv = {"/usr/bin/python3", script("pyftpd_server.py"), "--home", home(), "--user", user,
            "--password", password, "--tls", options_.tls};
    if (options_.tls != "none") argv.insert(argv.end(), {"--cert", cert(), "--key", key()});
    if (options_.maxClients) argv.insert(argv.end(), {"--max-cons", std::to_string(options_.maxClients)});
    if (options_.noSTOU) argv.push_back("--no-stou");
    if (options_.noMDTM) argv.push_back("--no-mdtm");
    if (options_.noSIZE) argv.push_back("--no-size");
    if (options_.noSiteChmod) argv.push_back("--no-site-chmod");
    if (options_.noRenameOverFile) argv.push_back("--no-rename-over-file");
    if (!options_.holdRenameIn.empty()) argv.insert(argv.end(), {"--hold-rnto", options_.holdRenameIn});
    if (options_.noMLST) argv.push_back("--no-mlsd");
    if (options_.plainPWD) argv.push_back("--plain-pwd");
  } else {
    // restart() keeps the old port for these kinds, so profiles made earlier still fit; pyftpdlib
    // names its port anew on each start.
    if (!samePort) port_ = freePort();
    // These arguments carry no flags, so their order matters and all are passed, even a client
    // limit of 0 or, without TLS, paths of files that were not made.
    argv = {script("ftp_server.sh"), kindName(options_.kind), dir_.path(), std::to_string(port_), options_.tls,
            std::to_string(options_.maxClients), cert(), key()};
  }
  so.environment = environmentWith(currentEnvironment(), "CORVIDEL_VSFTPD", vsftpdBinary());
  auto c = childProcess::spawn(argv, so);
  if (!c) return false;
  child_ = std::move(*c);

  if (options_.kind == ftpServerKind::pyftpdlib) {
    // The first line of its output is the port it took.
    std::string line;
    char ch;
    pollfd p{child_.out().get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1 &&
           ::read(child_.out().get(), &ch, 1) == 1)
      line += ch;
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    // atoi gives 0 for an empty or non-numeric line, which covers a server that ended or stayed
    // silent.
    if (port_ == 0) {
      stop();
      return false;
    }
  }
  auto until = std::chrono::steady_clock::now() + startWait;
  while (std::chrono::steady_clock::now() < until) {
    if (accepts(port_)) return true;
    // Doubles as the pause between probes, up to 50 ms, and gives up as soon as the child has
    // ended instead of using all 15 seconds.
    if (child_.waitFor(std::chrono::milliseconds(50))) return false;  // it ended: port taken or bad config
  }
  stop();
  return false;
}

void ftpServer::stop() {
  if (child_.reaped()) return;
  // Kept for the last SIGKILL, which goes to the group after its leader is gone and ends session
  // processes that outlived it.
  const pid_t group = child_.pid();
  ::kill(-group, SIGTERM);
  if (!child_.waitFor(std::chrono::seconds(5))) {
    ::kill(-group, SIGKILL);
    (void)child_.wait();
  }
  ::kill(-group, SIGKILL);
  started_ = false;
}

bool ftpServer::restart() {
  stop();
  for (int attempt = 0; attempt < 20 && !started_; ++attempt) {
    started_ = start(true);
    // The old port may not be free at once, hence the 200 ms pause between attempts.
    if (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return started_;
}

void ftpServer::handOver() const {
  if (options_.kind == ftpServerKind::pyftpdlib) return;
  (void)runProgram({"chown", "-R", std::string(user) + ":", home()});
}

std::string ftpServer::log() const {
  std::string out;
  for (const char* name : {"proftpd.log", "tls.log", "vsftpd.log"}) {
    // A log that does not exist is skipped, as each kind need not write all three.
    struct stat st {};
    if (::stat((dir_ / name).c_str(), &st) == 0) out += readFile(dir_ / name);
  }
  return out;
}

corvidel::profile ftpServer::profileFor(const std::string& protocol, const std::string& tls) const {
  corvidel::profile p;
  p.protocol = protocol;
  p.host = "127.0.0.1";
  p.port = port_;
  p.user = user;
  p.tls = tls;
  return p;
}

}  // namespace corvidel::testing
