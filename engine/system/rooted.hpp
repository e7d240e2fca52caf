// A folder opened as a root: every access below it is resolved relative to
// the held descriptor and may not climb out of it, whatever the names hold
// ("..", absolute links, links that point outside).
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

class rooted {
 public:
  // How links inside the root are treated while resolving a relative path.
  enum class links {
    within,  // followed while they stay beneath the root
    never,   // any link in the path fails with ELOOP
  };

  // Opens the folder at an absolute path (the path itself may contain links).
  static fallible<rooted> open(const std::string& folder);
  // The same, but the last element must be the folder itself, not a link to
  // one (ELOOP) and nothing else (ENOTDIR, without waiting on a FIFO).
  static fallible<rooted> openReal(const std::string& folder);
  // Takes over an already open folder descriptor.
  static rooted adopt(uniqueFd folder);

  int fd() const { return fd_.get(); }
  // The folder's current path, as the system knows it now (it follows renames).
  fallible<std::string> path() const;

  // Opens `rel` (a relative path; "" or "." is the root itself) beneath the root.
  fallible<uniqueFd> openAt(std::string_view rel, int flags, mode_t mode = 0,
                             links l = links::within) const;
  // Opens a folder beneath the root as a root of its own.
  fallible<rooted> openFolder(std::string_view rel, links l = links::within) const;
  // Information about one item, links not followed at the last element.
  fallible<struct stat> lstat(std::string_view rel, links l = links::within) const;
  // Information about the item, the last link followed within the root.
  fallible<struct stat> stat(std::string_view rel) const;
  fallible<std::string> readlink(std::string_view rel) const;
  [[nodiscard]] std::optional<error> mkdir(std::string_view rel, mode_t mode, links l = links::within) const;
  // Removes a file, a link or a whole folder tree, never following links.
  [[nodiscard]] std::optional<error> removeAll(std::string_view rel, links l = links::within) const;
  // The names in the root folder itself (without "." and "..").
  fallible<std::vector<std::string>> names() const;
  // Removes one item that is not a folder (a link itself, never its target).
  [[nodiscard]] std::optional<error> unlink(std::string_view rel) const;
  // Removes one empty folder (never through a link).
  [[nodiscard]] std::optional<error> rmdir(std::string_view rel) const;
  // Renames within the root; never replaces an existing item (EEXIST).
  [[nodiscard]] std::optional<error> renameNoReplace(std::string_view from, std::string_view to,
                                                     links l = links::within) const;
  // Renames within the root, replacing an item of the new name.
  [[nodiscard]] std::optional<error> renameOver(std::string_view from, std::string_view to,
                                                links l = links::within) const;

 private:
  explicit rooted(uniqueFd fd) : fd_(std::move(fd)) {}
  // Splits `rel` into the folder part and the last element, opening the folder.
  fallible<uniqueFd> openParent(std::string_view rel, std::string& last, links l) const;
  uniqueFd fd_;
};

// Removes every item inside an open folder, walking descriptors with unlinkat
// and never following links. The walk keeps its own stack, so a deep tree
// costs one descriptor per level and no call stack.
[[nodiscard]] std::optional<error> removeContents(int folderFd);

}  // namespace corvidel
