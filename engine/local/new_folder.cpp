#include "local/new_folder.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "core/names.hpp"
#include "system/disk_place.hpp"
#include "system/rooted.hpp"

namespace corvidel {

namespace {

constexpr mode_t newFolderMode = 0777;  // the umask narrows it

problem createProblem(std::string code, std::string title, std::string next) {
  return issue("Create folder", std::move(code), std::move(title), std::move(next));
}

}  // namespace

problem invalidFolderName() {
  return createProblem("INVALID_FOLDER_NAME", "Choose a valid folder name",
                       "Enter a visible folder name without slashes, control characters or "
                       "spaces at either end.");
}

problem folderNameInUse() {
  return createProblem("DESTINATION_EXISTS", "This name is already in use",
                       "Choose a different name for the new folder.");
}

std::optional<problem> mkdirLocal(const std::string& parent, const std::string& name) {
  // validFolderName holds no "/", so the name is relative, has no ".."
  // element and is its own last element.
  if (auto p = nameLengthProblem("Create folder", name)) return p;
  if (!validFolderName(name)) return invalidFolderName();
  // A NUL byte would cut the path short and name another folder.
  if (parent.empty() || parent.front() != '/' || parent.find('\0') != std::string::npos)
    return createProblem("INVALID_PATH", "Open the parent folder first",
                         "Open the local folder where you want to create the new folder.");
  auto folder = rooted::open(parent);
  if (!folder) return explain("Create folder", folder.failure());
  if (auto e = folder->mkdir(name, newFolderMode)) {
    if (e->is(EEXIST)) return folderNameInUse();
    return explain("Create folder", placedError(*e, parent));
  }
  return std::nullopt;
}

}  // namespace corvidel
