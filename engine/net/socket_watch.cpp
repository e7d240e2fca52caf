/*
 * Wraps one epoll instance that the object owns: add registers a descriptor under its own number,
 * and wait hands those numbers back without the event bits.
 */
#include "net/socket_watch.hpp"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace corvidel {

fallible<socketWatch> socketWatch::open() {
  uniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
  if (!fd) return error::system(errno);
  return socketWatch(std::move(fd));
}

std::optional<error> socketWatch::add(int fd, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return error::system(errno);
  return std::nullopt;
}

std::optional<error> socketWatch::remove(int fd) {
  if (::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr) != 0) return error::system(errno);
  return std::nullopt;
}

fallible<std::size_t> socketWatch::wait(std::span<int> ready, int timeoutMs) {
  epoll_event events[socketWatchBatch];
  // The smaller of the caller's span and the local array, so neither is overrun.
  const int most = static_cast<int>(std::min(ready.size(), socketWatchBatch));
  const int n = ::epoll_wait(fd_.get(), events, most, timeoutMs);
  if (n < 0) {
    // Looks the same as a time-out to the caller, who simply waits again.
    if (errno == EINTR) return std::size_t{0};
    return error::system(errno);
  }
  for (int i = 0; i < n; ++i) ready[static_cast<std::size_t>(i)] = events[i].data.fd;
  return static_cast<std::size_t>(n);
}

}  // namespace corvidel
