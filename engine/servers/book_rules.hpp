// The rules of the saved-server book that the actions, the backup and the
// import share: group paths (as typed, and as made from another program's
// folder) and folder bookmark labels and lists. They work on values only.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records.hpp"

namespace corvidel {

// Group paths: at most three names, at most 100 bytes in all.
constexpr std::size_t maxGroupLevels = 3;
constexpr std::size_t maxGroupBytes = 100;
// Folder bookmarks: per list (this computer, each saved server) and label.
constexpr std::size_t maxBookmarks = 100;
constexpr std::size_t maxBookmarkLabelBytes = 120;

// The group rule: pieces between "/" trimmed, empty ones dropped, no control
// characters, at most 3 names and 100 bytes. Nothing when refused.
std::optional<std::string> normalizeGroup(std::string_view text);

// The group made from another program's folder path: never refuses. Bytes
// that are not UTF-8 and control characters are dropped, names deeper than
// the third are joined into it with " - ", and the whole is cut to 100 bytes
// at a character boundary.
std::string groupFromFolder(std::string_view folder);

// The label a bookmark of this folder gets: the trimmed label, or the
// folder's own name when none is given (on both sides its last element, "/"
// for the root). Nothing when the given label is not 1 to 120 bytes of clean
// text.
std::optional<std::string> bookmarkName(std::string_view label, std::string_view folder, bool server);

// A list as it may be stored: in order, each valid folder once, at most 100,
// each with a label (the folder's own name when its label is refused).
std::vector<bookmark> cleanBookmarks(const std::vector<bookmark>& list, bool server);

}  // namespace corvidel
