#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvidel {

fallible<std::string> homeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return error::text("$HOME is not defined");
}

fallible<std::string> userConfigFolder() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    std::string path = config;
    if (path[0] != '/') return error::text("path in $XDG_CONFIG_HOME is relative");
    return path;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.config";
  return error::text("neither $XDG_CONFIG_HOME nor $HOME are defined");
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(part);
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

fallible<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::vector<char> buffer(4096);
  while (!::getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return error::system(errno, "getwd");
    buffer.resize(buffer.size() * 2);
  }
  return cleanPath(std::string(buffer.data()) + "/" + path);
}

std::optional<error> makeFolders(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return error::system(ENOTDIR, "mkdir " + path);
  }
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto e = makeFolders(path.substr(0, slash), mode)) return e;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int saved = errno;
    if (saved == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return error::system(saved, "mkdir " + path);
  }
  // The umask may have narrowed the mode; the folder gets exactly the mode asked.
  if (::chmod(path.c_str(), mode) != 0) return error::system(errno, "chmod " + path);
  return std::nullopt;
}

namespace {

std::string modeText(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Why someone else could rename `folder`'s entries (and so swap the data
// folder below it for one of their own), or nothing. A folder that others
// may write to keeps its entries only with the sticky bit, as /tmp does; one
// that another user owns is theirs to change, unless that user is root.
std::optional<std::string> openToOthers(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return "cannot check " + folder;
  if (S_ISLNK(st.st_mode)) return std::nullopt;  // its target is checked on the real path
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return folder + " belongs to another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
    return "mode " + modeText(st.st_mode) + " of " + folder;
  return std::nullopt;
}

// The folders above `path` (absolute and clean), from the root down.
std::vector<std::string> foldersAbove(const std::string& path) {
  std::vector<std::string> out{"/"};
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    out.push_back(path.substr(0, slash));
  if (path == "/") out.clear();
  return out;
}

}  // namespace

std::optional<error> checkPrivateFolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return error::system(errno, "stat " + path);
  if (st.st_uid != ::geteuid())
    return error::text("Corvidel will not use its settings folder " + path +
                       ": it belongs to another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return error::text("Corvidel will not use its settings folder " + path +
                       ": other users can change it (mode " + modeText(st.st_mode) + ")");
  // The folders above, both on the path as given (a link on it lives in the
  // folder above it) and on the real path the link leads to.
  std::vector<std::string> above = foldersAbove(cleanPath(path));
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::vector<std::string> more = foldersAbove(real);
    std::free(real);
    above.insert(above.end(), more.begin(), more.end());
  }
  for (const std::string& folder : above)
    if (auto why = openToOthers(folder))
      return error::text("Corvidel will not use its settings folder " + path + ": other users can change it (" +
                         *why + ")");
  return std::nullopt;
}

std::string folderOf(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace corvidel
