/*
 * Turns the text of a site list or backup into rows for the user to choose from, then adds the
 * chosen rows to the book. Both halves recognise a server by the signature of its profile, looked
 * up in an index of the saved ones. The preview reads the book without holding it and writes
 * nothing, so the apply trusts none of its findings: it holds the book, reads it again, checks the
 * rows anew and writes at the end if something changed.
 */
#include "servers/imports.hpp"

#include <algorithm>
#include <map>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "servers/book_rules.hpp"
#include "servers/site_lists.hpp"
#include "servers/sites.hpp"

namespace corvidel {

namespace {

constexpr std::string_view byteOrderMark = "\xef\xbb\xbf";

std::string_view withoutBOM(std::string_view text) {
  if (startsWith(text, byteOrderMark)) text.remove_prefix(byteOrderMark.size());
  return text;
}

// The saved servers by connection identity; of servers sharing one, the last.
std::map<std::string, std::size_t> savedIndex(const sitebook& book) {
  std::map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < book.sites.size(); ++i) {
    const profile& stored = book.sites[i].profile;
    auto c = checked(stored);
    // A saved profile that fails the check is indexed as it stands, so its server can still be
    // matched.
    index[signature(c.fault ? stored : c.value)] = i;
  }
  return index;
}

// The preview's view of the book: a row is left out when its server is saved
// and applying it would change nothing there.
savedLookup alreadySaved(const sitebook& book) {
  // The lookup refers to the caller's book rather than copying it, so the book must outlive the
  // siteImport that holds the lookup.
  return [&book, index = savedIndex(book)](const importedSite& row) -> std::optional<std::string> {
    auto it = index.find(signature(row.profile));
    if (it == index.end()) return std::nullopt;
    const site& saved = book.sites[it->second];
    site merged = saved;
    // The merge is tried on a copy, which answers whether it would change something without
    // touching the book. No name is returned for a row that would, and so it stays in the preview.
    if (row.backup && mergeImported(merged, row)) return std::nullopt;
    return saved.name;
  };
}

importPreview previewOf(siteImport& rows) {
  rows.summarise();
  importPreview out;
  out.imported = std::move(rows.imported);
  out.skipped = std::move(rows.skipped);
  out.syncProfiles = std::move(rows.syncProfiles);
  return out;
}

result<importPreview> backupPreview(const std::string& dataFolder, std::string_view text,
                                    const syncProfileCleaner& cleanSyncProfiles) {
  if (text.size() > backupReadLimit) return backupTooLarge();
  text = withoutBOM(text);
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  siteImport rows(alreadySaved(*book));
  auto local = importBackup(text, rows, cleanSyncProfiles);
  if (!local) return local.takeFailure();
  importPreview out = previewOf(rows);
  out.localBookmarks = std::move(*local);
  return out;
}

// Appends the offered bookmarks whose folders the list lacks, up to the
// list's limit; a folder the list has keeps its own label. False when none
// was added.
bool addMissingBookmarks(std::vector<bookmark>& list, const std::vector<bookmark>& offered) {
  bool added = false;
  for (const bookmark& b : offered) {
    // With 98 bookmarks in the list and five new ones offered, the first two are added and the
    // rest dropped. A path offered twice is added once, since the list searched already contains
    // the first.
    if (list.size() >= maxBookmarks) break;
    const bool known =
        std::any_of(list.begin(), list.end(), [&](const bookmark& mine) { return mine.path == b.path; });
    if (known) continue;
    list.push_back(b);
    added = true;
  }
  return added;
}

problem importLimit() {
  return issue("Import servers", "IMPORT_LIMIT", "Choose at most 500 servers", "Import the servers in smaller groups.");
}


// A new saved server made from an imported row: without password, remember
// or restore; the key path only when the key file is here.
result<site> newSite(const importedSite& row) {
  // The server gets a fresh id; if none can be made, the whole apply stops before its write and
  // the stored book stays as it was.
  auto id = randomToken();
  if (!id) return siteStoreProblem();
  site s;
  s.id = *id;
  s.name = row.name;
  s.profile = row.profile;
  s.profile.key = importKeyFile(row.profile, row.keyFile).value_or("");
  s.group = row.group;
  s.favorite = row.favorite;
  s.bookmarks = row.bookmarks;
  s.startPath = importStartPath(row.path).value_or("");
  return s;
}

}  // namespace

