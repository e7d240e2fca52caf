/*
 * Writes files and reads them back through raw descriptors, handing every failure back as an error
 * value. Both writers push their bytes through the same loop and sync before they report success.
 * Replacement works on a temporary file that is renamed into place, while exclusive creation
 * writes under the final name and unlinks it on failure. Errors of either writer pass through
 * placedError, which adds the folder when the disk refused the write. Of the two readers, one
 * rejects a file above its limit and the other stops there.
 */
#include "system/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/paths.hpp"
#include "core/problem.hpp"
#include "core/unique_fd.hpp"
#include "system/disk_place.hpp"

namespace corvidel {

// A write may take only part of the bytes: of 100 bytes with 60 taken, the next round offers the
// last 40. A result of 0 becomes EIO, otherwise the loop could spin forever.
std::optional<error> writeAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return error::system(n < 0 ? errno : EIO, what);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

namespace {

std::optional<error> replaceFile(const std::string& folder, std::string_view name, std::string_view bytes,
                                 std::string_view tempPrefix, std::string_view tempSuffix) {
  uniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return error::system(errno, "open " + folder);

  unsigned char random[8];
  if (auto e = randomBytes(random, sizeof random)) return e;
  const std::string temp =
      "." + std::string(tempPrefix) + "-" + hexText(random, sizeof random) + std::string(tempSuffix);

  // Working relative to the open folder keeps the temporary file and the rename in one directory,
  // even if its path is renamed meanwhile.
  uniqueFd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return error::system(errno, "create " + folder + "/" + temp);

  auto discard = [&](error e) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return e;
  };
  if (auto e = writeAll(file.get(), bytes)) return discard(*e);
  // The data must reach the disk before the rename, or a crash could leave the name on a file with
  // missing content.
  if (::fsync(file.get()) != 0) return discard(error::system(errno, "sync " + temp));
  // Closing by hand exposes a late write error; release() gives the descriptor up first, so it is
  // not closed twice.
  if (::close(file.release()) != 0) return discard(error::system(errno, "close " + temp));
  const std::string target(name);
  if (::renameat(dir.get(), temp.c_str(), dir.get(), target.c_str()) != 0)
    return discard(error::system(errno, "rename " + temp));
  // Makes the rename itself durable. The temporary name no longer exists here, so there is nothing
  // to discard.
  if (::fsync(dir.get()) != 0) return error::system(errno, "sync " + folder);
  return std::nullopt;
}

}  // namespace

std::optional<error> writeFileAtomic(const std::string& folder, std::string_view name,
                                     std::string_view bytes, std::string_view tempPrefix,
                                     std::string_view tempSuffix) {
  // The temporary file is gone when this answers: it holds no room.
  if (auto e = replaceFile(folder, name, bytes, tempPrefix, tempSuffix)) return placedError(*e, folder, bytes.size());
  return std::nullopt;
}

std::optional<error> readFileLimited(const std::string& path, std::size_t limit, std::string& out) {
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return error::system(errno, "open " + path);
  out.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::system(errno, "read " + path);
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit: with a limit of 100 and 60 bytes
    // held, a chunk of 40 passes and one of 41 fails. On an error `out` keeps the chunks read so
    // far.
    if (out.size() + static_cast<std::size_t>(n) > limit) return error::system(EFBIG, "read " + path);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<error> readFileHead(const std::string& path, std::size_t limit, std::string& out) {
  out.clear();
  uniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return error::system(errno, "open " + path);
  // The text grows with what the file holds: the limit is a bound, often far
  // above the size.
  char buffer[65536];
  while (out.size() < limit) {
    // Asks for no more than is still missing: a limit of 70000 allows 65536 bytes at first, then
    // 4464.
    ssize_t n = ::read(fd.get(), buffer, std::min(sizeof buffer, limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      return error::system(errno, "read " + path);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<error> writeFileExclusive(const std::string& path, std::string_view bytes) {
  uniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return placedError(error::system(errno, "create " + path), folderOf(path), bytes.size());
  std::optional<error> failure = writeAll(fd.get(), bytes, "write " + path);
  if (!failure && ::fsync(fd.get()) != 0) failure = error::system(errno, "sync " + path);
  // The close runs even after a failure, but the earliest error is the one kept.
  if (::close(fd.release()) != 0 && !failure) failure = error::system(errno, "close " + path);
  // A pin that is not whole is no pin: it goes again.
  if (failure) ::unlink(path.c_str());
  if (failure) return placedError(*failure, folderOf(path), bytes.size());
  return failure;
}

}  // namespace corvidel
