// New folders on this computer ("mkdir-local").
#pragma once

#include <optional>
#include <string>

#include "core/problem.hpp"

namespace corvidel {

// Creates the one folder `name` inside the existing folder `parent`, with
// the mode 0777 narrowed by the process's file-creation mask. Two creations
// of one name race in the file system: one succeeds, the other answers
// DESTINATION_EXISTS.
[[nodiscard]] std::optional<problem> mkdirLocal(const std::string& parent, const std::string& name);

// The problems a new folder answers on either side.
// INVALID_FOLDER_NAME: the name fails validFolderName.
problem invalidFolderName();
// DESTINATION_EXISTS: the folder already holds an item of that name.
problem folderNameInUse();

}  // namespace corvidel
