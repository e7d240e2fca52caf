/*
 * Gives transfer tests repeatable file contents, polling, a server-side folder and a loopback
 * relay whose connections can be stalled or reset midway. One accept thread pairs a client with
 * its own connection to the target and starts a pump thread for the two. Tests steer the pumps
 * through atomics: paused_, stopping_, byte counters with armed limits, and generation_, whose
 * change ends the pumps born before it. relayedProfile needs a relay that already has its port,
 * since it writes that port into both the profile and the pinned key.
 */
#include "transfer_testing.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "sftp_testing.hpp"

namespace corvidel::testing {

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  // The step of 7 shares no factor with 26, so neighbouring bytes differ, and i / 4096 shifts each
  // block by one more letter. With seed 0, byte 0 is 'a', byte 1 is 'h' and byte 4096 is 'v'
  // (28673 % 26 = 21). Seeds 26 apart give the same bytes.
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (i * 7 + static_cast<std::size_t>(seed) + i / 4096) % 26);
  return s;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last check catches a condition met during the final sleep, and lets a limit of zero still
  // test once.
  return done();
}

serverFolder::serverFolder() {
  ::chmod(dir_.path().c_str(), 0755);
  if (passwd* pw = ::getpwnam(sshdServer::keyUser))
    (void)!::chown(dir_.path().c_str(), pw->pw_uid, pw->pw_gid);
}

std::vector<std::string> serverFolder::names() const { return namesIn(dir_.path()); }

std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// Relay poll period: how soon a pause, a cut or the end is noticed.
constexpr int relayTickMs = 20;

int connectLoopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool writeAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a vanished peer
    // into an error instead of a SIGPIPE that would end the test process.
    ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

tcpRelay::tcpRelay(std::uint16_t target) : target_(target) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed sin_port asks the system for a free port, read back below. On failure port_ stays 0
  // and no thread starts, which is why the destructor checks joinable.
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 16) != 0)
    return;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

tcpRelay::~tcpRelay() {
  stopping_ = true;
  // The acceptor must end first, as it is what adds to pumps_. The pumps never take mu_, so
  // joining them under the lock cannot deadlock.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard l(mu_);
  for (auto& t : pumps_) t.join();
  ::close(listen_);
}

void tcpRelay::cut() { ++generation_; }

void tcpRelay::cutAfterUpstream(std::uint64_t bytes) { cutAt_ = upstream_ + bytes; }

void tcpRelay::counted(std::size_t n) {
  if ((forwarded_ += n) > pauseAt_) {
    // Disarmed before pausing, so the limit fires once and the next resume is not followed by
    // another pause.
    pauseAt_ = UINT64_MAX;
    paused_ = true;
  }
}

void tcpRelay::acceptLoop() {
  while (!stopping_) {
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, relayTickMs) != 1) continue;
    int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    int server = connectLoopback(target_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard l(mu_);
    pumps_.emplace_back([this, client, server] { pump(client, server); });
  }
}

void tcpRelay::pump(int client, int server) {
  const unsigned born = generation_;
  char buf[65536];
  for (;;) {
    if (stopping_ || generation_ != born) break;
    if (paused_) {
      ::usleep(relayTickMs * 1000);
      continue;
    }
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, relayTickMs) <= 0) continue;
    // A pause or cut may have come during the poll; the unread bytes stay in the socket, and the
    // top of the loop decides what happens.
    if (paused_ || generation_ != born) continue;
    if (p[0].revents) {
      ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) break;
      // With upstream_ at 1400 and cutAt_ at 1500, a read of 4096 bytes passes 100 and then cuts.
      // A read that ends exactly at the limit keeps the connection until another byte comes.
      std::uint64_t room = cutAt_ > upstream_ ? cutAt_ - upstream_ : 0;
      std::size_t pass = static_cast<std::size_t>(std::min<std::uint64_t>(room, std::uint64_t(n)));
      if (pass > 0 && !writeAll(server, buf, pass)) break;
      upstream_ += pass;
      counted(pass);
      if (pass < static_cast<std::size_t>(n)) {
        cutAt_ = UINT64_MAX;
        ++generation_;
        break;
      }
    }
    if (p[1].revents) {
      ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0 || !writeAll(client, buf, static_cast<std::size_t>(n))) break;
      counted(static_cast<std::size_t>(n));
    }
  }
  // A hard drop: no orderly close of either side.
  linger lg{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::setsockopt(server, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  ::close(client);
  ::close(server);
}

profile relayedProfile(const std::string& dataFolder, const sshdServer& s, const tcpRelay& r) {
  profile p = keyProfile(s);
  p.port = r.port();
  const std::string line = s.hostKeyLine();
  // Replaces the host before the first blank with the "[address]:port" form that known-hosts files
  // use for ports other than 22. A line without a blank would make substr throw.
  writeFile(trustPath(dataFolder, p), "[127.0.0.1]:" + std::to_string(r.port()) + line.substr(line.find(' ')) + "\n",
            0600);
  return p;
}

profile relayedProfile(app& a, const sshdServer& s, const tcpRelay& r) { return relayedProfile(a.data, s, r); }

}  // namespace corvidel::testing
