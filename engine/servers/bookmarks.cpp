/*
 * Looks up, adds, relabels or removes one folder bookmark in the stored book. changeBookmarks
 * takes the store lock when there is something to change, reads the whole book, picks one list in
 * it, alters that list in place and writes the book back if it differs. A refusal along the way
 * returns before the write, so the stored book stays as it was.
 */
#include "servers/bookmarks.hpp"

#include <algorithm>

#include "core/names.hpp"
#include "servers/book_rules.hpp"
#include "servers/sites.hpp"

namespace corvidel {

namespace {

constexpr std::string_view bookmarkStage = "Bookmarks";

problem badSide() {
  return issue(std::string(bookmarkStage), "BOOKMARK_SIDE", "Choose this computer or a saved server",
               "Bookmark a folder from one of the two panels.");
}

problem badPath() {
  return issue(std::string(bookmarkStage), "BOOKMARK_PATH", "This folder cannot be bookmarked",
               "Open the folder in the panel and bookmark it there. Bookmarks need a full path without "
               "control characters.");
}

problem badName() {
  return issue(std::string(bookmarkStage), "BOOKMARK_NAME", "Choose a shorter bookmark name",
               "Use a name of at most 120 bytes without control characters.");
}

problem fullList() {
  return issue(std::string(bookmarkStage), "BOOKMARK_LIMIT", "You already have 100 bookmarks here",
               "Remove a bookmark before adding another.");
}

// The list the side names inside the book, or why there is none.
result<std::vector<bookmark>*> bookmarkList(sitebook& book, std::string_view side, const std::string& siteId) {
  // The answer points into the caller's book, so it holds only while that book is neither moved
  // nor its sites rearranged.
  if (side == "local") return &book.localBookmarks;
  if (side != "remote") return badSide();
  auto it = std::find_if(book.sites.begin(), book.sites.end(), [&](const site& s) { return s.id == siteId; });
  if (siteId.empty() || it == book.sites.end()) return siteNotFoundProblem();
  return &it->bookmarks;
}

// Applies the change; false when it leaves the list as it was.
result<bool> apply(std::vector<bookmark>& list, bookmarkChange change, const std::string& path,
                   std::string_view name, bool server) {
  // Paths are compared byte for byte, without folding case or following links.
  auto at = std::find_if(list.begin(), list.end(), [&](const bookmark& b) { return b.path == path; });
  if (change == bookmarkChange::remove) {
    if (at == list.end()) return false;
    list.erase(at);
    return true;
  }
  // An empty name gives the folder's last element, so adding "/srv/www" again without a name sets
  // its label back to "www".
  auto label = bookmarkName(name, path, server);
  if (!label) return badName();
  if (at == list.end()) {
    // The limit counts for new folders alone; a full list can still be relabelled.
    if (list.size() >= maxBookmarks) return fullList();
    list.push_back({path, *label});
    return true;
  }
  if (at->name == *label) return false;
  at->name = *label;
  return true;
}

}  // namespace

result<bookmarkAnswer> changeBookmarks(const std::string& dataFolder, bookmarkChange change, std::string_view side,
                                       const std::string& siteId, const std::string& path, std::string_view name) {
  // Only a change holds the book: a plain look at the list never waits
  // for a save (which may wait on the keyring).
  std::optional<storeLock> held;
  // The lock is taken before the read and kept past the write, so that another holder's change
  // cannot fall between them and be lost.
  if (change != bookmarkChange::none) {
    auto taken = holdSites(dataFolder);
    if (!taken) return siteStoreProblem();
    held.emplace(std::move(*taken));
  }
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  auto list = bookmarkList(*book, side, siteId);
  if (!list) return list.takeFailure();
  if (change != bookmarkChange::none) {
    const bool server = side == "remote";
    // Checked for removals as well, before the list is touched.
    if (!(server ? validRemoteFolder(path) : validLocalFolder(path))) return badPath();
    auto changed = apply(**list, change, path, name, server);
    if (!changed) return changed.takeFailure();
    if (*changed) {
      if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks))
        return withStoreCause(siteStoreProblem(), *e);
    }
  }
  // Copied before the book is moved into the answer, because the list pointer refers into that
  // book.
  std::vector<bookmark> answered = **list;
  return bookmarkAnswer{std::move(*book), std::move(answered)};
}

}  // namespace corvidel
