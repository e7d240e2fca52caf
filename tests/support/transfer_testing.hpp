// Helpers for transfer tests against the private sshd: a server folder the
// key user owns, and a TCP relay in front of sshd that a test can stall or
// cut to see what a dropped connection leaves behind.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/app.hpp"
#include "sshd_server.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

// `n` bytes of letters that change every byte and every 4 KiB block, so a
// block written at the wrong offset shows; another `seed` gives other bytes.
std::string pattern(std::size_t n, int seed = 0);

// Polls `done` every few milliseconds until it holds or `limit` passes.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The names in a folder, sorted ("." and ".." left out; none when it cannot
// be read).
std::vector<std::string> namesIn(const std::string& folder);

// A fresh folder that the key user owns (the server writes there as that user).
class serverFolder {
 public:
  serverFolder();
  const std::string& path() const { return dir_.path(); }
  std::string operator/(std::string_view name) const { return dir_ / name; }
  // Names in the folder, sorted.
  std::vector<std::string> names() const;

 private:
  tempFolder dir_;
};

// Listens on a free loopback port and forwards every connection to `target`.
class tcpRelay {
 public:
  explicit tcpRelay(std::uint16_t target);
  ~tcpRelay();
  tcpRelay(const tcpRelay&) = delete;
  tcpRelay& operator=(const tcpRelay&) = delete;

  std::uint16_t port() const { return port_; }
  // Stops forwarding (both ways) until `resume`; the connections stay open.
  void pause() { paused_ = true; }
  // Forwards again, and forgets a pause that was armed but never came.
  void resume() {
    pauseAt_ = UINT64_MAX;
    paused_ = false;
  }
  bool paused() const { return paused_; }
  // Drops every open connection at once; new ones are still accepted.
  void cut();
  // Drops the connections as soon as more than `bytes` went towards the
  // server in all (counted from now), before forwarding the excess.
  void cutAfterUpstream(std::uint64_t bytes);
  // Pauses by itself once more than `bytes` were forwarded either way in all
  // (counted from now), so a running transfer is caught midway whatever its speed.
  void pauseAfter(std::uint64_t bytes) { pauseAt_ = forwarded_ + bytes; }
  std::uint64_t upstream() const { return upstream_; }
  // Bytes forwarded either way since the relay started.
  std::uint64_t forwarded() const { return forwarded_; }

 private:
  void acceptLoop();
  void pump(int client, int server);
  void counted(std::size_t n);
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::uint16_t target_;
  std::atomic<bool> paused_{false}, stopping_{false};
  std::atomic<std::uint64_t> upstream_{0}, cutAt_{UINT64_MAX}, forwarded_{0}, pauseAt_{UINT64_MAX};
  std::atomic<unsigned> generation_{0};
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::thread acceptor_;
};

// The key user's profile through the relay, with the relay's endpoint pinned
// to the server's host key in the data folder.
profile relayedProfile(const std::string& dataFolder, const sshdServer& s, const tcpRelay& r);
profile relayedProfile(app& a, const sshdServer& s, const tcpRelay& r);

}  // namespace corvidel::testing
