#include "system/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "system/disk_place.hpp"
#include "system/file_io.hpp"

namespace corvidel {

namespace {

// A process number in decimal and its line feed; a lock file holding more
// than this was not written by an engine.
constexpr std::size_t holderTextLimit = 16;

std::string lockPath(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

// The number the holder wrote: decimal digits up to the first line feed.
// The holder writes before it cuts the file to size, so a reader never
// takes the tail of an older, longer number for part of it.
pid_t holderOf(int fd) {
  char text[holderTextLimit];
  auto n = readSomeAt(fd, text, sizeof text, 0);
  if (!n) return 0;
  long long value = 0;
  for (std::size_t i = 0; i < *n && text[i] != '\n'; ++i) {
    if (text[i] < '0' || text[i] > '9') return 0;
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return 0;
  }
  return static_cast<pid_t>(value);
}

// Written through a descriptor of its own that is closed at once: the one
// held for the engine's life is open for reading only, since a file kept
// open for writing would keep its file system from being remounted
// read-only while the engine runs.
std::optional<error> writeHolder(const std::string& path, int held) {
  auto fd = openPath(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (!fd) return fd.failure();
  auto mine = statFile(fd->get());
  auto locked = statFile(held);
  if (!mine || !locked || mine->st_dev != locked->st_dev || mine->st_ino != locked->st_ino)
    return error::system(ESTALE, path + " was replaced");
  const std::string text = std::to_string(::getpid()) + "\n";
  auto written = writeSomeAt(fd->get(), text.data(), text.size(), 0);
  if (!written) return written.failure();
  if (*written != text.size()) return error::system(EIO);
  return truncateFile(fd->get(), static_cast<off_t>(text.size()));
}

}  // namespace

fallible<uniqueFd> openLockFile(const std::string& folder, std::string_view name) {
  // An engine state without a data folder (as in some tests) has no stores:
  // its lock must not land in the root folder.
  if (folder.empty()) return error::system(ENOENT, "no data folder for " + std::string(name));
  const std::string path = lockPath(folder, name);
  // Without O_NONBLOCK a FIFO planted under the name would hold the open.
  // Open for reading, which is all a lock needs: on a read-only file system
  // an existing lock file still opens (a missing one gives EROFS), and a
  // lock held open does not keep its file system from turning read-only.
  auto fd = openPath(path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (!fd) {
    const int number = fd.failure().number();
    if (number == ELOOP) return error::system(ELOOP, path + " is a symbolic link");
    if (number == EISDIR) return error::system(EINVAL, path + " is not a regular file");
    return error::system(number, "open " + path);
  }
  auto st = statFile(fd->get());
  if (!st) return error::system(st.failure().number(), "stat " + path);
  if (!S_ISREG(st->st_mode)) return error::system(EINVAL, path + " is not a regular file");
  return std::move(*fd);
}

fallible<bool> lockExclusive(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK && !wait) return false;
    return error::system(errno, "lock");
  }
  return true;
}

fallible<storeLock> storeLock::take(std::mutex& inProcess, const std::string& folder, std::string_view name) {
  std::unique_lock held(inProcess);
  auto file = openLockFile(folder, name);
  // A lock file that cannot be made on a full or read-only disk is told as
  // that disk's problem, as the write it guards would be.
  if (!file) return placedError(file.failure(), folder);
  if (auto locked = lockExclusive(file->get(), true); !locked)
    return error::wrap("lock " + lockPath(folder, name), locked.failure());
  return storeLock(std::move(held), std::move(*file));
}

fallible<folderHold> holdDataFolder(const std::string& folder) {
  auto file = openLockFile(folder, engineLockName);
  if (!file) return file.failure();
  auto locked = lockExclusive(file->get(), false);
  if (!locked) return error::wrap("lock " + lockPath(folder, engineLockName), locked.failure());
  folderHold hold;
  if (!*locked) {
    hold.holder = holderOf(file->get());
    return hold;
  }
  (void)writeHolder(lockPath(folder, engineLockName), file->get());
  hold.lock = std::move(*file);
  return hold;
}

}  // namespace corvidel
