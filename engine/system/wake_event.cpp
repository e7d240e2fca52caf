#include "system/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvidel {

fallible<wakeEvent> wakeEvent::open() {
  // Non-blocking: a signal never waits, even on a counter near its limit.
  uniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return error::system(errno);
  return wakeEvent(std::move(fd));
}

std::optional<error> wakeEvent::signal() const {
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(fd_.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return std::nullopt;
    if (errno != EINTR) return error::system(errno);
  }
}

}  // namespace corvidel
