/*
 * Uses fanotify permission events to stop a reader inside its read call. A listener thread answers
 * each event at once, except for one it may keep open and unanswered, which is what holds the
 * reader. The mutex guards the hold's state between that thread, waitHeld and release, while an
 * eventfd wakes the listener to end it.
 */
#include "read_hold.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvidel::testing {

namespace {

// The kernel matches an answer to its event by this descriptor, so it has to be written before the
// descriptor is closed.
void answer(int group, int eventFd, bool allow) {
  fanotify_response r{};
  r.fd = eventFd;
  r.response = allow ? FAN_ALLOW : FAN_DENY;
  (void)!::write(group, &r, sizeof r);
}

}  // namespace

readHold::readHold(const std::string& path, std::function<bool(int)> holdNow) : holdNow_(std::move(holdNow)) {
  int group = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
  if (group < 0) return;
  if (::fanotify_mark(group, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
    ::close(group);
    return;
  }
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_ < 0) {
    ::close(group);
    return;
  }
  // Set only when the mark and the eventfd both exist, so available() stays false after a failed
  // set-up and the destructor does nothing.
  fd_ = group;
  listener_ = std::thread([this] { run(); });
}

readHold::~readHold() {
  if (fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(stop_, &one, sizeof one);
  // Joining first means no new hold can begin after the release below.
  listener_.join();
  release();
  // Closing the group lets every read still waiting through.
  ::close(fd_);
  ::close(stop_);
}

void readHold::run() {
  alignas(fanotify_event_metadata) char buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return;
    }
    auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      // An event without a descriptor, such as a queue overflow, needs no answer.
      if (m->fd < 0) continue;
      const int before = reads_++;
      bool hold = false;
      {
        std::lock_guard lock(mu_);
        // holdNow runs under mu_, so it must not call release or waitHeld. Once a read has been
        // held or released it is no longer asked, so there is one hold at most.
        hold = !held_ && !released_ && holdNow_(before);
        if (hold) {
          held_ = true;
          heldFd_ = m->fd;
        }
      }
      if (hold) {
        cv_.notify_all();
        continue;
      }
      answer(fd_, m->fd, true);
      ::close(m->fd);
    }
  }
}

bool readHold::waitHeld(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // held_ is not reset by release, so a later call still returns true at once.
  return cv_.wait_for(lock, limit, [&] { return held_; });
}

void readHold::release() {
  std::lock_guard lock(mu_);
  released_ = true;
  if (heldFd_ >= 0) {
    answer(fd_, heldFd_, true);
    ::close(heldFd_);
    // Makes a second release, such as the destructor's, harmless.
    heldFd_ = -1;
  }
}

}  // namespace corvidel::testing
