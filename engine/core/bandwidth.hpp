// The place of the speed limit in an operation's context. A caller that wants
// its data movement limited puts a scope into the context; every SFTP (and
// FTP) reader and writer asks `throttle` before each block, which waits as
// the scope requires, or returns at once when the context carries none.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace corvidel {

enum class transferDirection { upload = 0, download = 1 };

struct bandwidthScope {
  // Waits until `bytes` may move in that direction; the context's error when
  // it ends first.
  std::function<std::optional<error>(const context& ctx, transferDirection d, std::size_t bytes)>
      wait;
};

// A child of the context that carries the scope.
context withBandwidthScope(const context& ctx, std::shared_ptr<bandwidthScope> scope);

// The scope's wait; nothing when the context has no scope.
[[nodiscard]] std::optional<error> throttle(const context& ctx, transferDirection d, std::size_t bytes);

// A writer whose bytes pass the speed limit: every piece of at most
// `throttledPiece` bytes waits for its allowance first, so a large block
// never moves as one burst.
inline constexpr std::size_t throttledPiece = 16384;

class throttledWriter {
 public:
  using sink = std::function<std::optional<error>(std::string_view bytes)>;
  throttledWriter(sink to, const context& ctx, transferDirection d) : to_(std::move(to)), ctx_(ctx), d_(d) {}
  // Writes every byte; the limit's or the sink's error stops it.
  [[nodiscard]] std::optional<error> write(std::string_view bytes) const;

 private:
  sink to_;
  const context& ctx_;
  transferDirection d_;
};

}  // namespace corvidel
