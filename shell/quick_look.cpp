/*
 * Decides which file a preview may show and opens it. quickLookTarget checks the path the page
 * sent and returns the one to use; openPreviewed repeats the file type check on the open
 * descriptor, because the name can point to something else by then.
 */
#include "quick_look.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace corvidel::shell {

namespace {

// Compares whole pieces between slashes: "/a/../b" is caught, "/a..b" is not. The last piece has
// no slash after it, so it ends at the size of the path.
bool hasParentPiece(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::optional<std::string> resolved(const std::string& path) {
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return std::nullopt;
  return std::string(buffer);
}

bool regularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> quickLookTarget(const bridgeBody& body) {
  if (!body.is_string()) return std::nullopt;
  std::string path = body.get<std::string>();
  if (path.empty() || path.front() != '/' || path.size() > previewPathMost ||
      path.find('\0') != std::string::npos || hasParentPiece(path))
    return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return path;
  if (!S_ISLNK(st.st_mode)) return std::nullopt;

  // A link counts only for a file beside it: its final target, once every
  // link is resolved, must lie directly in the link's own resolved folder.
  auto cut = path.find_last_of('/');
  // For a link such as "/x" the cut is 0 and the text before it would be empty, hence the explicit
  // root.
  auto folder = resolved(cut == 0 ? std::string("/") : path.substr(0, cut));
  auto target = resolved(path);
  if (!folder || !target) return std::nullopt;
  // The closing slash matters: with the folder "/d", "/d/f" passes, "/db/f" fails on the prefix
  // and "/d/s/f" fails on its further slash.
  std::string prefix = *folder == "/" ? "/" : *folder + "/";
  if (!target->starts_with(prefix) || target->find('/', prefix.size()) != std::string::npos ||
      !regularFile(*target))
    return std::nullopt;
  return target;
}

int openPreviewed(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  // fstat describes the file that was opened, whatever the name points to now.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // Not blocking was needed for the open alone; later reads use the ordinary mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace corvidel::shell
