// A process this engine must be able to end although it is not its child
// (OpenSSH's master puts itself in the background, so init is its parent):
// held through a pidfd, so a signal reaches that process and never a later
// one given the same id, and its end can be waited for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// A process told apart from every later one given the same id: the id and
// the time it started, in clock ticks after boot.
struct processIdentity {
  pid_t pid = 0;
  std::uint64_t started = 0;
  bool operator==(const processIdentity&) const = default;
};

enum class processState {
  running,  // running, waiting or sleeping: it may still answer
  stopped,  // stopped by a signal or a tracer: it answers nothing until continued
  ended,    // ended, whether or not it was reaped yet
};

// The ids of the processes running now.
fallible<std::vector<pid_t>> runningProcesses();

class processHandle {
 public:
  // A handle on the process that has this id now; the system's error when
  // none has (ESRCH).
  static fallible<processHandle> open(pid_t pid);
  // The same, only while the id still names the process identified: none
  // once that process ended, even when another took its id.
  static std::optional<processHandle> reopen(const processIdentity& id);

  pid_t pid() const { return pid_; }
  // Its identity, read while it runs; none once it ended.
  std::optional<processIdentity> identity() const;
  processState state() const;
  // Its arguments as it was started; none once it ended.
  std::optional<std::vector<std::string>> arguments() const;
  // The user it runs as (its effective user id); none once it ended.
  std::optional<uid_t> user() const;

  [[nodiscard]] std::optional<error> signal(int number) const;
  // Waits up to `limit` for its end; true when it ended.
  bool waitEnded(std::chrono::milliseconds limit) const;

 private:
  processHandle(uniqueFd fd, pid_t pid) : fd_(std::move(fd)), pid_(pid) {}
  std::optional<bool> ended() const;
  uniqueFd fd_;
  pid_t pid_ = 0;
};

}  // namespace corvidel
