// A clock for folder watchers that moves only when the test moves it, so
// the rest between a change and its upload is exact.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "sync/watch.hpp"

namespace corvidel::testing {

class manualWatchClock final : public watchClock {
 public:
  time now() override {
    std::lock_guard lock(mu_);
    return t_;
  }
  // Waits until the clock has been moved past the wait's end, or the
  // context ended.
  bool wait(const context& ctx, std::chrono::milliseconds d) override {
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++entered_;
    cv_.notify_all();
    const time until = t_ + d;
    cv_.wait(lock, [&] { return t_ >= until || ctx.done(); });
    return ctx.done();
  }
  // How many waits have begun so far.
  std::size_t entered() {
    std::lock_guard lock(mu_);
    return entered_;
  }
  // Waits (bounded) until more than `n` waits have begun; false on time-out.
  bool awaitEntered(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_ > n; });
  }
  // Moves the clock on by `d` and waits until a waiting loop has run its
  // cycle and waits again.
  bool tick(std::chrono::milliseconds d) {
    const std::size_t n = entered();
    advance(d);
    return awaitEntered(n);
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    t_ += d;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t entered_ = 0;
  time t_ = time(std::chrono::seconds(1'800'000'000));
};

}  // namespace corvidel::testing
