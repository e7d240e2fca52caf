// The saved-server book, sites.json of the data folder: the user's saved
// servers, the folder bookmarks of this computer and the server to reconnect
// at start. A server that remembers its password keeps it in the keyring
// under an account derived from the data folder, the server's id and its
// account identity; the password never enters the file.
//
// Every change of the book is one read-change-write under its lock
// (holdSites), which keeps out every other writer of this process and of any
// other engine that meets it on the folder; readers take no lock, since the
// file is only ever replaced whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/book_rules.hpp"
#include "servers/registry.hpp"
#include "system/file_lock.hpp"
#include "system/keychain.hpp"
#include "system/store_file.hpp"

namespace corvidel {

constexpr std::string_view sitesFileName = "sites.json";
// A book of 5,000 servers with bookmarks stays far below this; a stray huge
// file is refused rather than read into memory.
constexpr std::size_t sitesFileLimit = 4 * 1024 * 1024;
constexpr std::size_t maxSites = 5000;
// Its temporary files: ".sites-<hex>.json".
inline constexpr storeTemporary sitesTemporary{"sites", ".json"};
// The lock file every process holds across a change of sites.json.
inline constexpr std::string_view sitesLockName = "sites.lock";
constexpr std::size_t maxSiteNameBytes = 120;

// The book; a missing file is an empty book. A file that is not a book this
// engine wrote (not JSON, not a book, over the limit, a link, a special
// file) is an error holding EBADMSG or the reader's own; any other read
// error is the system's.
fallible<sitebook> readSites(const std::string& dataFolder);
// Holds the book from the read of a change to its write; a cycle never
// takes it twice.
fallible<storeLock> holdSites(const std::string& dataFolder);
// Replaces sites.json atomically. A book whose text would exceed what
// readSites accepts is refused (EFBIG) and the stored file stays as it was.
[[nodiscard]] std::optional<error> writeSites(const std::string& dataFolder, const std::vector<site>& sites,
                                const std::string& last,
                                const std::vector<bookmark>& localBookmarks);

// The keyring account of a saved server: SHA-256 over the data folder, the
// server's id and its profile's signature, each separated by one NUL byte.
std::string secretKey(const std::string& dataFolder, const site& s);

// Problems the book shares with connect.
problem siteStoreProblem(std::string stage = "Saved servers");
// The SITE_STORE problem of a failed readSites: the damaged file, or the
// settings folder that could not be reached.
problem siteReadProblem(const error& e);
problem siteNotFoundProblem();
problem siteGroupProblem();
problem credentialStoreProblem();

// A saved server and the book after the save; the notice when an old
// keyring item could not be removed.
struct savedSite {
  sitebook book;
  site saved;
  std::optional<problem> notice;
};
// Adds a server (no id) or replaces the one with its id. A server that
// remembers its password stores the typed one, or the one `tab` (the page's
// visible tab, when it has a connection) signed in with for the same account.
result<savedSite> saveSite(const std::string& dataFolder, const secretVault& vault, site next,
                           std::string_view password, const std::shared_ptr<remoteConn>& tab);
result<sitebook> setFavorite(const std::string& dataFolder, const std::string& siteId, bool favorite);
// Removes a server and its remembered password; open connections stay.
struct removedSite {
  sitebook book;
  std::optional<problem> notice;
};
result<removedSite> removeSite(const std::string& dataFolder, const secretVault& vault,
                               const std::string& siteId);

// What connect needs of the book: a server by id (none when the book has
// no such server), `last` of the book, and a remembered password.
result<std::optional<site>> findSavedSite(const std::string& dataFolder, const std::string& siteId);
enum class lastWrite { unchanged, written, readFailed, writeFailed };
// How setting `last` went, and the error of a failed read or write.
struct lastWritten {
  lastWrite state = lastWrite::unchanged;
  std::optional<error> cause;
};
// Sets `last` of the book when it differs from the value.
lastWritten setLastServer(const std::string& dataFolder, const std::string& last);
fallible<std::string> rememberedPassword(const std::string& dataFolder, const secretVault& vault,
                                         const site& s);

}  // namespace corvidel
