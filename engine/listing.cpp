#include "listing.hpp"

#include <algorithm>

namespace corvidel {

void sortEntries(std::vector<entry>& entries) {
  // std::string compares through char_traits<char>::compare, which is
  // memcmp: bytes as unsigned values, so "B" < "a" < "é".
  std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    bool fa = a.kind == "folder", fb = b.kind == "folder";
    if (fa != fb) return fa;
    return a.name < b.name;
  });
}

}  // namespace corvidel
