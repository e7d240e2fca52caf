// Server groups exist only as the `group` text of the saved servers; renaming
// one moves every server in it and in its subgroups.
#pragma once

#include <string>
#include <string_view>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

// Gives the group `path` and everything below it the new path and answers
// the book. A rename onto an existing group merges the two. Refused whole,
// with nothing written, when one server would end up deeper than 3 levels or
// longer than 100 bytes (SITE_GROUP); GROUP_NOT_FOUND when no server is in it.
result<sitebook> renameGroup(const std::string& dataFolder, std::string_view path, std::string_view newName);

}  // namespace corvidel
