/*
 * Creates a temporary item under a random hidden name, holds it with flock, and either renames it
 * into place or removes it. The parent folder's descriptor is kept from creation on, so later
 * steps act in that folder even if its path changes. The device and inode recorded at creation are
 * compared before an item is deleted by name, so a name that was reused is spared. `done_` decides
 * whether the destructor still has to clean up. The sweep takes the same lock before it deletes,
 * which is how it passes over items still in work.
 */
#include "system/held_temporary.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "core/problem.hpp"

namespace corvidel {

namespace {

constexpr std::string_view prefix = ".corvidel-", suffix = ".part";
constexpr std::size_t tokenLength = 16;
// Fresh names tried when a random one is taken.
constexpr int nameTries = 8;

// Inode numbers are unique only within one file system, so the device must match too.
bool sameItem(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Takes the hold without waiting: false when another description holds it.
bool lockNow(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // On false, errno still holds the reason, which create() reports.
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

bool heldTemporaryName(std::string_view name) {
  // The length is 10 + 16 + 5 = 31. Checking it first keeps prefix and suffix from overlapping and
  // the substr below within range.
  if (name.size() != prefix.size() + tokenLength + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  for (char c : name.substr(prefix.size(), tokenLength))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

fallible<heldTemporary> heldTemporary::create(const rooted& root, std::string_view folder, kind k, mode_t mode) {
  uniqueFd parent;
  if (folder.empty()) {
    // A duplicate, so the item does not depend on how long the root's descriptor stays open.
    parent.reset(::fcntl(root.fd(), F_DUPFD_CLOEXEC, 0));
    if (!parent) return error::system(errno, "dup folder");
  } else {
    auto opened = root.openAt(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0, rooted::links::never);
    if (!opened) return opened.failure();
    parent = std::move(*opened);
  }
  for (int attempt = 0;; ++attempt) {
    auto token = randomToken();
    if (!token) return token.failure();
    // The sweep finds a leftover only if these characters are lower-case hexadecimal, as
    // heldTemporaryName demands.
    const std::string name = std::string(prefix) + token->substr(0, tokenLength) + std::string(suffix);
    uniqueFd item;
    if (k == kind::file) {
      item.reset(::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    } else if (::mkdirat(parent.get(), name.c_str(), mode) == 0) {
      // mkdirat gives no descriptor, so the folder is opened in a second step; O_NOFOLLOW refuses
      // a link put in its place meanwhile.
      item.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!item) {
        // The clean-up call may overwrite errno, so the reason is kept first.
        const int saved = errno;
        (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
        return error::system(saved, "open " + name);
      }
    }
    if (!item) {
      // Attempts count from 0: the eighth has attempt 7, and 7 + 1 < 8 fails, so its EEXIST is
      // returned.
      if (errno == EEXIST && attempt + 1 < nameTries) continue;
      return error::system(errno, "create " + name);
    }
    struct stat info {};
    // Until the lock is taken, a sweep could open the item too; its fresh modification time keeps
    // it out of a sweep with the default age.
    if (::fstat(item.get(), &info) != 0 || !lockNow(item.get())) {
      const int saved = errno;
      (void)::unlinkat(parent.get(), name.c_str(), k == kind::folder ? AT_REMOVEDIR : 0);
      return error::system(saved, "hold " + name);
    }
    std::string rel = folder.empty() ? name : std::string(folder) + "/" + name;
    return heldTemporary(std::move(parent), std::move(item), name, std::move(rel), k, info);
  }
}

heldTemporary::heldTemporary(heldTemporary&& o) noexcept
    : folder_(std::move(o.folder_)), item_(std::move(o.item_)), name_(std::move(o.name_)), rel_(std::move(o.rel_)),
      kind_(o.kind_), info_(o.info_), done_(o.done_) {
  // The source must not remove the item that now belongs to the new object.
  o.done_ = true;
}

heldTemporary::~heldTemporary() {
  if (!done_) remove();
}

void heldTemporary::remove() {
  done_ = true;
  // Only the item we made goes: a name that now means something else is
  // left alone.
  struct stat now {};
  if (::fstatat(folder_.get(), name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameItem(now, info_)) return;
  if (kind_ == kind::folder) {
    // AT_REMOVEDIR removes only an empty folder, so the contents go first, through the held
    // descriptor.
    if (removeContents(item_.get())) return;
    (void)::unlinkat(folder_.get(), name_.c_str(), AT_REMOVEDIR);
  } else {
    (void)::unlinkat(folder_.get(), name_.c_str(), 0);
  }
  // The lock goes last, after the name is removed.
  item_.reset();
}

// Runs after the rename: the hidden name is gone, so `done_` is set even if the close then fails.
std::optional<error> heldTemporary::published(std::string_view finalName) {
  done_ = true;
  const std::string to(finalName);
  // EINTR counts as closed, because Linux has already freed the descriptor and a second close
  // could hit another file.
  if (kind_ == kind::file && ::close(item_.release()) != 0 && errno != EINTR) {
    error failed = error::system(errno, "close " + to);
    struct stat now {};
    // The new name is removed only while it still means our item; another process may have
    // replaced it since the rename.
    if (::fstatat(folder_.get(), to.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && sameItem(now, info_))
      (void)::unlinkat(folder_.get(), to.c_str(), 0);
    return failed;
  }
  item_.reset();
  return std::nullopt;
}

std::optional<error> heldTemporary::publish(std::string_view finalName) {
  const std::string to(finalName);
  // On failure this returns before published(), so `done_` stays false and the destructor still
  // removes the item.
  if (::renameat2(folder_.get(), name_.c_str(), folder_.get(), to.c_str(), RENAME_NOREPLACE) != 0)
    return error::system(errno, "rename " + to);
  return published(finalName);
}

std::optional<error> heldTemporary::publishOver(std::string_view finalName) {
  const std::string to(finalName);
  if (::renameat(folder_.get(), name_.c_str(), folder_.get(), to.c_str()) != 0)
    return error::system(errno, "rename " + to);
  return published(finalName);
}

void sweepTemporaries(const rooted& folder, std::chrono::seconds age) {
  auto names = folder.names();
  if (!names) return;
  // With the time at 100000 and an age of 600 this is 99400: an item changed at 99400 stays, one
  // at 99399 may go.
  const std::time_t before = std::time(nullptr) - static_cast<std::time_t>(age.count());
  for (const std::string& name : *names) {
    if (!heldTemporaryName(name)) continue;
    struct stat seen {};
    if (::fstatat(folder.fd(), name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool isFolder = S_ISDIR(seen.st_mode);
    if (!isFolder && !S_ISREG(seen.st_mode)) continue;
    if (seen.st_mtim.tv_sec >= before) continue;
    // O_NONBLOCK: a file swapped in for a FIFO meanwhile never blocks the open.
    uniqueFd item(::openat(folder.fd(), name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (isFolder ? O_DIRECTORY : 0)));
    if (!item) continue;
    struct stat held {};
    // Between the look and the open the name may have changed hands, so the opened item must be
    // the one seen. The lock is tried last and lasts until `item` closes at the end of this turn,
    // after the removal.
    if (::fstat(item.get(), &held) != 0 || !sameItem(held, seen) || !lockNow(item.get())) continue;
    if (isFolder) {
      if (removeContents(item.get())) continue;
      (void)::unlinkat(folder.fd(), name.c_str(), AT_REMOVEDIR);
    } else {
      (void)::unlinkat(folder.fd(), name.c_str(), 0);
    }
  }
}

}  // namespace corvidel
