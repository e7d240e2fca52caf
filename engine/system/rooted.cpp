/*
 * Opens, inspects, renames and deletes entries relative to an open folder, keeping path resolution
 * beneath it. Opens go through openBeneath, which uses openat2 and turns to openWalk where that
 * call is refused; a flag shared by the process remembers the refusal. Operations on an entry
 * itself open its parent with openParent and then act on the last name, so a link in that place is
 * not followed. Whole trees are deleted by removeContents, which keeps its own stack of open
 * folders.
 */
#include "system/rooted.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace corvidel {

namespace {

long openat2Call(int dirfd, const char* path, open_how* how) {
  return ::syscall(SYS_openat2, dirfd, path, how, sizeof *how);
}

// Kernels before 5.6 have no openat2 (ENOSYS), and container profiles
// that do not know it refuse it (EPERM): walk the path one element at a time
// with O_NOFOLLOW, refusing "..", so the walk cannot leave the root. Links are
// then never followed, which is the safe side of both modes.
int openWalk(int root, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // Empty and "." parts are dropped: "/a//b/./c" gives a, b and c, so a leading slash does not
  // lead to the system's root.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string part(rel.substr(start, slash - start));
    // Even a ".." that would stay inside, as in "a/../b", is refused. EXDEV is also what openat2
    // reports for a path that leaves the root.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  if (parts.empty()) return ::openat(root, ".", flags | O_CLOEXEC, mode);
  // The loop closes `current` at each step, so it starts from a duplicate and the caller's
  // descriptor stays open.
  int current = ::dup(root);
  if (current < 0) return -1;
  // Opens all but the last part: for "a/b/c" it goes through a and b, and c is left to the open
  // below with the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The close that follows may change errno, so the result of the open is kept first.
    int saved = errno;
    ::close(current);
    if (next < 0) {
      errno = saved;
      return -1;
    }
    current = next;
  }
  int fd = ::openat(current, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int saved = errno;
  ::close(current);
  errno = saved;
  return fd;
}

// Set once openat2 is found refused as a whole rather than for one path: a
// filter's EPERM and a real one (an immutable file) look alike, so a harmless
// open of the root itself tells them apart, once.
std::atomic<bool> openat2Refused{false};

bool openat2Usable(int root) {
  // The flag only ever goes from false to true and guards no other data, so relaxed order is
  // enough.
  if (openat2Refused.load(std::memory_order_relaxed)) return false;
  open_how probe{};
  probe.flags = O_PATH | O_CLOEXEC;
  probe.resolve = RESOLVE_BENEATH;
  long fd = openat2Call(root, ".", &probe);
  if (fd >= 0) {
    ::close(static_cast<int>(fd));
    return true;
  }
  // Another error, such as having no descriptor left, does not show that the call is refused, so
  // the flag stays unset.
  if (errno != ENOSYS && errno != EPERM) return true;
  openat2Refused.store(true, std::memory_order_relaxed);
  return false;
}

int openBeneath(int root, std::string_view rel, int flags, mode_t mode, rooted::links l) {
  if (openat2Refused.load(std::memory_order_relaxed)) return openWalk(root, rel, flags, mode);
  // openat2 fails on an empty path; "." names the root itself.
  std::string path = rel.empty() ? "." : std::string(rel);
  open_how how{};
  how.flags = static_cast<unsigned long long>(flags | O_CLOEXEC);
  // openat2 rejects a nonzero mode when nothing is to be created, where openat would ignore it.
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  // RESOLVE_BENEATH still follows links that stay inside the root; links::never forbids those as
  // well.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (l == rooted::links::never) how.resolve |= RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = openat2Call(root, path.c_str(), &how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a rename or mount running at the same time kept the kernel from proving
    // the path stayed beneath the root, so the open is tried again.
    if (errno == EINTR || errno == EAGAIN) continue;
    // The probe in openat2Usable changes errno, so the first failure is kept. If the probe
    // succeeds, an EPERM belonged to this path and is returned as it is.
    const int failure = errno;
    if ((failure == ENOSYS || failure == EPERM) && !openat2Usable(root)) return openWalk(root, rel, flags, mode);
    errno = failure;
    return -1;
  }
}

}  // namespace

// The folder itself may be reached through links; only paths resolved from the resulting
// descriptor are confined.
fallible<rooted> rooted::open(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error::system(errno, "open " + folder);
  return rooted(uniqueFd(fd));
}

fallible<rooted> rooted::openReal(const std::string& folder) {
  // O_NOFOLLOW refuses a link only as the last element of `folder`; earlier elements may still be
  // links.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return error::system(errno, "open " + folder);
  return rooted(uniqueFd(fd));
}

rooted rooted::adopt(uniqueFd folder) { return rooted(std::move(folder)); }

