// Child processes started from explicit argument vectors, never through a
// shell, so no name or path the user chose can change what runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

struct spawnOptions {
  bool pipeStdin = false;   // else /dev/null
  bool pipeStdout = false;  // else /dev/null
  bool pipeStderr = false;  // else /dev/null
  // Extra descriptors the child keeps: {descriptor in the engine, number in the child}.
  std::vector<std::pair<int, int>> keep;
  // The whole environment of the child; empty means the engine's own.
  std::optional<std::vector<std::string>> environment;
  std::string workingFolder;  // empty: the engine's
  bool newProcessGroup = false;
  // A session of its own: no controlling terminal, so a tool can ask for a
  // secret only through its helper program, never on a terminal it found.
  bool newSession = false;
  // Standard error into the standard output pipe (with pipeStdout).
  bool stderrToStdout = false;
  std::size_t pipeSize = 0;  // buffer of the stdin and stdout pipes; 0 leaves the system's
};

class childProcess {
 public:
  childProcess() = default;
  childProcess(childProcess&&) noexcept;
  childProcess& operator=(childProcess&&) noexcept;
  childProcess(const childProcess&) = delete;
  childProcess& operator=(const childProcess&) = delete;
  // Kills and reaps a child that was not waited for, so none is left a zombie.
  ~childProcess();

  // argv[0] is looked up on the search path when it holds no "/" (only
  // absolute folders of it count).
  static fallible<childProcess> spawn(const std::vector<std::string>& argv,
                                       const spawnOptions& options = {});

  pid_t pid() const { return pid_; }
  uniqueFd& in() { return in_; }
  uniqueFd& out() { return out_; }
  uniqueFd& err() { return err_; }

  // Waits for the child to end; the raw wait status.
  fallible<int> wait();
  // A wait that gives up after the timeout (nothing when still running).
  std::optional<int> waitFor(std::chrono::milliseconds timeout);
  // Waits until the child has ended but leaves it unreaped: its process id
  // stays its own until wait() reaps it, so a kill from another thread
  // meanwhile cannot reach a process that took the id over.
  [[nodiscard]] std::optional<error> waitEnded() const;
  // The same wait given up after the timeout: true once the child has ended
  // (it is left unreaped), false while it still runs.
  bool endedWithin(std::chrono::milliseconds timeout) const;
  void kill(int signal) const;
  bool reaped() const { return pid_ <= 0; }

 private:
  // Closes the pipes, kills and reaps a child still running.
  void release();

  pid_t pid_ = -1;
  uniqueFd in_, out_, err_;
};

// Sends the signal to the process (kill(2)); the system's error.
[[nodiscard]] std::optional<error> killProcess(pid_t pid, int signal);

// The environment of this process as "NAME=value" texts.
std::vector<std::string> currentEnvironment();
// The environment with `name` removed.
std::vector<std::string> environmentWithout(std::vector<std::string> env, std::string_view name);
// The environment with `name` set to `value`.
std::vector<std::string> environmentWith(std::vector<std::string> env, std::string_view name,
                                         std::string_view value);

// Starts a program without waiting for it and without keeping it as a child:
// it is started from a short-lived intermediate process, so it is never left
// a zombie. Its standard input and output are /dev/null. An empty list gives
// the error "no program to start"; a failed start gives the system's error.
[[nodiscard]] std::optional<error> runLauncher(const std::vector<std::string>& argv);

// Finds a program on the search path; empty when not found.
std::string findProgram(std::string_view name);

}  // namespace corvidel
