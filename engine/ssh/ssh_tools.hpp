// Running the OpenSSH client tools (ssh, ssh-keyscan, ssh-keygen) as
// children: bound to a cancellation context and a time limit, their output
// collected by reader threads into capped buffers, waited for without ever
// signalling a process id that was already reaped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "system/child_process.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// Error output of an ssh child kept for classification: OpenSSH's messages
// fit easily, and a chatty server or a loop cannot grow it without bound.
inline constexpr std::size_t sshErrorKept = 8192;

// Collects what a child writes to one pipe, keeping at most `limit` bytes
// and dropping the rest, so the child never blocks or fails on the pipe.
class pipeCollector {
 public:
  pipeCollector(uniqueFd pipe, std::size_t limit);
  ~pipeCollector();
  pipeCollector(const pipeCollector&) = delete;
  pipeCollector& operator=(const pipeCollector&) = delete;

  // Waits up to `grace` for the writer to close the pipe, then stops reading.
  void finish(std::chrono::milliseconds grace);
  // What was kept; call after finish().
  const std::string& text() const { return kept_; }

 private:
  struct state;
  std::shared_ptr<state> s_;
  std::jthread reader_;
  std::string kept_;
};

// Kills a child with SIGKILL when a context ends, and never after the child
// was reaped (its process id may belong to another process by then).
class childWatch {
 public:
  childWatch(childProcess& child, const context& ctx);
  ~childWatch();
  childWatch(const childWatch&) = delete;
  childWatch& operator=(const childWatch&) = delete;

  // Waits for the child to end and reaps it; the raw wait status.
  int wait();
  // Ends a child whose input was closed: it has `grace` to end by itself,
  // then it is asked to (SIGTERM) and, still running as long again later,
  // killed; reaped either way. True when it ended by itself. An ssh whose
  // server stopped answering never sees its channel close, and would be
  // waited for as long as its session may last.
  bool end(std::chrono::milliseconds grace);
  void kill();

 private:
  void signal(int number);
  struct state;
  std::shared_ptr<state> s_;
  childProcess& child_;
  context::hook hook_;
};

// After the child ended, its error output is collected this long at most.
inline constexpr std::chrono::seconds sshOutputGrace{2};

// UNREACHABLE for a server that answers a connection with a refusal
// (nothing listens on its port): not a server that went silent.
problem refusedConnection();
// SSH_MISSING: the OpenSSH client programs could not be started.
problem openSSHMissing();

// Sorts the kept error output of a failed ssh child into a problem.
problem connectionIssue(std::string_view errorOutput, bool contextEnded, bool withPassword);

// Replaces "BatchMode=yes" so OpenSSH may ask the password helper, once.
void allowPasswordPrompt(std::vector<std::string>& args);

// The argument that names a pin file: the path in double quotes with
// backslash escapes, "%" doubled; a path holding "${" cannot be named
// (ssh would expand it) and gives nothing.
std::optional<std::string> knownHostsOption(const std::string& pinPath);
// The same form for any file option ("IdentityFile", ...).
std::optional<std::string> pathOption(std::string_view name, const std::string& path);

struct toolOptions {
  std::chrono::milliseconds limit{0};    // the whole run; 0: none beyond the context
  std::chrono::milliseconds collect{1000};  // wait for output after the child ended
  std::optional<std::vector<std::string>> environment;  // none: the engine's own
  bool captureOut = false;  // standard output into `out`
  bool captureErr = false;  // standard error into `err`
  int errTo = -1;           // or standard error into this descriptor
  bool errWithOut = false;  // or standard error into `out` with standard output
  bool newSession = false;  // the child in a session of its own (no terminal)
  std::size_t outLimit = 1 << 20;
};

struct toolResult {
  std::optional<error> startError;  // the program could not be started
  bool exited = false;              // ended by itself (not by a signal)
  int status = -1;                  // its exit status when it exited
  std::string out, err;
  bool ok() const { return !startError && exited && status == 0; }
};

// Runs one tool to its end under the context and the limit.
toolResult runTool(const context& ctx, const std::vector<std::string>& argv,
                   const toolOptions& options);

}  // namespace corvidel
