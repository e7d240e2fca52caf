#include "transfer/verify_tick.hpp"

#include <memory>

#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {
// The key of the progress among a context's values: the address of this tag.
const char tickKey = 0;

struct ticked {
  transferProgress& progress;
};
}  // namespace

context withVerifyTick(const context& ctx, transferProgress& progress) {
  return ctx.withValue(&tickKey, std::make_shared<ticked>(ticked{progress}));
}

void verifyTick(const context& ctx) {
  if (auto t = ctx.value<ticked>(&tickKey)) t->progress.touch();
}

}  // namespace corvidel
