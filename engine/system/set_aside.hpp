// Moving an unreadable data-folder file out of the way under a dated name,
// so that a fresh start never writes over what the user may still need.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvidel {

// Renames `folder/fileName` to `prefix` + the UTC time `now` as
// "YYYYMMDD-HHMMSS" + ".json", or, when that name is taken, the same with
// "-1" to "-<tries>" before ".json"; the new name. The rename never
// replaces: a name that exists (even one created a moment ago) is skipped,
// and a file system without an exclusive rename refuses the whole move.
fallible<std::string> setAsideFile(const std::string& folder, std::string_view fileName, std::string_view prefix,
                                   std::time_t now, int tries = 99);

}  // namespace corvidel
