// Folder bookmarks: the list of this computer's folders and the list of each
// saved server, both kept in the saved-server book.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

enum class bookmarkChange {
  none,    // only answers the list
  add,     // adds the folder, or gives it the new label
  remove,  // removes the folder
};

struct bookmarkAnswer {
  sitebook book;               // as stored after the change
  std::vector<bookmark> list;  // the list the change worked on
};

// One bookmark action on the list of `side`: "local" (this computer) or
// "remote" (the saved server `siteId`). An add or removal that changes
// nothing writes nothing.
result<bookmarkAnswer> changeBookmarks(const std::string& dataFolder, bookmarkChange change, std::string_view side,
                                       const std::string& siteId, const std::string& path, std::string_view name);

}  // namespace corvidel
