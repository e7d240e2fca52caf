/*
 * Turns system calls on paths, on names in open folders and on descriptors into a value or an
 * error built from errno. Results pass through small helpers that read errno, so no other call may
 * run between the failing one and its helper. Calls going through ioCount, and linkIn, are
 * repeated after a signal; elsewhere EINTR reaches the caller. New descriptors come back owned by
 * a uniqueFd, while one passed as a plain int stays the caller's to close. The folder cursor alone
 * keeps state between calls: a DIR stream that owns its descriptor until the cursor is destroyed.
 */
#include "system/file_io.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

namespace corvidel {

namespace {

// The error of the call that just failed.
error ioError() { return error::system(errno); }

std::optional<error> ioFailure(int rc) {
  if (rc != 0) return ioError();
  return std::nullopt;
}

fallible<struct stat> ioStat(int rc, const struct stat& st) {
  if (rc != 0) return ioError();
  return st;
}

fallible<uniqueFd> ioDescriptor(int fd) {
  if (fd < 0) return ioError();
  return uniqueFd(fd);
}

// Runs the call again with the same arguments after EINTR, which means that nothing was
// transferred yet. A count of 0 or a short count is a success and is returned as it is, so a
// caller that needs all its bytes must loop.
template <class Call>
fallible<std::size_t> ioCount(Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return ioError();
  }
}

}  // namespace

fallible<struct stat> statPath(const std::string& path) {
  struct stat st {};
  const int rc = ::stat(path.c_str(), &st);
  return ioStat(rc, st);
}

fallible<struct stat> lstatPath(const std::string& path) {
  struct stat st {};
  const int rc = ::lstat(path.c_str(), &st);
  return ioStat(rc, st);
}

fallible<uniqueFd> openPath(const std::string& path, int flags, mode_t mode) {
  return ioDescriptor(::open(path.c_str(), flags, mode));
}

std::optional<error> mkdirPath(const std::string& path, mode_t mode) { return ioFailure(::mkdir(path.c_str(), mode)); }

std::optional<error> chmodPath(const std::string& path, mode_t mode) { return ioFailure(::chmod(path.c_str(), mode)); }

std::optional<error> unlinkPath(const std::string& path) { return ioFailure(::unlink(path.c_str())); }

// readlink neither ends the text with a zero nor tells that it cut it, so a result that fills the
// buffer counts as perhaps cut. A target of 256 bytes fills the first buffer; the second call,
// with 512, returns 256 and the text is trimmed to that.
fallible<std::string> readlinkPath(const std::string& path) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return ioError();
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

fallible<std::string> realPathOf(const std::string& path) {
  // realpath takes no size and requires room for PATH_MAX bytes.
  char out[PATH_MAX];
  if (!::realpath(path.c_str(), out)) return ioError();
  return std::string(out);
}

fallible<struct stat> statIn(int folderFd, const std::string& name, int flags) {
  struct stat st {};
  const int rc = ::fstatat(folderFd, name.c_str(), &st, flags);
  return ioStat(rc, st);
}

// `mode` matters only when the flags can create a file. An absolute `name` makes openat ignore the
// folder.
fallible<uniqueFd> openIn(int folderFd, const std::string& name, int flags, mode_t mode) {
  return ioDescriptor(::openat(folderFd, name.c_str(), flags, mode));
}

std::optional<error> mkdirIn(int folderFd, const std::string& name, mode_t mode) {
  return ioFailure(::mkdirat(folderFd, name.c_str(), mode));
}

std::optional<error> chmodIn(int folderFd, const std::string& name, mode_t mode, int flags) {
  return ioFailure(::fchmodat(folderFd, name.c_str(), mode, flags));
}

std::optional<error> unlinkIn(int folderFd, const std::string& name, int flags) {
  return ioFailure(::unlinkat(folderFd, name.c_str(), flags));
}

std::optional<error> linkIn(int fromFd, const std::string& from, int toFd, const std::string& to) {
  for (;;) {
    if (::linkat(fromFd, from.c_str(), toFd, to.c_str(), 0) == 0) return std::nullopt;
    if (errno != EINTR) return ioError();
  }
}

std::optional<error> renameIn(int fromFd, const std::string& from, int toFd, const std::string& to) {
  return ioFailure(::renameat(fromFd, from.c_str(), toFd, to.c_str()));
}

// Opening "." gives a new open file description with a read position of its own. A duplicate would
// share the position, and reading the entries would move the caller's.
fallible<folderCursor> folderCursor::open(int folderFd) {
  auto own = openIn(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!own) return own.failure();
  return adopt(std::move(*own));
}

// Ownership passes only once fdopendir has succeeded: released earlier, the descriptor would leak
// on failure; kept later, it would be closed twice.
fallible<folderCursor> folderCursor::adopt(uniqueFd folder) {
  DIR* dir = ::fdopendir(folder.get());
  if (!dir) return ioError();  // the descriptor closes with `folder`
  (void)folder.release();       // closedir closes it from now on
  return folderCursor(dir);
}

