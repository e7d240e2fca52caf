/*
 * Reads a store into memory under a size limit, and deletes leftover temporary files from a store
 * folder. The reader by path checks the name, opens it and passes the descriptor to the reader by
 * descriptor, which checks the type again on what was really opened. The sweep gathers matching
 * names first, then tests type, owner and age before unlinking.
 */
#include "system/store_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/unique_fd.hpp"

namespace corvidel {

namespace {

constexpr std::size_t hexDigits = 16;  // 8 random bytes, as writeFileAtomic names them

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<error> readStoreOpened(int fd, const std::string& what, std::size_t limit, std::string& out) {
  out.clear();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return error::system(errno, "stat " + what);
  if (S_ISDIR(st.st_mode)) return error::system(EISDIR, "read " + what);
  if (!S_ISREG(st.st_mode)) return error::system(EINVAL, what + " is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) return error::system(EFBIG, "read " + what);
  // The size is only a hint: the file may grow while it is read, and the
  // limit holds for what is read, one byte past it telling that it grew.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    // Never 0 here, as a zero-length read would look like end of file: with limit 10 and 10 bytes
    // held, room is 1, and one more byte gives EFBIG.
    const std::size_t room = limit + 1 - out.size();
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int number = errno;
      out.clear();
      return error::system(number, "read " + what);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      out.clear();
      return error::system(EFBIG, "read " + what);
    }
  }
  return std::nullopt;
}

std::optional<error> readStoreFile(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  // A look before the open keeps a device node from being opened at all;
  // the open and fstat below decide, since the name may change in between.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return error::system(errno, "open " + path);
  if (S_ISLNK(st.st_mode)) return error::system(ELOOP, "open " + path);
  if (S_ISDIR(st.st_mode)) return error::system(EISDIR, "read " + path);
  if (!S_ISREG(st.st_mode)) return error::system(EINVAL, path + " is not a regular file");
  // If the name was swapped after lstat, O_NOFOLLOW fails on a link and O_NONBLOCK opens a FIFO
  // without waiting for a writer.
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
  if (!fd) return error::system(errno, "open " + path);
  return readStoreOpened(fd.get(), path, limit, out);
}

bool foreignStore(const error& e) { return e.is(ELOOP) || e.is(EINVAL) || e.is(EFBIG); }

bool temporaryOf(std::string_view name, const storeTemporary& form) {
  // Prefix "queue" and suffix ".json" need 1 + 5 + 1 + 16 + 5 = 28 characters. This exact match
  // keeps the later front() and digit range within the name.
  const std::size_t size = 1 + form.prefix.size() + 1 + hexDigits + form.suffix.size();
  if (name.size() != size || name.front() != '.') return false;
  name.remove_prefix(1);
  if (!name.starts_with(form.prefix)) return false;
  name.remove_prefix(form.prefix.size());
  if (name.front() != '-') return false;
  name.remove_prefix(1);
  if (!std::all_of(name.begin(), name.begin() + hexDigits, lowerHex)) return false;
  return name.substr(hexDigits) == form.suffix;
}

std::vector<std::string> sweepStoreTemporaries(const std::string& folder, const std::vector<storeTemporary>& forms,
                                               std::time_t now) {
  std::vector<std::string> removed;
  int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return removed;
  // On success the stream owns dirFd, which stays usable until closedir closes both.
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return removed;
  }
  // Copies, because readdir may reuse its entry; unlinking waits until the listing ends so that it
  // cannot disturb the walk.
  std::vector<std::string> candidates;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (std::any_of(forms.begin(), forms.end(), [&](const storeTemporary& f) { return temporaryOf(name, f); }))
      candidates.emplace_back(name);
  }
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // At exactly 300 seconds a file is old enough; a modification time in the future gives a
    // negative age and keeps it.
    if (now - st.st_mtime < temporaryMinimumAge) continue;
    if (::unlinkat(dirFd, name.c_str(), 0) == 0) removed.push_back(name);
  }
  ::closedir(dir);
  return removed;
}

}  // namespace corvidel
