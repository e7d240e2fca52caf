#include "ssh/askpass.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/ascii.hpp"
#include "core/wipe.hpp"
#include "net/socket_calls.hpp"
#include "system/child_process.hpp"
#include "system/file_io.hpp"

namespace corvidel {

namespace {

using steady = std::chrono::steady_clock;

// Names of the variables that carry a password server; never inherited.
constexpr std::string_view helperVariables[] = {"SSH_ASKPASS", "SSH_ASKPASS_REQUIRE",
                                                "CORVIDEL_ASKPASS", "CORVIDEL_ASKPASS_TOKEN",
                                                "CORVIDEL_ASKPASS_KIND"};

// Waits until `fd` is ready for `events`, the stop descriptor fires or the
// deadline passes; true only when `fd` is ready.
bool waitReady(int fd, short events, int stopFd, steady::time_point until) {
  auto ready = waitSocket(fd, events, until, stopFd);
  return ready && *ready == socketWait::ready;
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
  auto peer = peerUser(conn);
  if (!peer || *peer != ::geteuid()) return false;
  auto until = steady::now() + askpassAnswerDeadline;
  std::string line;
  char buf[askpassLongestTokenLine];
  while (line.size() < askpassLongestTokenLine && line.find('\n') == std::string::npos) {
    if (!waitReady(conn, POLLIN, stopFd, until)) return false;
    auto n = receiveSome(conn, buf, askpassLongestTokenLine - line.size());
    if (!n || n->value_or(0) == 0) return false;
    line.append(buf, **n);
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
    auto n = sendSome(conn, s.data() + done, s.size() - done);
    if (!n || *n == 0) return false;
    done += *n;
  }
  return true;
}

void serve(uniqueFd listener, int stopFd, std::string token, secretText secret, int uses,
           std::chrono::milliseconds lifetime, std::shared_ptr<std::atomic<int>> served) {
  auto until = steady::now() + lifetime;
  for (int used = 0; used < uses; ++used) {
    if (!waitReady(listener.get(), POLLIN, stopFd, until)) break;
    auto conn = acceptOn(listener.get(), SOCK_CLOEXEC);
    if (!conn && (conn.failure().number() == EINTR || conn.failure().number() == ECONNABORTED)) {
      --used;
      continue;
    }
    if (!conn || !*conn) break;
    if (answer(conn->get(), stopFd, token, secret)) served->fetch_add(1);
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
  auto listener = openSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC);
  if (!listener) return error::system(listener.failure().number(), "socket");
  if (auto e = bindSocket(listener->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr))
    return error::system(e->number(), "listen " + s->socket_);
  if (auto e = listenOn(listener->get(), 4)) {
    (void)unlinkPath(s->socket_);
    return error::system(e->number(), "listen " + s->socket_);
  }
  (void)chmodPath(s->socket_, 0600);  // the folder is private already
  auto stop = wakeEvent::open();
  if (!stop) {
    (void)unlinkPath(s->socket_);
    return error::system(stop.failure().number(), "eventfd");
  }
  s->stop_ = std::move(*stop);
  try {
    s->task_ = std::jthread(serve, std::move(*listener), s->stop_.fd(), s->token_, secretText(secret), uses,
                           lifetime, s->served_);
  } catch (const std::system_error& e) {
    // No thread to answer: no helper either, and the socket goes with it.
    (void)unlinkPath(s->socket_);
    s->socket_.clear();
    return error::system(e.code().value(), "start the password helper");
  }
  return s;
}

void askpassServer::close() {
  std::call_once(once_, [this] {
    if (stop_) (void)stop_.signal();
    if (task_.joinable()) task_.join();
    if (!socket_.empty()) (void)unlinkPath(socket_);
  });
}

std::string askpassProgram() {
  auto self = readlinkPath("/proc/self/exe");
  return self ? *self : std::string();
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
  auto opened = openSocket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (!opened) return 1;
  const int s = opened->get();
  auto dialUntil = steady::now() + askpassDialTimeout;
  if (auto e = connectSocket(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr)) {
    if (e->number() != EAGAIN && e->number() != EINPROGRESS) return 1;
    if (!waitReady(s, POLLOUT, -1, dialUntil) || connectResult(s)) return 1;
  }
  auto until = steady::now() + askpassExchangeDeadline;
  std::string line = std::string(token) + "\n";
  std::size_t sent = 0;
  while (sent < line.size()) {
    if (!waitReady(s, POLLOUT, -1, until)) return 1;
    auto n = sendSome(s, line.data() + sent, line.size() - sent);
    if (!n && n.failure().number() == EAGAIN) continue;
    if (!n || *n == 0) return 1;
    sent += *n;
  }
  std::vector<char> got(askpassLongestAnswer + 2);
  std::size_t have = 0;
  int status = 1;
  for (;;) {
    if (!waitReady(s, POLLIN, -1, until)) break;
    auto n = receiveSome(s, got.data() + have, askpassLongestAnswer + 1 - have);
    if (n && !*n) continue;  // woken without bytes after all
    if (!n) break;
    if (**n == 0) {
      status = 0;
      break;
    }
    have += **n;
    if (have > askpassLongestAnswer) break;
  }
  // Nothing received (wrong token, server gone), an error or too much data:
  // nothing is printed, never a partial secret.
  if (status == 0 && have >= 1 && have <= askpassLongestAnswer) {
    got[have++] = '\n';
    std::size_t done = 0;
    while (done < have) {
      auto n = writeSome(1, got.data() + done, have - done);
      if (!n || *n == 0) {
        status = 1;
        break;
      }
      done += *n;
    }
  } else {
    status = 1;
  }
  wipe(got);
  return status;
}

}  // namespace corvidel
