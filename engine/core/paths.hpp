// Folders of this computer the engine needs: the user's configuration
// folder, absolute paths, and the data folder's creation and checks.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "core/error.hpp"

namespace corvidel {

// $XDG_CONFIG_HOME, else ~/.config.
fallible<std::string> userConfigFolder();
// The user's home folder ($HOME, else the password database).
fallible<std::string> homeFolder();
// The path made absolute against the working folder and cleaned.
fallible<std::string> absolutePath(const std::string& path);
// Creates the folder and its missing parents with the mode; an existing
// folder keeps its own mode.
[[nodiscard]] std::optional<error> makeFolders(const std::string& path, mode_t mode);
// Refuses a folder that another user owns or that group or others can change,
// and one inside a folder where someone else could rename it away and put
// their own in its place: a folder above it that others may write to without
// the sticky bit, or that a user other than this one and root owns.
[[nodiscard]] std::optional<error> checkPrivateFolder(const std::string& path);
// The last element: the text after the last "/" once trailing slashes are
// dropped (the whole text when it holds none; "" for "/").
std::string baseName(std::string_view path);
// The folder part: the text before the last "/" ("/" for a name right below
// the root, "." for a name without any "/").
std::string folderOf(std::string_view path);
// A name in a folder, with one "/" between them.
std::string joinPath(std::string_view folder, std::string_view name);
// A path cleaned lexically: repeated "/" removed, "." and ".." resolved.
std::string cleanPath(std::string_view path);

}  // namespace corvidel
