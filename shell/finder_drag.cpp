/*
 * Turns untrusted paths and page messages into checked records, and manages promised downloads
 * with the folders they land in. Dropped paths become entries and then JSON for the page; in the
 * other direction the page's JSON becomes a list of items, accepted or refused as a whole. Both
 * directions share the same name, path and type checks. A promise must be filed before the page's
 * report can end it, and its callback is the only thing kept between calls.
 */
#include "finder_drag.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace corvidel::shell::finderDrag {

bool localPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > pathMost || path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 1;
  while (start <= path.size()) {
    // Without a further "/", find gives npos and min turns it into the path's size, so the last
    // piece is checked too. For "/a/.." the pieces are "a" (1 to 2) and ".." (3 to 5), which
    // refuses the path. Empty pieces pass, so "/" and "/a//b" are accepted.
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view piece(path.data() + start, end - start);
    if (piece == "." || piece == "..") return false;
    start = end + 1;
  }
  return true;
}

bool name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= nameMost &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::optional<mode_t> type(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & S_IFMT;
}

std::optional<dropEntry> entryFor(std::string path) {
  // With a final "/" the name would come out empty and lstat would follow a link. "/home/a/"
  // becomes "/home/a" with the name "a"; "/" stays whole and is refused later for its empty name.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!localPath(path)) return std::nullopt;
  auto kind = type(path);
  if (!kind) return std::nullopt;
  dropEntry entry{path, path.substr(path.rfind('/') + 1), "", false, ""};
  if (!name(entry.name)) return std::nullopt;
  if (*kind == S_IFREG) entry.kind = "file";
  else if (*kind == S_IFDIR) entry.kind = "folder";
  else if (*kind == S_IFLNK) {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) return std::nullopt;  // broken, a loop
    std::string target = resolved;
    auto targetKind = type(target);
    // The resolved path is a new path, so it goes through the length and type checks again.
    if (target == path || !localPath(target) || !targetKind) return std::nullopt;
    if (*targetKind == S_IFREG) entry.kind = "file";
    else if (*targetKind == S_IFDIR) entry.kind = "folder";
    else return std::nullopt;
    // Path and name stay those of the link itself; only the kind comes from the target.
    entry.link = true;
    entry.target = target;
  } else {
    return std::nullopt;
  }
  return entry;
}

std::vector<dropEntry> entriesFor(const std::vector<std::string>& paths) {
  std::vector<dropEntry> entries;
  // 500 paths are taken, 501 give an empty list rather than the first 500.
  if (paths.size() > limit) return entries;
  for (const auto& path : paths)
    if (auto entry = entryFor(path)) entries.push_back(std::move(*entry));
  return entries;
}

bridgeBody entriesJSON(const std::vector<dropEntry>& entries) {
  bridgeBody list = bridgeBody::array();
  for (const auto& e : entries) {
    bridgeBody item{{"path", e.path}, {"name", e.name}, {"kind", e.kind}};
    if (e.link) {
      item["link"] = true;
      item["target"] = e.target;
    }
    list.push_back(std::move(item));
  }
  return list;
}

std::optional<outDrag> outItems(const bridgeBody& body) {
  if (!body.is_object()) return std::nullopt;
  outDrag out;
  auto side = body.find("side");
  auto items = body.find("items");
  // A value that is not a string equals neither word, so this also settles the type for the get
  // below.
  if (side == body.end() || (*side != "local" && *side != "remote")) return std::nullopt;
  if (items == body.end() || !items->is_array() || items->empty() || items->size() > limit) return std::nullopt;
  out.side = side->get<std::string>();
  for (const auto& item : *items) {
    if (!item.is_object()) return std::nullopt;
    auto path = item.find("path"), itemName = item.find("name"), kind = item.find("kind");
    if (path == item.end() || itemName == item.end() || kind == item.end() || !path->is_string() ||
        !itemName->is_string() || !kind->is_string())
      return std::nullopt;
    outItem o{path->get<std::string>(), itemName->get<std::string>(), kind->get<std::string>()};
    if ((o.kind != "file" && o.kind != "folder") || !name(o.name)) return std::nullopt;
    if (out.side == "local") {
      // No final "/" is cut here: "/home/a/" has an empty last piece and so never matches its
      // name. Server paths skip this comparison, since a link row carries its target's path.
      if (!localPath(o.path) || !type(o.path) || o.path.substr(o.path.rfind('/') + 1) != o.name) return std::nullopt;
    } else if (o.path.empty() || o.path.size() > pathMost || o.path.find('\0') != std::string::npos) {
      return std::nullopt;
    }
    out.items.push_back(std::move(o));
  }
  return out;
}

