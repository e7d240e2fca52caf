// Which texts are acceptable as one item name, as a new folder's name and as
// a saved folder path. Names come from the page, from listings and from
// archives; each rule keeps a name inside its folder.
#pragma once

#include <string>
#include <string_view>

namespace corvidel {

// One path element: not empty, not "." or "..", no "/" and no NUL byte.
bool validName(std::string_view name);

// A name the user types for a new folder or a rename: a valid element of
// fewer than 256 bytes of UTF-8, no white space at either end, not hidden, no
// backslash and no control character of the Latin-1 range.
bool validFolderName(std::string_view name);

// 1 to 4096 bytes of UTF-8 without a Latin-1 control character.
bool cleanPathText(std::string_view text);

// An absolute, clean slash path that passes `cleanPathText`.
bool validRemoteFolder(std::string_view text);
bool validLocalFolder(std::string_view text);

}  // namespace corvidel
