#include "transfer/stall_watch.hpp"

#include <system_error>

namespace corvidel {

stallWatch::stallWatch(transferProgress& progress, const context& ctx, std::chrono::milliseconds limit)
    : watching_(ctx.withCancel()) {
  try {
    thread_ = std::jthread([&progress, watching = watching_, limit] { progress.watch(watching, limit); });
  } catch (const std::system_error&) {
    // Without its own thread the operation runs unwatched; its time limit still holds.
  }
}

void stallWatch::stop() {
  watching_.cancel();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvidel
