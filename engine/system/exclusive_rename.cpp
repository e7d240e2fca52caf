#include "system/exclusive_rename.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/names.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

namespace {

// How far up the folder chain the folder-into-itself check climbs; deeper
// trees than this do not exist on any real file system (PATH_MAX / 2).
constexpr int maxFolderDepth = 2048;

// True when the folder `toFolder` is the item `oldName` of `fromFolder` or
// lies inside it: the kernel answers EINVAL for that move too, and it must
// not be mistaken for a file system without exclusive rename.
bool movesIntoItself(int fromFolder, const std::string& oldName, int toFolder) {
  struct stat item {};
  if (::fstatat(fromFolder, oldName.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(item.st_mode))
    return false;
  uniqueFd current(::openat(toFolder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; current && depth < maxFolderDepth; ++depth) {
    struct stat here {};
    if (::fstat(current.get(), &here) != 0) return false;
    if (here.st_dev == item.st_dev && here.st_ino == item.st_ino) return true;
    uniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!up || ::fstat(up.get(), &above) != 0) return false;
    if (above.st_dev == here.st_dev && above.st_ino == here.st_ino) return false;  // the root
    current = std::move(up);
  }
  return false;
}

}  // namespace

std::optional<error> renameExclusiveAt(int fromFolder, const std::string& oldName, int toFolder,
                                       const std::string& newName) {
  // A name holding "/" or ".." would be resolved outside its folder.
  if (!validName(oldName) || !validName(newName))
    return error::system(EINVAL, "rename " + oldName);
  if (::renameat2(fromFolder, oldName.c_str(), toFolder, newName.c_str(), RENAME_NOREPLACE) == 0)
    return std::nullopt;
  int number = errno;
  // EINVAL is also the kernel's answer of a file system that cannot honour
  // RENAME_NOREPLACE; ENOSYS that of a kernel without renameat2.
  if (number == ENOSYS || (number == EINVAL && !movesIntoItself(fromFolder, oldName, toFolder)))
    number = ENOTSUP;
  return error::system(number, "rename " + oldName + " to " + newName);
}

std::optional<error> moveLocalExclusive(const rooted& source, const std::string& oldName,
                                        const rooted& target, const std::string& newName) {
  return renameExclusiveAt(source.fd(), oldName, target.fd(), newName);
}

bool exclusiveRenameUnsupported(const error& e) { return e.is(ENOTSUP); }

}  // namespace corvidel
