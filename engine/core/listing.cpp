#include "core/listing.hpp"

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
  // Entries are large records and a listing may hold 100,000 of them: sort
  // small keys, then move every entry into its place once, cycle by cycle.
  struct key {
    bool folder;
    std::string_view name;
    std::size_t index;
  };
  std::vector<key> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    keys.push_back({entries[i].kind == "folder", entries[i].name, i});
  std::sort(keys.begin(), keys.end(), [](const key& a, const key& b) {
    if (a.folder != b.folder) return a.folder;
    return a.name < b.name;  // std::string_view compares bytes as unsigned values
  });
  std::vector<bool> placed(entries.size(), false);
  for (std::size_t start = 0; start < entries.size(); ++start) {
    if (placed[start] || keys[start].index == start) continue;
    // Position p receives the entry that was at keys[p].index.
    entry held = std::move(entries[start]);
    std::size_t p = start;
    for (;;) {
      placed[p] = true;
      std::size_t from = keys[p].index;
      if (from == start) break;
      entries[p] = std::move(entries[from]);
      p = from;
    }
    entries[p] = std::move(held);
  }
}

}  // namespace corvidel
