// The plain calls on paths and descriptors, each wrapped once. Each answers
// what the call gave, or the system's error with the system's text alone
// (`error::system(number)`); a caller that names its step in the text makes
// its own error from the number: `error::system(e.number(), "read " + path)`.
// Reads and writes interrupted by a signal are tried again.
#pragma once

#include <poll.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// --- Paths -------------------------------------------------------------------

// Information about the item, the last link followed.
fallible<struct stat> statPath(const std::string& path);
// Information about the item itself, a last link not followed.
fallible<struct stat> lstatPath(const std::string& path);
fallible<uniqueFd> openPath(const std::string& path, int flags, mode_t mode = 0);
[[nodiscard]] std::optional<error> mkdirPath(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<error> chmodPath(const std::string& path, mode_t mode);
[[nodiscard]] std::optional<error> unlinkPath(const std::string& path);
fallible<std::string> readlinkPath(const std::string& path);
// The absolute path with every link, "." and ".." resolved (realpath).
fallible<std::string> realPathOf(const std::string& path);

// --- Names in an open folder ---------------------------------------------------

// `flags` as fstatat's (AT_SYMLINK_NOFOLLOW).
fallible<struct stat> statIn(int folderFd, const std::string& name, int flags = 0);
fallible<uniqueFd> openIn(int folderFd, const std::string& name, int flags, mode_t mode = 0);
[[nodiscard]] std::optional<error> mkdirIn(int folderFd, const std::string& name, mode_t mode);
// `flags` as fchmodat's.
[[nodiscard]] std::optional<error> chmodIn(int folderFd, const std::string& name, mode_t mode, int flags = 0);
// `flags` as unlinkat's (AT_REMOVEDIR).
[[nodiscard]] std::optional<error> unlinkIn(int folderFd, const std::string& name, int flags = 0);
// A second name for a file (a hard link), never replacing an item (EEXIST).
[[nodiscard]] std::optional<error> linkIn(int fromFd, const std::string& from, int toFd, const std::string& to);
// Renames within or between open folders, replacing an item of the new name.
[[nodiscard]] std::optional<error> renameIn(int fromFd, const std::string& from, int toFd, const std::string& to);

// The entries of an open folder one at a time, with the kind the folder
// reports (DT_REG, DT_DIR, DT_LNK, ... or DT_UNKNOWN), "." and ".." left out.
// It reads through a descriptor of its own, so the folder's stays unmoved.
class folderCursor {
 public:
  struct item {
    std::string name;
    unsigned char type = 0;  // d_type
  };

  static fallible<folderCursor> open(int folderFd);
  // Reads the open folder through its own descriptor, which it then owns.
  static fallible<folderCursor> adopt(uniqueFd folder);
  folderCursor(folderCursor&& o) noexcept;
  folderCursor& operator=(folderCursor&&) = delete;
  folderCursor(const folderCursor&) = delete;
  ~folderCursor();

  // The next entry, or none after the last.
  fallible<std::optional<item>> next();
  // The folder's descriptor, for look-ups of the names read.
  int fd() const;

 private:
  explicit folderCursor(void* dir) : dir_(dir) {}
  void* dir_;  // the DIR*
};

// --- Open descriptors ----------------------------------------------------------

fallible<struct stat> statFile(int fd);
// Whether a local file is still what an earlier look saw: the same regular
// file (device and inode) with the same size, modification time and inode
// change time. A writer can put the modification time back (utimensat),
// never the change time, which every write moves on: a file rewritten in
// place is caught too. A change of permissions or links moves it as well,
// and counts as a change.
bool unchangedFile(const struct stat& before, const struct stat& now);
// Up to `n` bytes; 0 at the end of the file.
fallible<std::size_t> readSome(int fd, void* buffer, std::size_t n);
fallible<std::size_t> readSomeAt(int fd, void* buffer, std::size_t n, off_t at);
// Up to `n` bytes, as many as the call took.
fallible<std::size_t> writeSome(int fd, const void* buffer, std::size_t n);
fallible<std::size_t> writeSomeAt(int fd, const void* buffer, std::size_t n, off_t at);
// The pieces in order, as many bytes as the call took (writev).
fallible<std::size_t> writeSomeOf(int fd, const struct iovec* pieces, int count);
// Up to `n` bytes from `in` to `out` inside the kernel (copy_file_range), at
// both descriptors' offsets.
fallible<std::size_t> copyRange(int in, int out, std::size_t n);
fallible<off_t> seekFile(int fd, off_t offset, int whence);
[[nodiscard]] std::optional<error> syncFile(int fd);
// The file's data, and the size that reaches them, on the disk (fdatasync):
// what a growing file needs, without its times.
[[nodiscard]] std::optional<error> syncData(int fd);
[[nodiscard]] std::optional<error> truncateFile(int fd, off_t size);
[[nodiscard]] std::optional<error> chmodFile(int fd, mode_t mode);
// Sets the access and modification times (futimens' pair).
[[nodiscard]] std::optional<error> setFileTimes(int fd, const struct timespec times[2]);
// Waits until one of the descriptors has an event it asks for, or `timeoutMs`
// passes (-1: no limit); the number of descriptors with events.
fallible<int> waitOn(struct pollfd* fds, std::size_t count, int timeoutMs);
// A second descriptor of the same open file (F_DUPFD_CLOEXEC).
fallible<uniqueFd> duplicateFd(int fd);
// Closes the descriptor and answers what the close said (a delayed write error).
[[nodiscard]] std::optional<error> closeFile(uniqueFd fd);
// The descriptor's status flags (F_GETFL) and a change of them (F_SETFL).
fallible<int> descriptorFlags(int fd);
[[nodiscard]] std::optional<error> setDescriptorFlags(int fd, int flags);
// Clears O_NONBLOCK: a file opened without waiting (so that a FIFO in its
// place could not hold the open) is then read as files always are.
[[nodiscard]] std::optional<error> setBlocking(int fd);
// Sets O_NONBLOCK, so that every wait on the descriptor can watch something else too.
[[nodiscard]] std::optional<error> setNonBlocking(int fd);

}  // namespace corvidel
