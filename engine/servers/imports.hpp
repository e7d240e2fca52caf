// Importing servers into the book: the preview of a file (another program's
// site list or the own backup), which stores nothing, and the apply of the
// rows the user kept, which adds them, merges backup rows into the servers
// they match and never adds a server twice.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/server_backup.hpp"

namespace corvidel {

// Text of one import of another program's site list.
constexpr std::size_t siteListReadLimit = 2 * 1024 * 1024;

struct importPreview {
  std::vector<importedSite> imported;
  std::vector<skippedSite> skipped;
  std::vector<bookmark> localBookmarks;           // a backup's, cleaned
  std::vector<backupSyncProfile> syncProfiles;    // a backup's, cleaned
};

// The preview of `content` in `format` ("filezilla", "winscp", "cyberduck",
// "corvidel" for the backup, or "auto" / "" to detect it). Rows whose server
// is saved already are skipped as such and leave room for the next ones, so
// a list of more than 500 servers comes in over several imports; a backup
// row that would still merge something into its saved server stays a row.
result<importPreview> previewImport(const std::string& dataFolder, std::string_view format,
                                    std::string_view content, const syncProfileCleaner& cleanSyncProfiles);

// What an apply leaves: the book as written, the rows that became new saved
// servers, and the rows that did not (already saved, merged, list full).
struct importApplied {
  sitebook book;
  std::vector<importedSite> imported;
  std::vector<skippedSite> skipped;
};

// Adds the rows the user kept (at most 500, IMPORT_LIMIT otherwise) to the
// book, validating them again; a row whose server is saved is skipped, or,
// for a backup row, merged into it. A backup's local bookmarks are added
// where missing. The book is written once, and only when something changed.
result<importApplied> applyImport(const std::string& dataFolder, std::vector<importedSite> rows,
                                  const std::vector<bookmark>& localBookmarks);

// What a merge of a backup row brings to the saved server: its missing
// bookmarks (up to 100), and its group and start folder where the server
// has none. False when nothing changed.
bool mergeImported(site& saved, const importedSite& row);

// A start folder another program gave, made usable: absolute, clean text,
// cleaned of dot segments and double slashes; nothing for the root or a
// path that is still no valid server folder.
std::optional<std::string> importStartPath(std::string_view text);

}  // namespace corvidel
