// Wiring of the features at start: every handler into the action table and
// every hook a feature fills, in one place.
#pragma once

#include <optional>
#include <string>

namespace corvidel {

struct app;

// Registers every feature's handlers and hooks. Called once, before
// serving; the name of a handler the action table does not know, when one
// is registered by mistake.
[[nodiscard]] std::optional<std::string> startFeatures(app& a);

}  // namespace corvidel
