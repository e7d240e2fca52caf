// The place of the speed limit in an operation's context. A caller that wants
// its data movement limited puts a scope into the context; every SFTP (and
// FTP) reader and writer asks `throttle` before each block, which waits as
// the scope requires, or returns at once when the context carries none.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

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

}  // namespace corvidel