fallible<std::string> rooted::path() const {
  // The kernel keeps this link on the open folder, so a folder renamed since it was opened gives
  // its present path.
  std::string link = "/proc/self/fd/" + std::to_string(fd_.get());
  char buffer[PATH_MAX];
  // readlink adds no NUL, so the string is built from the returned length.
  ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n < 0) return error::system(errno, "readlink " + link);
  return std::string(buffer, static_cast<std::size_t>(n));
}

fallible<uniqueFd> rooted::openAt(std::string_view rel, int flags, mode_t mode, links l) const {
  int fd = openBeneath(fd_.get(), rel, flags, mode, l);
  if (fd < 0) return error::system(errno, "open " + std::string(rel));
  return uniqueFd(fd);
}

fallible<rooted> rooted::openFolder(std::string_view rel, links l) const {
  auto fd = openAt(rel, O_RDONLY | O_DIRECTORY, 0, l);
  if (!fd) return fd.failure();
  return rooted(std::move(*fd));
}

// Splits `rel` and opens the part before the last name. "a/b/c/" gives the folder "a/b" and `last`
// "c"; a plain "c" gives an empty folder, which openAt resolves to the root itself. The mode `l`
// applies to the folder part only.
fallible<uniqueFd> rooted::openParent(std::string_view rel, std::string& last, links l) const {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  std::size_t slash = rel.rfind('/');
  std::string_view folder = slash == std::string_view::npos ? std::string_view{} : rel.substr(0, slash);
  last = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // None of these names an entry that could be created, renamed or removed in the parent, and ".."
  // would lead out of it.
  if (last.empty() || last == "." || last == "..")
    return error::system(EINVAL, "resolve " + std::string(rel));
  return openAt(folder, O_RDONLY | O_DIRECTORY, 0, l);
}

