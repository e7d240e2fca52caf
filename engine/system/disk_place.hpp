// A write that the disk refused, told with where it was refused: the local
// folder, the room the step needed and the room left there, so that the
// user reads which disk to free and by how much instead of a bare "failed".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace corvidel {

// `e` marked with `folder` when it says the disk is full, the quota used up
// or the disk read-only; any other error comes back as it is. For a full
// disk the free room is measured now, and `released` (bytes the failed step
// holds there and gives back, such as a part that is removed) is counted as
// free; `needed` is what the whole step needs there, when known.
error placedError(error e, const std::string& folder, std::optional<std::uint64_t> needed = std::nullopt,
                  std::uint64_t released = 0);

}  // namespace corvidel
