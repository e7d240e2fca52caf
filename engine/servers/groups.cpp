/*
 * Renames a group by rewriting the group text of the servers in it and below it. The book is held
 * from before the read until after the write, and the new texts are collected before the first one
 * is applied.
 */
#include "servers/groups.hpp"

#include <utility>
#include <vector>

#include "core/ascii.hpp"
#include "servers/book_rules.hpp"
#include "servers/sites.hpp"

namespace corvidel {

namespace {

problem groupNotFound() {
  return issue("Saved servers", "GROUP_NOT_FOUND", "This group is no longer in Saved servers",
               "Refresh the server list and choose the group again.");
}

}  // namespace

result<sitebook> renameGroup(const std::string& dataFolder, std::string_view path, std::string_view newName) {
  auto from = normalizeGroup(path);
  if (!from || from->empty()) return groupNotFound();
  auto to = normalizeGroup(newName);
  if (!to || to->empty()) return siteGroupProblem();
  auto held = holdSites(dataFolder);
  if (!held) return withStoreCause(siteStoreProblem(), held.failure());
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());

  // Every new group is worked out first: one refusal changes nothing.
  std::vector<std::pair<site*, std::string>> moves;
  for (site& s : book->sites) {
    // The slash test keeps siblings apart: for "web", the group "web/shop" is inside and "website"
    // is not.
    const bool inside = s.group == *from || (startsWith(s.group, *from) && s.group[from->size()] == '/');
    if (!inside) continue;
    auto moved = normalizeGroup(*to + s.group.substr(from->size()));
    if (!moved) return siteGroupProblem();
    moves.emplace_back(&s, std::move(*moved));
  }
  if (moves.empty()) return groupNotFound();
  // Checked only now, so that renaming a group to itself still reports one that no server is in.
  if (*from == *to) return std::move(*book);
  for (auto& [s, group] : moves) s->group = std::move(group);
  if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks))
    return withStoreCause(siteStoreProblem(), *e);
  return std::move(*book);
}

}  // namespace corvidel
