// The engine's subsystems at start: each one's rows of the action table and
// the hooks it fills, listed in one place.
#pragma once

#include <optional>
#include <string>

namespace corvidel {

struct app;

// Serves every subsystem's handlers and fills their hooks. Called once,
// before serving; the name of an action two rows claim, when one does.
// (An `app` is made with every subsystem's rows admitted, unserved; its
// constructor is defined beside this list.)
[[nodiscard]] std::optional<std::string> startFeatures(app& a);

}  // namespace corvidel
