#include "listing.hpp"

#include <algorithm>

namespace corvidel {

bool entryBefore(const entry& a, const entry& b) {
  const bool aFolder = a.kind == "folder", bFolder = b.kind == "folder";
  if (aFolder != bFolder) return aFolder;
  // std::string compares through char_traits<char>, which orders bytes as
  // unsigned values, the same as memcmp.
  return a.name < b.name;
}

void sortEntries(std::vector<entry>& entries) {
  std::sort(entries.begin(), entries.end(), entryBefore);
}

}  // namespace corvidel
