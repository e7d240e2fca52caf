// Moving an item of this computer to the Trash, as the freedesktop.org Trash
// specification describes it: the home trash when the item lies on the same
// mount as the user's data folder, else the trash at the top of the item's
// mount ($topdir/.Trash/$uid, else $topdir/.Trash-$uid). The item is moved
// from its held folder descriptor, never through a rebuilt path.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/problem.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// The error of an item whose file system has no usable Trash.
error errTrashUnavailable();
bool isTrashUnavailable(const error& e);

// Moves the item `name` of the folder to the Trash and returns the path where
// it now lies. ENOENT when the item (or its folder) is gone, EACCES or EPERM
// when denied, errTrashUnavailable when its file system has no Trash, else
// the error "the item could not be moved to the Trash".
fallible<std::string> moveToTrash(const rooted& folder, const std::string& name);

}  // namespace corvidel
