// A rename that never replaces an existing item: renameat2 with
// RENAME_NOREPLACE, atomic in the file system, so of two moves onto one new
// name exactly one succeeds.
#pragma once

#include <optional>
#include <string>

#include "core/error.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// Renames `oldName` of the source folder to `newName` of the target folder
// (the same folder or another). The system's error: EEXIST when the new name
// exists (it is kept), ENOENT when the old name is gone, EXDEV across file
// systems, EACCES or EPERM when denied, ENOTSUP when the file system cannot
// rename without replacing. EINVAL for a name that is not one path element,
// or for a folder moved into itself.
[[nodiscard]] std::optional<error> moveLocalExclusive(const rooted& source, const std::string& oldName,
                                        const rooted& target, const std::string& newName);

// The same on raw folder descriptors, for the layers that hold no root.
[[nodiscard]] std::optional<error> renameExclusiveAt(int fromFolder, const std::string& oldName, int toFolder,
                                       const std::string& newName);

// True when the error says the file system has no exclusive rename.
bool exclusiveRenameUnsupported(const error& e);

}  // namespace corvidel
