#include "web_renderer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace corvidel::shell {

namespace {

bool opensAsDevice(int folder, const char* name) {
  struct stat st {};
  // A FIFO or a file named like a node is not one; checked before the open
  // so that nothing but a device is ever opened.
  if (::fstatat(folder, name, &st, 0) != 0 || !S_ISCHR(st.st_mode)) return false;
  int fd = ::openat(folder, name, O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

bool usableRenderNode(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (!entry) break;
    std::string_view name(entry->d_name);
    found = name.starts_with(renderNodePrefix) && opensAsDevice(::dirfd(dir), entry->d_name);
  }
  ::closedir(dir);
  return found;
}

bool dmabufRendererToBeTurnedOff(const char* userSetting, const std::string& nodeFolder) {
  return !userSetting && !usableRenderNode(nodeFolder);
}

}  // namespace corvidel::shell
