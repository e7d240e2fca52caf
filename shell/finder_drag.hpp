// The checks shared by drops from the file manager and drags to it. No GTK
// here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "bridge_messages.hpp"

namespace corvidel::shell::finderDrag {

// The most items of one drag, either way.
inline constexpr std::size_t limit = 500;
inline constexpr std::size_t pathMost = 4096;
inline constexpr std::size_t nameMost = 255;

// Absolute, at most 4096 bytes, no NUL, no "." or ".." piece.
bool localPath(const std::string& path);
// One path element: not empty, not "." or "..", at most 255 bytes, no "/"
// and no NUL.
bool name(const std::string& name);
// The item's type (S_IFREG, S_IFDIR, S_IFLNK, ...), a final link not
// followed; none when it cannot be read.
std::optional<mode_t> type(const std::string& path);

// One dropped item as the page takes it.
struct dropEntry {
  std::string path;    // absolute, without a final "/"
  std::string name;    // its last piece
  std::string kind;    // "file" or "folder": for a link, its target's
  bool link = false;   // the item is a symbolic link
  std::string target;  // a link's fully resolved path
};

// A dropped local path as an entry: a regular file, a folder, or a link
// whose resolved target is one of those; none for anything else (sockets,
// FIFOs, devices, broken links) and for paths or names that fail the checks.
std::optional<dropEntry> entryFor(std::string path);
// The entries of a drop: none at all for more than `limit` paths, else those
// that give one.
std::vector<dropEntry> entriesFor(const std::vector<std::string>& paths);
// The entries as the page function takes them (a JSON list).
bridgeBody entriesJSON(const std::vector<dropEntry>& entries);

}  // namespace corvidel::shell::finderDrag