fallible<struct stat> rooted::lstat(std::string_view rel, links l) const {
  struct stat st {};
  // The root has no parent within reach, and openParent refuses these names, so its own descriptor
  // is asked.
  if (rel.empty() || rel == ".") {
    if (::fstat(fd_.get(), &st) != 0) return error::system(errno, "stat .");
    return st;
  }
  std::string last;
  auto parent = openParent(rel, last, l);
  if (!parent) return parent.failure();
  if (::fstatat(parent->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return error::system(errno, "lstat " + std::string(rel));
  return st;
}

fallible<struct stat> rooted::stat(std::string_view rel) const {
  // O_PATH only locates the file: it needs no read permission on it and does not block on a FIFO.
  auto fd = openAt(rel, O_PATH);
  if (!fd) return fd.failure();
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return error::system(errno, "stat " + std::string(rel));
  return st;
}

fallible<std::string> rooted::readlink(std::string_view rel) const {
  std::string last;
  auto parent = openParent(rel, last, links::within);
  if (!parent) return parent.failure();
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(parent->get(), last.c_str(), target.data(), target.size());
    if (n < 0) return error::system(errno, "readlink " + std::string(rel));
    // readlinkat cuts a long target without an error, so a full buffer may be incomplete. A target
    // of 255 bytes is accepted at once; one of 256 is read again with 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

std::optional<error> rooted::mkdir(std::string_view rel, mode_t mode, links l) const {
  std::string last;
  auto parent = openParent(rel, last, l);
  if (!parent) return parent.failure();
  if (::mkdirat(parent->get(), last.c_str(), mode) != 0)
    return error::system(errno, "mkdir " + std::string(rel));
  return std::nullopt;
}

namespace {

// The names in a folder, "." and ".." left out; read through a descriptor of
// its own, so the folder's offset is not moved.
fallible<std::vector<std::string>> namesIn(int folderFd) {
  int dupFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dupFd < 0) return error::system(errno, "open .");
  // On success the stream owns the descriptor and closedir closes it; only after a failure is it
  // closed by hand.
  DIR* dir = ::fdopendir(dupFd);
  if (!dir) {
    int saved = errno;
    ::close(dupFd);
    return error::system(saved, "read folder");
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be 0 beforehand.
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
    out.emplace_back(d->d_name);
  }
  // Kept before closedir can change it.
  int readErr = errno;
  ::closedir(dir);
  if (readErr) return error::system(readErr, "read folder");
  return out;
}

// Removes the entry of the folder and, for a folder, all it holds, never
// following a link; one already gone counts as removed. Errors name it as
// `shown`.
std::optional<error> removeEntry(int parentFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return error::system(errno, "lstat " + shown);
  }
  int removeFlags = 0;
  if (S_ISDIR(st.st_mode)) {
    // If a link took the folder's place after the check above, O_NOFOLLOW makes this open fail
    // instead of leading elsewhere.
    uniqueFd sub(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return error::system(errno, "open " + shown);
    // unlinkat removes only an empty folder, so the contents go first.
    if (auto e = removeContents(sub.get())) return e;
    removeFlags = AT_REMOVEDIR;
  }
  if (::unlinkat(parentFd, name.c_str(), removeFlags) != 0 && errno != ENOENT)
    return error::system(errno, "remove " + shown);
  return std::nullopt;
}

}  // namespace

// Empties the folder but leaves the folder itself. The walk goes depth first on a stack of its
// own, so depth costs one open descriptor per level and no call recursion. For "x/y" it pushes x,
// unlinks y, pops x and then removes x from the level above. The first error ends the walk and
// leaves the remaining entries in place.
std::optional<error> removeContents(int folderFd) {
  // One level of the walk: its folder, the names read from it, the next one.
  struct level {
    uniqueFd owned;  // none for the caller's folder
    std::string name;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  auto first = namesIn(folderFd);
  if (!first) return first.failure();
  std::vector<level> stack;
  stack.push_back(level{uniqueFd(), {}, std::move(*first), 0});
  // The bottom level owns no descriptor, because the caller's must stay open after the walk.
  auto fdOf = [&](std::size_t i) { return i == 0 ? folderFd : stack[i].owned.get(); };
  while (!stack.empty()) {
    const std::size_t depth = stack.size() - 1;
    if (stack[depth].next == stack[depth].names.size()) {
      // This folder is empty now: remove it from the one above.
      const std::string name = stack[depth].name;
      // The pop destroys the level and closes its descriptor, which is why the name was copied out
      // first.
      stack.pop_back();
      if (stack.empty()) break;
      if (::unlinkat(fdOf(stack.size() - 1), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
        return error::system(errno, "remove " + name);
      continue;
    }
    // `next` moves on before the entry is handled, so after a subfolder is finished its parent
    // continues with the following name.
    const std::string name = stack[depth].names[stack[depth].next++];
    const int here = fdOf(depth);
    struct stat st {};
    if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Something else may have removed the entry since the names were read; the walk wants it
      // gone anyway.
      if (errno == ENOENT) continue;
      return error::system(errno, "lstat " + name);
    }
    if (!S_ISDIR(st.st_mode)) {
      if (::unlinkat(here, name.c_str(), 0) != 0 && errno != ENOENT) return error::system(errno, "remove " + name);
      continue;
    }
    uniqueFd sub(::openat(here, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return error::system(errno, "open " + name);
    auto names = namesIn(sub.get());
    if (!names) return names.failure();
    stack.push_back(level{std::move(sub), name, std::move(*names), 0});
  }
  return std::nullopt;
}

// `l` governs the folders leading to the entry, while the entry itself is never followed. A
// missing entry counts as removed, but a missing parent is an error.
std::optional<error> rooted::removeAll(std::string_view rel, links l) const {
  std::string last;
  auto parent = openParent(rel, last, l);
  if (!parent) return parent.failure();
  return removeEntry(parent->get(), last, std::string(rel));
}

fallible<std::vector<std::string>> rooted::names() const { return namesIn(fd_.get()); }

// Without AT_REMOVEDIR the call refuses folders, and unlike removeAll a missing name is an error.
std::optional<error> rooted::unlink(std::string_view rel) const {
  std::string last;
  auto parent = openParent(rel, last, links::within);
  if (!parent) return parent.failure();
  if (::unlinkat(parent->get(), last.c_str(), 0) != 0) return error::system(errno, "remove " + std::string(rel));
  return std::nullopt;
}

// Removes an empty folder only; one that still holds entries makes the call fail.
std::optional<error> rooted::rmdir(std::string_view rel) const {
  std::string last;
  auto parent = openParent(rel, last, links::within);
  if (!parent) return parent.failure();
  if (::unlinkat(parent->get(), last.c_str(), AT_REMOVEDIR) != 0)
    return error::system(errno, "remove " + std::string(rel));
  return std::nullopt;
}

std::optional<error> rooted::renameNoReplace(std::string_view from, std::string_view to, links l) const {
  std::string fromLast, toLast;
  auto fromParent = openParent(from, fromLast, l);
  if (!fromParent) return fromParent.failure();
  auto toParent = openParent(to, toLast, l);
  if (!toParent) return toParent.failure();
  // The kernel checks and renames in one step: an existing `to` gives EEXIST, with no gap in which
  // another process could create it.
  if (::renameat2(fromParent->get(), fromLast.c_str(), toParent->get(), toLast.c_str(), RENAME_NOREPLACE) != 0)
    return error::system(errno, "rename " + std::string(from));
  return std::nullopt;
}

std::optional<error> rooted::renameOver(std::string_view from, std::string_view to, links l) const {
  std::string fromLast, toLast;
  auto fromParent = openParent(from, fromLast, l);
  if (!fromParent) return fromParent.failure();
  auto toParent = openParent(to, toLast, l);
  if (!toParent) return toParent.failure();
  // An existing file at `to` is replaced in one step, so a reader opening that name finds either
  // the old file or the new one. Both parents must be on the same file system.
  if (::renameat(fromParent->get(), fromLast.c_str(), toParent->get(), toLast.c_str()) != 0)
    return error::system(errno, "rename " + std::string(from));
  return std::nullopt;
}

}  // namespace corvidel
