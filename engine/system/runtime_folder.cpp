#include "system/runtime_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace corvidel {

namespace {

error unsafeFolder() { return error::text("unsafe ssh control folder"); }

// A folder name ssh takes literally in ControlPath: it expands "%" tokens
// and "${VAR}", and a blank would split the option.
bool plainPath(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return !s.empty() && s.front() == '/';
}

bool ownPrivateFolder(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 07777) == 0700;
}

}  // namespace

std::optional<error> checkRuntimeFolder(const std::string& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    (void)::chmod(folder.c_str(), 0700);  // in case the umask narrowed it
  } else if (errno != EEXIST) {
    return error::system(errno, "mkdir " + folder);
  }
  // Never repaired or reused: someone else's folder, or one others can
  // enter, could hold a socket that answers in place of ours.
  if (!ownPrivateFolder(folder)) return unsafeFolder();
  return std::nullopt;
}

fallible<std::string> runtimeFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime && plainPath(runtime) && std::string_view(runtime).size() + 9 <= runtimeFolderLongest &&
      ownPrivateFolder(runtime)) {
    folder = std::string(runtime) + "/corvidel";
  } else {
    folder = "/tmp/corvidel-" + std::to_string(::geteuid());
  }
  if (auto e = checkRuntimeFolder(folder)) return *e;
  return folder;
}

}  // namespace corvidel