result<importApplied> applyImport(const std::string& dataFolder, std::vector<importedSite> rows,
                                  const std::vector<bookmark>& localBookmarks) {
  if (rows.size() > maxImportRows) return importLimit();
  // Held before reading and until the function returns, so that another holder cannot change the
  // book between this read and the write.
  auto held = holdSites(dataFolder);
  if (!held) return withStoreCause(siteStoreProblem(), held.failure());
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  auto index = savedIndex(*book);
  bool changed = addMissingBookmarks(book->localBookmarks, cleanBookmarks(localBookmarks, false));

  siteImport checkedRows;
  // The rows come back from the page, so they pass the import checks again. No lookup is given
  // here; saved servers are matched in the loop below, where they can be merged.
  for (importedSite& row : rows) checkedRows.add(std::move(row));
  importApplied out;
  for (importedSite& row : checkedRows.imported) {
    const std::string identity = signature(row.profile);
    // Matching comes before the check for a full list, so a backup row can still be merged when no
    // new server fits.
    if (auto it = index.find(identity); it != index.end()) {
      site& saved = book->sites[it->second];
      const bool merged = row.backup && mergeImported(saved, row);
      changed = changed || merged;
      checkedRows.skip(row.name, merged ? "IMPORT_MERGED" : "IMPORT_ALREADY_SAVED", skipDetail{saved.name, "", 0});
      continue;
    }
    if (book->sites.size() >= maxSites) {
      checkedRows.skip(row.name, "IMPORT_LIST_FULL");
      continue;
    }
    auto made = newSite(row);
    if (!made) return made.takeFailure();
    // The index takes the position the new server is about to get. A later row with the same
    // identity then finds it and is merged or skipped instead of added again.
    index[identity] = book->sites.size();
    book->sites.push_back(std::move(*made));
    changed = true;
    out.imported.push_back(std::move(row));
  }
  if (changed) {
    if (auto e = writeSites(dataFolder, book->sites, book->last, book->localBookmarks))
      return withStoreCause(siteStoreProblem(), *e);
  }
  out.book = std::move(*book);
  out.skipped = std::move(checkedRows.skipped);
  return out;
}

result<importPreview> previewImport(const std::string& dataFolder, std::string_view format,
                                    std::string_view content, const syncProfileCleaner& cleanSyncProfiles) {
  if (format == "corvidel") return backupPreview(dataFolder, content, cleanSyncProfiles);
  // Applies to every format but an explicit "corvidel", so a backup found by detection must also
  // fit the 2 MiB limit for site lists.
  if (content.size() > siteListReadLimit) return importTooLarge();
  content = withoutBOM(content);
  importFormat kind = importFormat::none;
  if (format.empty() || format == "auto") kind = detectImportFormat(content);
  else if (format == "filezilla") kind = importFormat::fileZilla;
  else if (format == "winscp") kind = importFormat::winSCP;
  else if (format == "cyberduck") kind = importFormat::cyberduck;
  if (kind == importFormat::backup) return backupPreview(dataFolder, content, cleanSyncProfiles);
  // Reached both when detection finds nothing and when the caller names an unknown format.
  if (kind == importFormat::none) return importFormatProblem();

  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  siteImport rows(alreadySaved(*book));
  const bool readable = kind == importFormat::fileZilla ? importFileZilla(content, rows)
                        : kind == importFormat::winSCP  ? importWinSCP(content, rows)
                                                        : importCyberduck(content, rows);
  if (!readable) return importInvalid();
  return previewOf(rows);
}

// Fills gaps only: a group or start folder the server already has is kept, even when the row gives
// a different one. Merging the same row twice therefore sets neither again.
bool mergeImported(site& saved, const importedSite& row) {
  bool changed = addMissingBookmarks(saved.bookmarks, row.bookmarks);
  if (saved.group.empty() && !row.group.empty()) {
    saved.group = row.group;
    changed = true;
  }
  if (saved.startPath.empty()) {
    if (auto start = importStartPath(row.path)) {
      saved.startPath = *start;
      changed = true;
    }
  }
  return changed;
}

std::optional<std::string> importStartPath(std::string_view text) {
  text = trimSpace(text);
  if (!startsWith(text, "/") || !cleanPathText(text)) return std::nullopt;
  std::string path = cleanPath(text);
  // The root is tested after cleaning, so "/." is dropped as well, while "/srv//www" is kept as
  // "/srv/www".
  if (path == "/" || !validRemoteFolder(path)) return std::nullopt;
  return path;
}

}  // namespace corvidel
