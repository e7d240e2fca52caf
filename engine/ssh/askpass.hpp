// Password prompts through the engine. OpenSSH never reads a password from
// our pipes: it runs the program named by SSH_ASKPASS with the prompt as its
// argument and reads the answer from its output. The engine is that program.
// For each child that needs a secret it opens a one-shot password server: a
// Unix socket in the private control folder, guarded by a random token and by
// the peer's user id, that hands out the secret a fixed number of times
// within 20 seconds. The secret is never put on a command line, into an
// environment variable or into a file.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/problem.hpp"
#include "system/wake_event.hpp"

namespace corvidel {

// Lifetime of a password server.
inline constexpr std::chrono::seconds askpassTimeout{20};
// OpenSSH keeps at most 1,023 bytes of a helper's answer (its buffer is
// 1,024 bytes with the terminating NUL), so a longer secret would be cut and
// fail at the server: it is refused here instead.
inline constexpr std::size_t askpassLongestSecret = 1023;
// One answer on the server side must be done this long after acceptance.
inline constexpr std::chrono::seconds askpassAnswerDeadline{5};
// Longest token line the server reads, line feed included.
inline constexpr std::size_t askpassLongestTokenLine = 256;
// The helper's dial time-out and the deadline of its whole exchange.
inline constexpr std::chrono::seconds askpassDialTimeout{5};
inline constexpr std::chrono::seconds askpassExchangeDeadline{10};
// Longest answer the helper accepts (it reads one byte more to tell).
inline constexpr std::size_t askpassLongestAnswer = 4096;

class askpassServer {
 public:
  ~askpassServer() { close(); }
  askpassServer(const askpassServer&) = delete;
  askpassServer& operator=(const askpassServer&) = delete;

  // Stops serving, waits for the serving task and removes the socket file.
  // Safe from any thread; a second call does nothing.
  void close();

  const std::string& socket() const { return socket_; }
  const std::string& token() const { return token_; }
  const std::string& kind() const { return kind_; }
  // How many answers handed out the whole secret so far.
  int served() const { return served_->load(); }

 private:
  friend fallible<std::unique_ptr<askpassServer>> startAskpassFor(const std::string&, std::string_view,
                                                                  std::string, int,
                                                                  std::chrono::milliseconds);
  askpassServer() = default;
  wakeEvent stop_;  // signalled once close() began
  std::string socket_;
  std::string token_;
  std::string kind_;
  std::once_flag once_;
  std::shared_ptr<std::atomic<int>> served_ = std::make_shared<std::atomic<int>>(0);
  std::jthread task_;
};

// Starts a password server for one child, its socket in `folder` (the
// private control folder): "unusable password" when the secret is empty,
// longer than 1,023 bytes or holds CR, LF or NUL; otherwise the error of
// drawing a token or of listening. `kind` is empty for a sign-in password,
// "passphrase" for a key passphrase.
fallible<std::unique_ptr<askpassServer>> startAskpassFor(
    const std::string& folder, std::string_view secret, std::string kind, int uses,
    std::chrono::milliseconds lifetime = askpassTimeout);

// The environment of an ssh or ssh-keygen child: the engine's own without
// any password-helper variable, plus, with a server, the helper variables
// naming the helper program, the socket and the token. The helper program is
// `program`, or the engine's own executable when that is empty.
std::vector<std::string> sshEnv(const askpassServer* server, const std::string& program = {});

// The engine's own executable, which OpenSSH runs as its password helper.
std::string askpassProgram();

// ASKPASS_UNAVAILABLE: a password server could not be started for a child.
problem askpassUnavailable();

bool isPasswordPrompt(std::string_view prompt);
bool isPassphrasePrompt(std::string_view prompt);

// The password-helper mode; the exit status.
int askpassMain(const std::vector<std::string>& args);

}  // namespace corvidel
