#include "store/pins.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "system/rooted.hpp"

namespace corvidel {

bool pinDigest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool pinName(std::string_view name, std::string_view prefix) {
  return name.substr(0, prefix.size()) == prefix && pinDigest(name.substr(prefix.size()));
}

fallible<std::vector<std::string>> dataFolderNames(const std::string& dataFolder) {
  auto root = rooted::open(dataFolder);
  if (!root) {
    if (root.failure().is(ENOENT)) return std::vector<std::string>{};
    return root.failure();
  }
  return root->names();
}

void sortPins(std::vector<pinnedHost>& pins) {
  std::stable_sort(pins.begin(), pins.end(), [](const pinnedHost& x, const pinnedHost& y) {
    if (x.endpoint.empty() != y.endpoint.empty()) return !x.endpoint.empty();
    if (x.endpoint == y.endpoint) return x.id < y.id;
    return x.endpoint < y.endpoint;
  });
}

std::optional<error> removePin(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return error::system(errno, "remove " + path);
  return std::nullopt;
}

}  // namespace corvidel
