// The fields of one request about a single listed item, as the page sends
// them for a rename, a delete, a preview or a text comparison. The API layer
// fills it from the page's request; the file tools read nothing else.
#pragma once

#include <string>

#include "core/records.hpp"

namespace corvidel {

struct itemRequest {
  bool rename = false;       // a rename to newName; else a delete or an action that only reads
  std::string path;          // the folder that holds the item
  std::string name;          // the item's name in that folder
  std::string kind;          // "file" or "folder", as the listing showed it
  std::string newName;       // a rename's new name
  std::string remotePath;    // the server folder of a text comparison
  corvidel::profile profile; // the server of a server action
  std::string connectionId;  // the page tab; "" for the first
};

}  // namespace corvidel
