// The engine's private runtime folder: the sockets of its shared OpenSSH
// connections and of its password helper, and the launch page it hands to
// the browser. $XDG_RUNTIME_DIR/corvidel when $XDG_RUNTIME_DIR is the user's
// own 0700 folder, else /tmp/corvidel-UID.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"

namespace corvidel {

// Longest folder path taken under $XDG_RUNTIME_DIR: a socket path must fit
// in sun_path (108 bytes) with a 20-character name and the 17-character
// suffix ssh adds while it creates the socket.
inline constexpr std::size_t runtimeFolderLongest = 64;

// Makes and checks the folder. An existing folder that is a link, not a
// folder, not exactly 0700 or not ours is refused ("unsafe ssh control
// folder"), never repaired.
fallible<std::string> runtimeFolder();
// The same checks for one given folder (created 0700 when missing).
[[nodiscard]] std::optional<error> checkRuntimeFolder(const std::string& folder);

}  // namespace corvidel
