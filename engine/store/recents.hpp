// The folders and servers the page offers again: recent folders of this
// computer, recent folders of each saved server, and the saved servers last
// connected. Only paths, saved-server ids and times are kept, never a host,
// a user name or a password, so that a quick connection that was not saved
// leaves nothing behind. The page's own storage does not outlast a start
// (the desktop shell keeps none, and every engine start is a new origin), so
// the engine keeps them in settings.json.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

// The settings key of the recents.
inline constexpr std::string_view recentsKey = "recents";

// How many of each are kept, the most recent first.
constexpr std::size_t recentLocalLimit = 20;
constexpr std::size_t recentRemoteLimit = 20;   // folders per saved server
constexpr std::size_t recentServerLimit = 10;
constexpr std::size_t recentSiteLimit = 100;    // saved servers with folders
constexpr std::size_t recentPathLimit = 4096;   // bytes, as a path of this computer
constexpr std::size_t recentSiteIdLimit = 128;  // bytes; ids are far shorter

struct recentFolder {
  std::string path;
  std::int64_t time = 0;  // milliseconds since 1970, UTC

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &recentFolder::path), jf::always("time", &recentFolder::time));
  }
};

struct recentServer {
  std::string siteId;
  std::int64_t time = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("siteId", &recentServer::siteId), jf::always("time", &recentServer::time));
  }
};

// One saved server's recent folders.
struct recentSiteFolders {
  std::string siteId;
  std::vector<recentFolder> folders;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("siteId", &recentSiteFolders::siteId),
                     jf::always("folders", &recentSiteFolders::folders));
  }
};

struct recentRecords {
  std::vector<recentFolder> local;
  std::vector<recentSiteFolders> remote;  // the server used last first
  std::vector<recentServer> servers;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("local", &recentRecords::local), jf::always("remote", &recentRecords::remote),
                     jf::always("servers", &recentRecords::servers));
  }
};

// The stored recents; none when nothing is stored. Entries that break the
// rules below (a hand edit) are left out, and the limits hold. A settings
// file that cannot be read is SETTINGS_STORE; a damaged one is set aside by
// the settings store and reads as none.
result<recentRecords> readRecents(const std::string& dataFolder);

// The rule for a saved server's id below.
bool recentSiteIdValid(std::string_view id);

// Puts a folder first on its list: `side` "local", or "remote" with the
// saved server's id. A path must be absolute, without NUL, at most
// recentPathLimit bytes; an id non-empty, printable ASCII, at most
// recentSiteIdLimit bytes. Anything else is RECENT_INVALID and nothing is
// written. Answers the recents now stored.
result<recentRecords> addRecentFolder(const std::string& dataFolder, std::string_view side,
                                      std::string_view siteId, std::string_view path, std::int64_t time);

// Puts a saved server first on the list of recent servers.
result<recentRecords> addRecentServer(const std::string& dataFolder, std::string_view siteId, std::int64_t time);

// Forgets the servers, and their folders, that are not in `saved`.
result<recentRecords> keepRecentSites(const std::string& dataFolder, const std::set<std::string>& saved);

// Forgets every recent folder and server.
result<recentRecords> clearRecents(const std::string& dataFolder);

}  // namespace corvidel
