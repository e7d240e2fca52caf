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
    index[signature(c.fault ? stored : c.value)] = i;
  }
  return index;
}

// The preview's view of the book: a row is left out when its server is saved
// and applying it would change nothing there.
savedLookup alreadySaved(const sitebook& book) {
  return [&book, index = savedIndex(book)](const importedSite& row) -> std::optional<std::string> {
    auto it = index.find(signature(row.profile));
    if (it == index.end()) return std::nullopt;
    const site& saved = book.sites[it->second];
    site merged = saved;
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
  if (!book) return siteStoreProblem();
  siteImport rows(alreadySaved(*book));
  auto local = importBackup(text, rows, cleanSyncProfiles);
  if (!local) return local.takeFailure();
  importPreview out = previewOf(rows);
  out.localBookmarks = std::move(*local);
  return out;
}

}  // namespace

result<importPreview> previewImport(const std::string& dataFolder, std::string_view format,
                                    std::string_view content, const syncProfileCleaner& cleanSyncProfiles) {
  if (format == "corvidel") return backupPreview(dataFolder, content, cleanSyncProfiles);
  if (content.size() > siteListReadLimit) return importTooLarge();
  content = withoutBOM(content);
  importFormat kind = importFormat::none;
  if (format.empty() || format == "auto") kind = detectImportFormat(content);
  else if (format == "filezilla") kind = importFormat::fileZilla;
  else if (format == "winscp") kind = importFormat::winSCP;
  else if (format == "cyberduck") kind = importFormat::cyberduck;
  if (kind == importFormat::backup) return backupPreview(dataFolder, content, cleanSyncProfiles);
  if (kind == importFormat::none) return importFormatProblem();

  auto book = readSites(dataFolder);
  if (!book) return siteStoreProblem();
  siteImport rows(alreadySaved(*book));
  const bool readable = kind == importFormat::fileZilla ? importFileZilla(content, rows)
                        : kind == importFormat::winSCP  ? importWinSCP(content, rows)
                                                        : importCyberduck(content, rows);
  if (!readable) return importInvalid();
  return previewOf(rows);
}

bool mergeImported(site& saved, const importedSite& row) {
  bool changed = false;
  for (const bookmark& b : row.bookmarks) {
    if (saved.bookmarks.size() >= maxBookmarks) break;
    const bool known = std::any_of(saved.bookmarks.begin(), saved.bookmarks.end(),
                                   [&](const bookmark& mine) { return mine.path == b.path; });
    if (known) continue;
    saved.bookmarks.push_back(b);
    changed = true;
  }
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
  if (path == "/" || !validRemoteFolder(path)) return std::nullopt;
  return path;
}

}  // namespace corvidel
