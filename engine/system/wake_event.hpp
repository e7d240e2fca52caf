// A descriptor that another thread makes readable (an eventfd): it ends a
// wait in poll or epoll that also watches a socket or a pipe, so a server or
// a reader can be stopped while it waits.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

class wakeEvent {
 public:
  // None: fd() is -1, which poll and epoll pass over, and signal() fails.
  wakeEvent() = default;
  // A new event, not yet signalled; the system's error when none can be made.
  static fallible<wakeEvent> open();

  int fd() const { return fd_.get(); }
  explicit operator bool() const { return bool(fd_); }
  // Makes the descriptor readable, for good: nothing ever reads it back.
  [[nodiscard]] std::optional<error> signal() const;

 private:
  explicit wakeEvent(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

}  // namespace corvidel
