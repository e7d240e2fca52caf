// The stall watch of one long operation: while it lives, a thread of its
// own cancels the operation (through its progress, which marks it stalled)
// once neither bytes nor activity changed for the limit. Every operation
// that can wait on a server that stops answering runs under one, so a
// silent server never holds the work gate past the limit.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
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

// Gated work that waits on a server and is not tracked (a folder scan, the
// download of a file to edit, a permission change, a save): its context
// ends once the work showed no sign of life for the stall limit, so a
// server that stops answering frees the work gate then rather than at the
// work's own time limit. Signs of life are the progress's bytes and touches
// and every `verifyTick` of the context.
class watchedWork {
 public:
  watchedWork(const context& parent, std::chrono::milliseconds limit, std::string id = {});
  watchedWork(const watchedWork&) = delete;
  watchedWork& operator=(const watchedWork&) = delete;
  // Ends the watch and the work's context.
  ~watchedWork();

  const context& ctx() const { return ticked_; }
  transferProgress& progress() { return progress_; }
  // Ends the watch; true when it was the watch that ended the work.
  bool stalled();

 private:
  context work_;
  transferProgress progress_;
  context ticked_;
  std::optional<stallWatch> watch_;
};

}  // namespace corvidel
