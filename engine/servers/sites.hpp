// The saved-server book, sites.json of the data folder: the user's saved
// servers, the folder bookmarks of this computer and the server to reconnect
// at start. A server that remembers its password keeps it in the keyring
// under an account derived from the data folder, the server's id and its
// account identity; the password never enters the file.
//
// The book has no lock of its own: every action that writes it is a
// state-changing action, which the work gate admits one at a time, and the
// file is only ever replaced whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"

namespace corvidel {

struct app;

constexpr std::string_view sitesFileName = "sites.json";
// A book of 5,000 servers with bookmarks stays far below this; a stray huge
// file is refused rather than read into memory.
constexpr std::size_t sitesFileLimit = 4 * 1024 * 1024;
constexpr std::size_t maxSites = 5000;
constexpr std::size_t maxSiteNameBytes = 120;
// Group paths: at most three names, at most 100 bytes in all.
constexpr std::size_t maxGroupLevels = 3;
constexpr std::size_t maxGroupBytes = 100;

// The book; a missing file is an empty book. A file over the limit, or one
// that is not a book, is an error.
fallible<sitebook> readSites(const app& a);
// Replaces sites.json atomically. A book whose text would exceed what
// readSites accepts is refused (EFBIG) and the stored file stays as it was.
std::optional<error> writeSites(const app& a, const std::vector<site>& sites,
                                const std::string& last,
                                const std::vector<bookmark>& localBookmarks);

// The keyring account of a saved server: SHA-256 over the data folder, the
// server's id and its profile's signature, each separated by one NUL byte.
std::string secretKey(const app& a, const site& s);

// The group rule: pieces between "/" trimmed, empty ones dropped, no control
// characters, at most 3 names and 100 bytes. Nothing when refused.
std::optional<std::string> normalizeGroup(std::string_view text);

// The actions.
response listSites(app& a);                                                  // sites
response storeSite(app& a, const request& req);                              // save-site
response favoriteSite(app& a, const std::string& siteId, bool favorite);     // favorite-site
response forgetSite(app& a, const std::string& siteId);                      // delete-site

// Registers the actions and the saved-server hooks of connect.
void startSites(app& a);

}  // namespace corvidel
