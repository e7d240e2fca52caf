// Many sockets waited on at once (epoll): the HTTP server's loop of
// connections that have not sent their request head yet, and its watch for
// pages that hang up while their request runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// At most this many ready descriptors are taken from one wait.
inline constexpr std::size_t socketWatchBatch = 64;

class socketWatch {
 public:
  // None: every call fails (EBADF).
  socketWatch() = default;
  // A new, empty watch; the system's error when none can be made.
  static fallible<socketWatch> open();

  explicit operator bool() const { return bool(fd_); }
  // Watches `fd` for `events`, epoll's bits (EPOLLIN, EPOLLRDHUP,
  // EPOLLONESHOT, ...); a wait names it by its number.
  [[nodiscard]] std::optional<error> add(int fd, std::uint32_t events);
  // Stops watching `fd`. Called before the descriptor closes: a closed one
  // stays watched while another descriptor still refers to its socket.
  [[nodiscard]] std::optional<error> remove(int fd);
  // Waits up to `timeoutMs` (-1: no limit) for watched descriptors with
  // events and puts their numbers into `ready` (up to socketWatchBatch of
  // them); how many. A wait that a signal interrupted answers none.
  fallible<std::size_t> wait(std::span<int> ready, int timeoutMs);

 private:
  explicit socketWatch(uniqueFd fd) : fd_(std::move(fd)) {}
  uniqueFd fd_;
};

}  // namespace corvidel
