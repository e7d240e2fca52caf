/*
 * Turns the saved servers into one JSON text, and turns such a text back into import rows. On
 * export each saved site is copied into a backup record, which is encoded together with the local
 * bookmarks and the sync profiles. On import the parsed document must pass a format and version
 * gate before it is decoded; each server then goes through siteImport::add, like a row from
 * another program. The fields are copied by hand in both directions, so a new one is lost unless
 * backupOf, rowOf and the record all carry it.
 */
#include "servers/server_backup.hpp"

#include <cstdio>

#include "core/profile.hpp"
#include "servers/book_rules.hpp"
#include "servers/sites.hpp"

namespace corvidel {

namespace {

constexpr std::string_view backupStage = "Import servers";
constexpr std::string_view backupNote =
    "Sign-in secrets, SSH key contents and trusted server keys are never included. Sign in again after "
    "importing.";
constexpr std::string_view keyNote =
    "Path only: the key file itself is not in this backup. It must exist at this path on the computer you "
    "import on.";

backupServer backupOf(const site& s) {
  backupServer b;
  b.name = s.name;
  b.group = s.group;
  b.protocol = protocolOf(s.profile);
  b.host = s.profile.host;
  b.port = s.profile.port;
  b.user = s.profile.user;
  b.tls = s.profile.tls;
  b.useSSHConfig = s.profile.useSSHConfig;
  // Without a key path the optional stays empty, which is what rowOf tests before it takes a path.
  if (!s.profile.key.empty()) b.sshKeyFile = backupKey{s.profile.key, false, std::string(keyNote)};
  b.startPath = s.startPath;
  b.favorite = s.favorite;
  b.bookmarks = s.bookmarks;
  return b;
}

// The reverse of backupOf. The key path goes to row.keyFile and not to the profile, because
// siteImport::add clears the profile's key and puts keyFile through its own checks.
importedSite rowOf(const backupServer& b) {
  importedSite row;
  row.name = b.name;
  row.profile.protocol = b.protocol;
  row.profile.host = b.host;
  row.profile.port = b.port;
  row.profile.user = b.user;
  row.profile.tls = b.tls;
  row.profile.useSSHConfig = b.useSSHConfig;
  row.group = b.group;
  row.path = b.startPath;
  row.favorite = b.favorite;
  row.bookmarks = b.bookmarks;
  if (b.sshKeyFile) row.keyFile = b.sshKeyFile->path;
  row.backup = true;
  return row;
}

problem backupInvalid() {
  return issue(std::string(backupStage), "BACKUP_INVALID", "This backup could not be read",
               "Choose a file made with Export servers\u2026 in Corvidel.");
}

problem backupNewer() {
  return issue(std::string(backupStage), "BACKUP_VERSION", "This backup was made by a newer Corvidel",
               "Update Corvidel, then import the backup again.");
}

}  // namespace

std::string localTimestamp(std::time_t t) {
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out = text;
  long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  const char sign = offset < 0 ? '-' : '+';
  // The sign is taken first and the offset then made positive, since division and remainder of a
  // negative number would both come out negative. An offset of -12600 gives '-', 3 hours and 1800
  // / 60 = 30 minutes, so "-03:30".
  if (offset < 0) offset = -offset;
  // Zones lie within a day of UTC: hours and minutes take two digits each.
  const int hours = static_cast<int>(offset / 3600 % 100);
  const int minutes = static_cast<int>(offset % 3600 / 60);
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", sign, hours, minutes);
  return out + zone;
}

result<exportedBackup> exportSites(const std::string& dataFolder, const syncProfilesOf& syncProfiles,
                                   std::time_t now) {
  auto book = readSites(dataFolder);
  if (!book) return siteReadProblem(book.failure());
  serverBackup backup;
  backup.format = std::string(backupFormat);
  backup.version = backupVersion;
  backup.exportedAt = localTimestamp(now);
  backup.note = std::string(backupNote);
  backup.localBookmarks = book->localBookmarks;
  for (const site& s : book->sites) backup.servers.push_back(backupOf(s));
  // The function may be empty, and calling an empty std::function throws.
  if (syncProfiles) backup.syncProfiles = syncProfiles(*book);

  exportedBackup out;
  try {
    // With `replace`, bytes that are not UTF-8 become replacement characters instead of an
    // exception, so one damaged name does not stop the whole export.
    out.text = json_fields::encodeRecord(backup).dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception&) {
    return siteStoreProblem();
  }
  // Added before the size test, because the line break counts towards what an import has to read.
  out.text += '\n';
  // Still the user's backup; but this version would refuse to import it whole.
  if (out.text.size() > backupReadLimit)
    out.notice = warningIssue("Export servers", "BACKUP_TOO_LARGE", "This backup is too large to import again",
                              "Corvidel imports backups of at most 3 MB. Remove bookmarks or servers you no "
                              "longer need, then export again.");
  return out;
}

// `into` stays untouched until the whole document has been decoded, so a refused backup leaves no
// partial rows. A single server that add refuses is listed as skipped and does not fail the
// import.
result<std::vector<bookmark>> importBackup(std::string_view text, siteImport& into,
                                           const syncProfileCleaner& cleanSyncProfiles) {
  auto doc = parseJSON(text);
  if (!doc || !doc->is_object()) return backupInvalid();
  // The format and version first: a newer backup may have a shape this
  // version cannot decode, and then it should say so.
  const auto format = doc->find("format");
  if (format == doc->end() || !format->is_string() || format->get_ref<const std::string&>() != backupFormat)
    return backupInvalid();
  const auto version = doc->find("version");
  if (version == doc->end() || !version->is_number_integer()) return backupInvalid();
  // The number is compared in the type it is held in. Read as signed, 9223372036854775808 would
  // turn negative and no longer count as newer. Negative versions take the second branch and pass
  // this test.
  if (version->is_number_unsigned() ? version->get<std::uint64_t>() > static_cast<std::uint64_t>(backupVersion)
                                    : version->get<std::int64_t>() > backupVersion)
    return backupNewer();
  serverBackup backup;
  if (json_fields::decodeRecord(*doc, backup, {.ignoreUnknown = true})) return backupInvalid();
  // Zero and negative versions come through the test above, so they are refused here as invalid
  // rather than as newer.
  if (backup.version < 1) return backupInvalid();

  for (const backupServer& b : backup.servers) into.add(rowOf(b));
  if (cleanSyncProfiles) into.syncProfiles = cleanSyncProfiles(backup.syncProfiles);
  return cleanBookmarks(backup.localBookmarks, false);
}

problem backupTooLarge() {
  return issue(std::string(backupStage), "BACKUP_TOO_LARGE", "This backup is too large to import",
               "Choose a Corvidel server backup of at most 3 MB.");
}

}  // namespace corvidel