// Filing an id that is still pending replaces its callback, and the earlier one is dropped
// uncalled, so each promise needs its own id.
void promises::file(const std::string& id, finished done) { pending_[id] = std::move(done); }

bool promises::finish(const std::string& id, bool ok, const std::string& message) {
  auto found = pending_.find(id);
  if (found == pending_.end()) return false;
  // The callback is moved out and its entry erased before the call, so it may itself file or
  // finish promises, and a second report finds nothing.
  finished done = std::move(found->second);
  pending_.erase(found);
  done(ok, ok ? std::string() : message);
  return true;
}

bool promises::report(const bridgeBody& body) {
  if (!body.is_object()) return false;
  auto id = body.find("id"), ok = body.find("ok"), error = body.find("error");
  if (id == body.end() || !id->is_string() || ok == body.end() || !ok->is_boolean()) return false;
  // An error that is not a string counts as missing. On success finish discards the text.
  std::string message = error != body.end() && error->is_string() ? firstCharacters(error->get<std::string>(), failureMost) : "";
  if (message.empty()) message = unfinishedText;
  return finish(id->get<std::string>(), ok->get<bool>(), message);
}

namespace {

bool removeItem(int parent, const char* name);

// Removes everything in the open folder `fd` (taken and closed here).
bool removeContents(int fd) {
  // On success the stream owns the descriptor and closedir closes it; only the failure path closes
  // it by hand.
  DIR* folder = ::fdopendir(fd);
  if (!folder) {
    ::close(fd);
    return false;
  }
  bool all = true;
  while (dirent* item = ::readdir(folder)) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    // removeItem stands before the && so that it still runs after an earlier failure: one stuck
    // item does not keep the rest.
    all = removeItem(::dirfd(folder), item->d_name) && all;
  }
  ::closedir(folder);
  return all;
}

// Removes the item `name` of the open folder `parent`: a folder with all it
// holds, walked by descriptors; a link itself, never what it points to.
bool removeItem(int parent, const char* name) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
  // These two errors are how unlinkat answers for a folder (EISDIR on Linux, EPERM in POSIX); any
  // other error is final.
  if (errno != EISDIR && errno != EPERM) return false;
  // O_NOFOLLOW makes the open fail if the item has become a link since the unlinkat.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  return removeContents(fd) && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

std::string dragRoot(const std::string& dataFolder) { return dataFolder + "/" + dragFolderName; }

}  // namespace

std::optional<std::string> newDragFolder(const std::string& dataFolder) {
  std::string root = dragRoot(dataFolder);
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // The folder must be a folder of this user's own, not a link put there.
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string made = root + "/XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so `made` then holds the real path.
  if (!::mkdtemp(made.data())) return std::nullopt;
  return made;
}

bool clearDragFolders(const std::string& dataFolder) {
  int fd = ::open(dragRoot(dataFolder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A missing root means nothing to clear, which counts as success.
  if (fd < 0) return errno == ENOENT;
  return removeContents(fd);
}

std::optional<std::string> downloadedItem(const std::string& folder) {
  DIR* listing = ::opendir(folder.c_str());
  if (!listing) return std::nullopt;
  std::optional<std::string> found;
  int count = 0;
  while (dirent* item = ::readdir(listing)) {
    std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    ++count;
    found = folder + "/" + std::string(name);
  }
  ::closedir(listing);
  // `found` holds the last item seen, so it is returned only when it was the only one; hidden
  // files count as well.
  return count == 1 ? found : std::nullopt;
}

}  // namespace corvidel::shell::finderDrag
