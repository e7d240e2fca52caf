#include "local/local_listing.hpp"

#include <fcntl.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/names.hpp"
#include "core/paths.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"

namespace corvidel {

namespace {

unsigned usableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}


// The fully resolved absolute path, every link in it followed.
std::optional<std::string> resolvedPath(const std::string& path) {
  auto resolved = realPathOf(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

void followOne(int folderFd, entry& e) {
  auto followed = statIn(folderFd, e.name);
  if (!followed) {
    if (followed.failure().is(ELOOP)) e.linkIssue = "loop";
    else if (followed.failure().is(ENOENT)) e.linkIssue = "broken";
    else e.linkIssue = "unresolved";
    return;
  }
  const struct stat& target = *followed;
  if (S_ISDIR(target.st_mode)) {
    e.kind = "folder";
    e.size = 0;
    e.modified = target.st_mtim.tv_sec;
    e.sizeKnown = false;
    return;
  }
  if (S_ISREG(target.st_mode)) {
    // The page transfers a link to a file by its target, so the target must
    // be the very file the link named a moment ago, not whatever a changed
    // link now points at.
    auto resolved = resolvedPath(e.path);
    auto seen = resolved ? lstatPath(*resolved) : fallible<struct stat>(error::system(ENOENT));
    if (seen && S_ISREG(seen->st_mode) && seen->st_dev == target.st_dev && seen->st_ino == target.st_ino) {
      const struct stat& item = *seen;
      e.kind = "file";
      e.target = *resolved;
      e.size = static_cast<std::uint64_t>(item.st_size);
      e.modified = item.st_mtim.tv_sec;
      e.sizeKnown = true;
      return;
    }
  }
  e.linkIssue = "unresolved";
}

}  // namespace

std::vector<std::optional<struct stat>> statDirEntries(int folderFd,
                                                       const std::vector<std::string>& names) {
  std::vector<std::optional<struct stat>> out(names.size());
  auto readOne = [&](std::size_t i) {
    if (auto st = statIn(folderFd, names[i], AT_SYMLINK_NOFOLLOW)) out[i] = *st;
  };
  const std::size_t blocks = (names.size() + statBlockSize - 1) / statBlockSize;
  const std::size_t workers =
      std::min<std::size_t>({usableProcessors(), maxStatWorkers, blocks});
  if (workers <= 1) {
    for (std::size_t i = 0; i < names.size(); ++i) readOne(i);
    return out;
  }
  // Each worker claims the next block from the shared counter and writes
  // only the positions of its own blocks.
  std::atomic<std::size_t> nextBlock{0};
  auto work = [&] {
    for (;;) {
      std::size_t block = nextBlock.fetch_add(1);
      if (block >= blocks) return;
      std::size_t end = std::min(names.size(), (block + 1) * statBlockSize);
      for (std::size_t i = block * statBlockSize; i < end; ++i) readOne(i);
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) pool.emplace_back(work);
  }
  return out;
}

void followLocalLinks(int folderFd, std::vector<entry>& entries) {
  // Links are resolved in name order, so that the links past the limit are
  // the last ones the page shows.
  std::vector<entry*> links;
  for (auto& e : entries)
    if (e.linkItem) links.push_back(&e);
  std::sort(links.begin(), links.end(), [](const entry* a, const entry* b) { return a->name < b->name; });
  int resolved = 0;
  for (entry* e : links) {
    e->link = true;
    if (resolved >= maxLinksPerListing) {
      e->linkIssue = "limit";
      continue;
    }
    ++resolved;
    followOne(folderFd, *e);
  }
}

fallible<listing> listLocal(const std::string& folder) {
  std::string start = folder;
  if (start.empty()) {
    auto home = homeFolder();
    if (!home) return home.failure();
    start = *home;
  }
  // No item's path holds a NUL byte; cut short, the text would name another folder.
  if (start.find('\0') != std::string::npos) return error::system(ENOENT, "open folder");
  auto absolute = absolutePath(start);
  if (!absolute) return absolute.failure();

  auto root = rooted::open(*absolute);
  if (!root) return root.failure();
  auto names = root->names();
  if (!names) return names.failure();
  auto info = statDirEntries(root->fd(), *names);

  listing out;
  out.path = *absolute;
  out.parent = folderOf(out.path);
  out.entries.reserve(names->size());
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    if (!info[i]) continue;  // gone since the folder was read
    if (!validUTF8(name)) {
      ++out.leftOut;
      continue;
    }
    const struct stat& st = *info[i];
    entry e;
    e.name = name;
    e.path = joinPath(out.path, name);
    e.kind = S_ISDIR(st.st_mode) ? "folder" : S_ISREG(st.st_mode) ? "file" : "other";
    e.size = static_cast<std::uint64_t>(st.st_size);
    e.modified = st.st_mtim.tv_sec;
    e.sizeKnown = e.kind == "file";
    e.linkItem = S_ISLNK(st.st_mode);
    out.entries.push_back(std::move(e));
  }
  followLocalLinks(root->fd(), out.entries);
  sortEntries(out.entries);
  return out;
}

}  // namespace corvidel
