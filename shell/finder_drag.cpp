#include "finder_drag.hpp"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace corvidel::shell::finderDrag {

bool localPath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.size() > pathMost || path.find('\0') != std::string::npos)
    return false;
  std::size_t start = 1;
  while (start <= path.size()) {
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
    if (target == path || !localPath(target) || !targetKind) return std::nullopt;
    if (*targetKind == S_IFREG) entry.kind = "file";
    else if (*targetKind == S_IFDIR) entry.kind = "folder";
    else return std::nullopt;
    entry.link = true;
    entry.target = target;
  } else {
    return std::nullopt;
  }
  return entry;
}

std::vector<dropEntry> entriesFor(const std::vector<std::string>& paths) {
  std::vector<dropEntry> entries;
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

}  // namespace corvidel::shell::finderDrag
