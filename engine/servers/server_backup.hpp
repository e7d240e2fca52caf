// The server backup: every saved server with its group, start folder,
// favourite mark and bookmarks, this computer's bookmarks and the sync
// profiles of those servers, in one JSON file the user keeps or carries to
// another computer. It never holds a password, key contents or a pin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/site_import.hpp"

namespace corvidel {

// The largest backup that is read; the page checks the file's size too.
constexpr std::size_t backupReadLimit = 3 * 1024 * 1024;
constexpr std::string_view backupFormat = "corvidel-servers";
constexpr std::int64_t backupVersion = 1;

// A key path that travels without the key.
struct backupKey {
  std::string path;              // the key file's path on the exporting computer
  bool contentIncluded = false;  // always false
  std::string note;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &backupKey::path),
                     jf::always("contentIncluded", &backupKey::contentIncluded),
                     jf::always("note", &backupKey::note));
  }
};

// One saved server in the backup; no id, remember or restore.
struct backupServer {
  std::string name;
  std::string group;     // left out when empty
  std::string protocol;  // "sftp", "ftp" or "ftps"
  std::string host;
  std::int64_t port = 0;
  std::string user;
  std::string tls;            // left out when empty
  bool useSSHConfig = false;  // left out when false
  std::optional<backupKey> sshKeyFile;  // only for a server with a key path
  std::string startPath;      // left out when empty
  bool favorite = false;      // left out when false
  std::vector<bookmark> bookmarks;  // left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &backupServer::name), jf::field("group", &backupServer::group),
                     jf::always("protocol", &backupServer::protocol), jf::always("host", &backupServer::host),
                     jf::always("port", &backupServer::port), jf::always("user", &backupServer::user),
                     jf::field("tls", &backupServer::tls), jf::field("useSSHConfig", &backupServer::useSSHConfig),
                     jf::field("sshKeyFile", &backupServer::sshKeyFile),
                     jf::field("startPath", &backupServer::startPath),
                     jf::field("favorite", &backupServer::favorite),
                     jf::field("bookmarks", &backupServer::bookmarks));
  }
};

// The backup file.
struct serverBackup {
  std::string format;        // always "corvidel-servers"
  std::int64_t version = 0;  // always 1; an absent version reads as 0
  std::string exportedAt;    // local time, RFC 3339 with the zone offset; left out when empty
  std::string note;          // left out when empty
  std::vector<backupServer> servers;           // written as [] when empty
  std::vector<bookmark> localBookmarks;        // left out when empty
  std::vector<backupSyncProfile> syncProfiles;  // left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("format", &serverBackup::format), jf::always("version", &serverBackup::version),
                     jf::field("exportedAt", &serverBackup::exportedAt), jf::field("note", &serverBackup::note),
                     jf::always("servers", &serverBackup::servers),
                     jf::field("localBookmarks", &serverBackup::localBookmarks),
                     jf::field("syncProfiles", &serverBackup::syncProfiles));
  }
};

// The sync profiles of the book's servers, as they travel in a backup.
using syncProfilesOf = std::function<std::vector<backupSyncProfile>(const sitebook&)>;
// A backup's sync profiles, kept as far as they can be used.
using syncProfileCleaner = std::function<std::vector<backupSyncProfile>(const std::vector<backupSyncProfile>&)>;

// The text of a backup of the whole book.
struct exportedBackup {
  std::string text;
  std::optional<problem> notice;  // the backup is larger than an import reads
};
result<exportedBackup> exportSites(const std::string& dataFolder, const syncProfilesOf& syncProfiles,
                                   std::time_t now);

// A time in the local zone as RFC 3339 with seconds and the offset ("Z" for UTC).
std::string localTimestamp(std::time_t t);

// Reads a backup's text into the accumulator: every server as a row marked
// `backup`, the sync profiles cleaned into it; answers this computer's
// bookmarks, cleaned. BACKUP_INVALID or BACKUP_VERSION when it is no backup
// this version reads.
result<std::vector<bookmark>> importBackup(std::string_view text, siteImport& into,
                                           const syncProfileCleaner& cleanSyncProfiles);

problem backupTooLarge();

}  // namespace corvidel
