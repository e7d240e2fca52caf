#include "transfer/stall_watch.hpp"

#include <system_error>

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

}  // namespace corvidel
