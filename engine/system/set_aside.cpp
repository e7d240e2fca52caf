/*
 * Renames a file to a timestamped name in the same folder, using one descriptor for both ends and
 * leaving it to the exclusive rename to detect a taken name.
 */
#include "system/set_aside.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/unique_fd.hpp"
#include "system/exclusive_rename.hpp"

namespace corvidel {

fallible<std::string> setAsideFile(const std::string& folder, std::string_view fileName, std::string_view prefix,
                                   std::time_t now, int tries) {
  uniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return error::system(errno, "open " + folder);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  const std::string base = std::string(prefix) + stamp;
  // Try 0 adds no suffix, so tries = 99 allows up to 100 names; only EEXIST leads to another try.
  for (int n = 0; n <= tries; ++n) {
    std::string name = base + (n ? "-" + std::to_string(n) : "") + ".json";
    auto e = renameExclusiveAt(dir.get(), std::string(fileName), dir.get(), name);
    if (!e) {
      ::fsync(dir.get());
      return name;
    }
    if (!e->is(EEXIST)) return *e;
  }
  return error::text("no free name to set " + std::string(fileName) + " aside");
}

}  // namespace corvidel
