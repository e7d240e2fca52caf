#include "core/bandwidth.hpp"

namespace corvidel {

namespace {
// The key of the scope among a context's values: the address of this tag.
const char bandwidthKey = 0;
}  // namespace

context withBandwidthScope(const context& ctx, std::shared_ptr<bandwidthScope> scope) {
  return ctx.withValue(&bandwidthKey, std::move(scope));
}

std::optional<error> throttle(const context& ctx, transferDirection d, std::size_t bytes) {
  auto scope = ctx.value<bandwidthScope>(&bandwidthKey);
  if (!scope || !scope->wait) return std::nullopt;
  return scope->wait(ctx, d, bytes);
}

std::optional<error> throttledWriter::write(std::string_view bytes) const {
  while (!bytes.empty()) {
    const std::string_view piece = bytes.substr(0, throttledPiece);
    if (auto e = throttle(ctx_, d_, piece.size())) return e;
    if (auto e = to_(piece)) return e;
    bytes.remove_prefix(piece.size());
  }
  return std::nullopt;
}

}  // namespace corvidel
