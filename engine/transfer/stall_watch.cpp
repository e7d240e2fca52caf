#include "transfer/stall_watch.hpp"

#include <system_error>

#include "transfer/verify_tick.hpp"

namespace corvidel {

stallWatch::stallWatch(transferProgress& progress, const context& ctx, std::chrono::milliseconds limit) {
  try {
    thread_ = std::jthread([&progress, watching = ctx.withCancel(), limit](std::stop_token stop) {
      // The watch waits on its context; a stop asked of the thread ends
      // that wait at once.
      std::stop_callback end(stop, [&watching] { watching.cancel(); });
      progress.watch(watching, limit);
    });
  } catch (const std::system_error&) {
    // Without its own thread the operation runs unwatched; its time limit still holds.
  }
}

void stallWatch::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

watchedWork::watchedWork(const context& parent, std::chrono::milliseconds limit, std::string id)
    : work_(parent.withCancel()),
      progress_(std::move(id), [work = work_] { work.cancel(); }),
      ticked_(withVerifyTick(work_, progress_)) {
  watch_.emplace(progress_, ticked_, limit);
}

watchedWork::~watchedWork() {
  watch_.reset();
  work_.cancel();
}

bool watchedWork::stalled() {
  watch_->stop();
  return progress_.stalled();
}

}  // namespace corvidel