// The number is borrowed: the cursor's end closes it. A cursor that was moved from has no stream,
// so neither this nor next() may be called on it.
int folderCursor::fd() const { return ::dirfd(static_cast<DIR*>(dir_)); }

folderCursor::folderCursor(folderCursor&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

folderCursor::~folderCursor() {
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

fallible<std::optional<folderCursor::item>> folderCursor::next() {
  for (;;) {
    // readdir answers null both at the end and on failure, and leaves errno alone at the end. Only
    // clearing it before each call tells the two apart.
    errno = 0;
    const dirent* d = ::readdir(static_cast<DIR*>(dir_));
    if (!d) {
      if (errno != 0) return ioError();
      // The end is a success holding an empty optional, so callers test first for the error and
      // then for the item.
      return std::optional<item>();
    }
    // The view points into the stream's own buffer, which the next readdir may overwrite; the item
    // therefore gets a copy.
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    return std::optional<item>(item{std::string(name), d->d_type});
  }
}

fallible<struct stat> statFile(int fd) {
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  return ioStat(rc, st);
}

namespace {

// Compares to the nanosecond: 10 s + 5 ns and 10 s + 6 ns are different instants.
bool sameInstant(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

bool unchangedFile(const struct stat& before, const struct stat& now) {
  return S_ISREG(now.st_mode) && now.st_dev == before.st_dev && now.st_ino == before.st_ino &&
         now.st_size == before.st_size && sameInstant(now.st_mtim, before.st_mtim) &&
         sameInstant(now.st_ctim, before.st_ctim);
}

fallible<std::size_t> readSome(int fd, void* buffer, std::size_t n) {
  return ioCount([&] { return ::read(fd, buffer, n); });
}

// pread leaves the descriptor's offset where it was, so this can be mixed with readSome on one
// descriptor.
fallible<std::size_t> readSomeAt(int fd, void* buffer, std::size_t n, off_t at) {
  return ioCount([&] { return ::pread(fd, buffer, n, at); });
}

fallible<std::size_t> writeSome(int fd, const void* buffer, std::size_t n) {
  return ioCount([&] { return ::write(fd, buffer, n); });
}

fallible<std::size_t> writeSomeAt(int fd, const void* buffer, std::size_t n, off_t at) {
  return ioCount([&] { return ::pwrite(fd, buffer, n, at); });
}

// The count can end inside a piece: with pieces of 10 and 20 bytes, 15 means the first is written
// and 5 bytes of the second. The caller must advance its pieces before the next call.
fallible<std::size_t> writeSomeOf(int fd, const struct iovec* pieces, int count) {
  return ioCount([&] { return ::writev(fd, pieces, count); });
}

// The null offsets make the kernel use and advance both descriptors' own positions, so repeated
// calls continue where the last stopped; 0 means `in` is at its end.
fallible<std::size_t> copyRange(int in, int out, std::size_t n) {
  return ioCount([&] { return ::copy_file_range(in, nullptr, out, nullptr, n, 0); });
}

fallible<off_t> seekFile(int fd, off_t offset, int whence) {
  const off_t at = ::lseek(fd, offset, whence);
  if (at < 0) return ioError();
  return at;
}

std::optional<error> syncFile(int fd) { return ioFailure(::fsync(fd)); }

std::optional<error> syncData(int fd) { return ioFailure(::fdatasync(fd)); }

std::optional<error> truncateFile(int fd, off_t size) { return ioFailure(::ftruncate(fd, size)); }

std::optional<error> chmodFile(int fd, mode_t mode) { return ioFailure(::fchmod(fd, mode)); }

std::optional<error> setFileTimes(int fd, const struct timespec times[2]) { return ioFailure(::futimens(fd, times)); }

// F_SETFL replaces the whole set of changeable flags, so the present ones are read first and kept.
// The flags belong to the open file description: duplicates of the descriptor see the change too.
std::optional<error> setNonBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ioError();
  if (flags & O_NONBLOCK) return std::nullopt;
  return ioFailure(::fcntl(fd, F_SETFL, flags | O_NONBLOCK));
}

// Returns 0 when the time runs out. An interrupted wait is not repeated here, since a repeat would
// start the full timeout again; the caller gets EINTR.
fallible<int> waitOn(struct pollfd* fds, std::size_t count, int timeoutMs) {
  const int n = ::poll(fds, static_cast<nfds_t>(count), timeoutMs);
  if (n < 0) return ioError();
  return n;
}

// The 0 is the lowest number the new descriptor may get. Both share offset, status flags and any
// flock.
fallible<uniqueFd> duplicateFd(int fd) { return ioDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

// release() comes first so that the uniqueFd does not close the same number again, which might by
// then belong to another file.
std::optional<error> closeFile(uniqueFd fd) { return ioFailure(::close(fd.release())); }

fallible<int> descriptorFlags(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ioError();
  return flags;
}

std::optional<error> setDescriptorFlags(int fd, int flags) { return ioFailure(::fcntl(fd, F_SETFL, flags)); }

std::optional<error> setBlocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return ioError();
  return ioFailure(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
}

}  // namespace corvidel
