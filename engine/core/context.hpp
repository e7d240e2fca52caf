// The cancellation context of one operation.
//
// A context ends when it is cancelled, when its deadline passes or when its
// parent ends. It carries values down the call chain (the shared speed
// limiter, a transfer verifier) by key. Blocking waits watch `cancelFd()`, an
// event descriptor that becomes readable when the context ends, so a cancelled
// read returns at once instead of at its next time-out.
//
// Copies of a context share its state: cancelling one cancels all of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"

namespace corvidel {

class context {
 public:
  using clock = std::chrono::steady_clock;

  // A context that never ends (until cancelled).
  context();

  // The background context: never ends, has no values.
  static context background();

  // A child that ends with this one, and can be cancelled on its own.
  context withCancel() const;
  // A child that ends at the deadline at the latest.
  context withDeadline(clock::time_point deadline) const;
  context withTimeout(clock::duration timeout) const;
  // A child that keeps this context's values but never ends with it: for
  // clean-up that must run after the operation was cancelled.
  context withoutCancel() const;
  // A child that outlives this context's end by `grace`: work that was asked
  // to stop (see `stopping`) may still take in what is already on its way,
  // such as the replies to requests in flight, before its waits end.
  context withGrace(clock::duration grace) const;
  // A child carrying one more value under `key` (the address of a tag object).
  context withValue(const void* key, std::shared_ptr<void> value) const;

  template <class T>
  std::shared_ptr<T> value(const void* key) const {
    return std::static_pointer_cast<T>(findValue(key));
  }

  void cancel() const;

  bool done() const;
  // cancelled() or deadlineExceeded() once ended; nothing before.
  [[nodiscard]] std::optional<error> err() const;
  // Why the work under this context is to stop: its own end, or, below a
  // context made by `withGrace`, already the end of that context's parent.
  // Work checks it before starting anything new.
  [[nodiscard]] std::optional<error> stopping() const;
  std::optional<clock::time_point> deadline() const;
  // How many contexts wait for a deadline still ahead of them: those that
  // have not ended and are still held somewhere. Once an operation's work
  // is over, none of its own are among them.
  static std::size_t waitingForDeadline();

  // Readable once the context has ended; never to be read from or closed.
  int cancelFd() const;

  // Waits up to `timeout` (or until the deadline) for the context to end;
  // true when it ended.
  bool waitFor(clock::duration timeout) const;

  // Runs `fn` once when the context ends (at once when it already has). The
  // returned handle removes the callback when destroyed before that.
  class hook {
   public:
    hook() = default;
    hook(hook&&) noexcept;
    hook& operator=(hook&&) noexcept;
    hook(const hook&) = delete;
    hook& operator=(const hook&) = delete;
    ~hook();
    void release();

    struct state;

   private:
    friend class context;
    std::shared_ptr<state> s_;
  };
  [[nodiscard]] hook onDone(std::function<void()> fn) const;

  struct node;

 private:
  explicit context(std::shared_ptr<node> n) : n_(std::move(n)) {}
  std::shared_ptr<void> findValue(const void* key) const;
  std::shared_ptr<node> n_;
};

}  // namespace corvidel
