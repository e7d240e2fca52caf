// The stall watch of one long operation: while it lives, a thread of its
// own cancels the operation (through its progress, which marks it stalled)
// once neither bytes nor activity changed for the limit. Every operation
// that can wait on a server that stops answering runs under one, so a
// silent server never holds the work gate past the limit.
#pragma once

#include <chrono>
#include <stop_token>
#include <thread>

#include "core/context.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

class stallWatch {
 public:
  // Watches until `stop` or the end of `ctx`; the progress must outlive it.
  // Destroying the watch stops it too.
  stallWatch(transferProgress& progress, const context& ctx, std::chrono::milliseconds limit);
  stallWatch(const stallWatch&) = delete;
  stallWatch& operator=(const stallWatch&) = delete;

  // Ends the watch through its thread's stop token and waits for the
  // thread: the progress's stalled mark is final afterwards.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace corvidel
