#include "ssh/askpass.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/ascii.hpp"
#include "core/wipe.hpp"
#include "system/child_process.hpp"

namespace corvidel {

namespace {

using steady = std::chrono::steady_clock;

// Names of the variables that carry a password server; never inherited.
constexpr std::string_view helperVariables[] = {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                "CORVIDEL_ASKPASS", "CORVIDEL_ASKPASS_TOKEN",
                                                "CORVIDEL_ASKPASS_KIND"};

int msLeft(steady::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`, the stop descriptor fires or the
// deadline passes; true only when `fd` is ready.
bool waitReady(int fd, short events, int stopFd, steady::time_point until) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
    int n = ::poll(p, stopFd >= 0 ? 2 : 1, msLeft(until));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (stopFd >= 0 && (p[1].revents & POLLIN)) return false;
    return p[0].revents != 0;
  }
}

sockaddr_un unixAddress(const std::string& path, bool& fits) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  fits = path.size() < sizeof a.sun_path;
  if (fits) std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

// Answers one connection: the token line, then the secret, then close. True
// when the whole secret went out.
bool answer(int conn, int stopFd, const std::string& token, const secretText& secret) {
  // Only a process of our own user may ask: the socket's folder is private
  // already, and this holds even if a folder permission was loosened.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid())
    return false;
  auto until = steady::now() + askpassAnswerDeadline;
  std::string line;
  char buf[askpassLongestTokenLine];
  while (line.size() < askpassLongestTokenLine && line.find('\n') == std::string::npos) {
    if (!waitReady(conn, POLLIN, stopFd, until)) return false;
    ssize_t n = ::read(conn, buf, askpassLongestTokenLine - line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto lf = line.find('\n');
  // Exactly the token and one line feed, within 256 bytes; "token\r\n" fails.
  if (lf == std::string::npos || lf + 1 != line.size() || lf != token.size() ||
      CRYPTO_memcmp(line.data(), token.data(), token.size()) != 0)
    return false;
  std::size_t done = 0;
  const std::string& s = secret.text();
  while (done < s.size()) {
    if (!waitReady(conn, POLLOUT, stopFd, until)) return false;
    ssize_t n = ::send(conn, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void serve(uniqueFd listener, int stopFd, std::string token, secretText secret, int uses,
           std::chrono::milliseconds lifetime, std::shared_ptr<std::atomic<int>> served) {
  auto until = steady::now() + lifetime;
  for (int used = 0; used < uses; ++used) {
    if (!waitReady(listener.get(), POLLIN, stopFd, until)) break;
    int conn = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) {
        --used;
        continue;
      }
      break;
    }
    if (answer(conn, stopFd, token, secret)) served->fetch_add(1);
    ::close(conn);
  }
  // The listener closes here, so a late prompt finds nobody and fails at
  // once; `secret` wipes itself.
}

bool usableSecret(std::string_view s) {
  return !s.empty() && s.size() <= askpassLongestSecret &&
         s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

fallible<std::unique_ptr<askpassServer>> startAskpassFor(const std::string& folder,
                                                         std::string_view secret, std::string kind,
                                                         int uses,
                                                         std::chrono::milliseconds lifetime) {
  if (!usableSecret(secret)) return error::text("unusable password");
  auto name = randomToken();
  if (!name) return name.failure();
  auto token = randomToken();
  if (!token) return token.failure();

  std::unique_ptr<askpassServer> s(new askpassServer());
  s->socket_ = folder + "/ap-" + name->substr(0, 16);
  s->token_ = *token;
  s->kind_ = std::move(kind);

  bool fits = false;
  sockaddr_un addr = unixAddress(s->socket_, fits);
  if (!fits) return error::system(ENAMETOOLONG, "listen " + s->socket_);
  uniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return error::system(errno, "socket");
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return error::system(errno, "listen " + s->socket_);
  if (::listen(listener.get(), 4) != 0) {
    int saved = errno;
    ::unlink(s->socket_.c_str());
    return error::system(saved, "listen " + s->socket_);
  }
  (void)::chmod(s->socket_.c_str(), 0600);  // the folder is private already
  s->stop_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s->stop_) {
    int saved = errno;
    ::unlink(s->socket_.c_str());
    return error::system(saved, "eventfd");
  }
  try {
    s->task_ = std::jthread(serve, std::move(listener), s->stop_.get(), s->token_, secretText(secret), uses,
                           lifetime, s->served_);
  } catch (const std::system_error& e) {
    // No thread to answer: no helper either, and the socket goes with it.
    ::unlink(s->socket_.c_str());
    s->socket_.clear();
    return error::system(e.code().value(), "start the password helper");
  }
  return s;
}

void askpassServer::close() {
  std::call_once(once_, [this] {
    if (stop_) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(stop_.get(), &one, sizeof one);
    }
    if (task_.joinable()) task_.join();
    if (!socket_.empty()) ::unlink(socket_.c_str());
  });
}

std::string askpassProgram() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> sshEnv(const askpassServer* server, const std::string& helper) {
  std::vector<std::string> out;
  for (std::string& entry : currentEnvironment()) {
    std::string name = asciiUpper(std::string_view(entry).substr(0, entry.find('=')));
    bool helper = false;
    for (auto v : helperVariables) helper = helper || name == v;
    if (!helper) out.push_back(std::move(entry));
  }
  if (!server) return out;
  std::string program = helper.empty() ? askpassProgram() : helper;
  if (program.empty()) return out;  // no helper: a sign-in that needs one fails in OpenSSH
  out.push_back("SSH_ASKPASS=" + program);
  out.push_back("SSH_ASKPASS_REQUIRE=force");
  out.push_back("CORVIDEL_ASKPASS=" + server->socket());
  out.push_back("CORVIDEL_ASKPASS_TOKEN=" + server->token());
  if (!server->kind().empty()) out.push_back("CORVIDEL_ASKPASS_KIND=" + server->kind());
  return out;
}

problem askpassUnavailable() {
  return issue("Sign in", "ASKPASS_UNAVAILABLE", "Corvidel could not pass the password to OpenSSH",
               "Check that Corvidel can use its temporary folder, then try again.");
}

bool isPasswordPrompt(std::string_view prompt) {
  return prompt.find("password") != std::string_view::npos ||
         prompt.find("Password") != std::string_view::npos;
}

bool isPassphrasePrompt(std::string_view prompt) {
  return asciiLower(prompt).find("passphrase") != std::string::npos;
}

int askpassMain(const std::vector<std::string>& args) {
  const char* socketPath = env("CORVIDEL_ASKPASS");
  const char* token = env("CORVIDEL_ASKPASS_TOKEN");
  if (args.size() < 2 || !socketPath || !token) return 1;
  const std::string& prompt = args[1];
  const char* kindVar = std::getenv("CORVIDEL_ASKPASS_KIND");
  std::string kind = kindVar ? kindVar : "";
  // A server password goes only into a password prompt, a new key's
  // passphrase only into a passphrase prompt; a host-key question or an
  // existing key's passphrase gets nothing.
  if (kind.empty() ? !isPasswordPrompt(prompt) : (kind != "passphrase" || !isPassphrasePrompt(prompt)))
    return 1;

  bool fits = false;
  sockaddr_un addr = unixAddress(socketPath, fits);
  if (!fits) return 1;
  uniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s) return 1;
  auto dialUntil = steady::now() + askpassDialTimeout;
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EAGAIN && errno != EINPROGRESS) return 1;
    if (!waitReady(s.get(), POLLOUT, -1, dialUntil)) return 1;
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return 1;
  }
  auto until = steady::now() + askpassExchangeDeadline;
  std::string line = std::string(token) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (!waitReady(s.get(), POLLOUT, -1, until)) return 1;
    ssize_t n = ::send(s.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return 1;
    sent += static_cast<std::size_t>(n);
  }
  std::vector<char> got(askpassLongestAnswer + 2);
  std::size_t have = 0;
  int status = 1;
  for (;;) {
    if (!waitReady(s.get(), POLLIN, -1, until)) break;
    ssize_t n = ::read(s.get(), got.data() + have, askpassLongestAnswer + 1 - have);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) break;
    if (n == 0) {
      status = 0;
      break;
    }
    have += static_cast<std::size_t>(n);
    if (have > askpassLongestAnswer) break;
  }
  // Nothing received (wrong token, server gone), an error or too much data:
  // nothing is printed, never a partial secret.
  if (status == 0 && have >= 1 && have <= askpassLongestAnswer) {
    got[have++] = '\n';
    std::size_t done = 0;
    while (done < have) {
      ssize_t n = ::write(1, got.data() + done, have - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        status = 1;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  } else {
    status = 1;
  }
  wipe(got);
  return status;
}

}  // namespace corvidel
