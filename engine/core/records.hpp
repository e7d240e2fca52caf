// Records that API requests carry, with their JSON field tables.
//
// The same structs serve the request, the answers that echo them and the
// files that store them (sites.json, queue.json, sync-profiles.json). Keys are
// written in table order; a field declared with `always` is written even when
// it holds its empty value, every other field is left out when empty.
//
// A member whose type has the same name as a record (`profile`) is declared
// with the qualified type name `corvidel::profile`, so that later uses of the
// type inside the same struct keep meaning the type.
#pragma once

#include <cstdint>
#include <map>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/json_fields.hpp"
#include "core/wipe.hpp"
#include "core/problem.hpp"  // problem: stage, code, title, next, flags and attachments

namespace corvidel {

// ---------------------------------------------------------------------------
// Saved servers
// ---------------------------------------------------------------------------

// One folder bookmark: of this computer, or of a saved server.
struct bookmark {
  std::string path;  // absolute, clean folder path
  std::string name;  // label, 1 to 120 bytes; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &bookmark::path),  //
                     jf::field("name", &bookmark::name));
  }
};

// Connection settings of one server.
struct profile {
  std::string protocol;       // "sftp", "ftp" or "ftps"; empty means "sftp"; left out when empty
  std::string host;           // host name or IP address (IPv6 may come in brackets)
  std::string user;
  std::int64_t port = 0;      // TCP port, 1 to 65535
  std::string key;            // absolute path of an SSH private key (SFTP only); empty for none
  std::string tls;            // FTPS only: "" (automatic), "explicit" or "implicit"; left out when empty
  bool useSSHConfig = false;  // SFTP only: use ~/.ssh/config; left out when false

  // The password of this connection, held in memory only. It has no JSON key:
  // it is never decoded from a profile and never written out (the page sends a
  // typed password in the request's own `password`).
  std::string password;  // never written out

  profile() = default;
  profile(const profile&) = default;
  profile(profile&&) = default;
  profile& operator=(const profile&) = default;
  profile& operator=(profile&&) = default;
  ~profile() { wipe(password); }  // no copy leaves the password in freed memory

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("protocol", &profile::protocol),
                     jf::always("host", &profile::host),
                     jf::always("user", &profile::user),
                     jf::always("port", &profile::port),
                     jf::always("key", &profile::key),
                     jf::field("tls", &profile::tls),
                     jf::field("useSSHConfig", &profile::useSSHConfig));
  }
};

// One saved server of sites.json; also the request's `site` (save-site) and
// the answer's `saved`. sites.json is read leniently (unknown keys ignored),
// the request strictly.
struct site {
  std::string id;     // 48 lower-case hex characters, set by the engine; empty for a new server
  std::string name;   // display name, trimmed, at most 120 bytes
  corvidel::profile profile;  // checked profile; its password is never written out
  bool remember = false;      // the password is kept in the Keychain
  bool restore = false;       // reconnect at start (always false for FTP/FTPS without remember)
  bool favorite = false;      // left out when false; ignored on save (the stored mark stays)
  std::string group;          // up to three group names joined by "/"; left out when empty
  std::string startPath;      // server folder opened at connect; left out when empty
  std::vector<bookmark> bookmarks;  // at most 100; left out when empty; ignored on save

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("id", &site::id),
                     jf::always("name", &site::name),
                     jf::always("profile", &site::profile),
                     jf::always("remember", &site::remember),
                     jf::always("restore", &site::restore),
                     jf::field("favorite", &site::favorite),
                     jf::field("group", &site::group),
                     jf::field("startPath", &site::startPath),
                     jf::field("bookmarks", &site::bookmarks));
  }
};

// The saved-server book: the whole of sites.json and the answers' `book`.
struct sitebook {
  std::vector<site> sites;               // in their stored order; written as [] when empty
  std::string last;                      // id of the server to reconnect at start, or ""
  std::vector<bookmark> localBookmarks;  // of this computer, at most 100; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("sites", &sitebook::sites),
                     jf::always("last", &sitebook::last),
                     jf::field("localBookmarks", &sitebook::localBookmarks));
  }
};

// One server proposed by an import (another program's site list or the own
// backup): rows of the preview answer's `imported` and of the apply request's
// `sites`.
struct importedSite {
  std::string name;           // trimmed, at most 120 bytes; the host when the source has none
  corvidel::profile profile;  // checked profile, never with a key path
  std::string folder;         // folder the source program kept the server in; may be empty
  std::string path;           // start folder as the source gives it; left out when empty
  std::string group;          // group it will be saved in; left out when empty
  bool favorite = false;      // only set by the backup; left out when false
  std::vector<bookmark> bookmarks;  // cleaned server bookmarks (backup only); left out when empty
  std::string keyFile;        // SSH key path (backup only, SFTP only); left out when empty
  bool keyMissing = false;    // keyFile is not an existing regular file here; left out when false
  bool backup = false;        // the row comes from the own backup; left out when false

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &importedSite::name),
                     jf::always("profile", &importedSite::profile),
                     jf::always("folder", &importedSite::folder),
                     jf::field("path", &importedSite::path),
                     jf::field("group", &importedSite::group),
                     jf::field("favorite", &importedSite::favorite),
                     jf::field("bookmarks", &importedSite::bookmarks),
                     jf::field("keyFile", &importedSite::keyFile),
                     jf::field("keyMissing", &importedSite::keyMissing),
                     jf::field("backup", &importedSite::backup));
  }
};

// The values a skip reason names; each is left out when empty.
struct skipDetail {
  std::string name;        // the other row or saved server the reason names
  std::string protocol;    // a protocol in upper case
  std::int64_t count = 0;  // a number of servers

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("name", &skipDetail::name),
                     jf::field("protocol", &skipDetail::protocol),
                     jf::field("count", &skipDetail::count));
  }
};

// One row an import did not take: `skipped` of the preview and apply answers.
struct skippedSite {
  std::string name;                  // the row's name, else its host; at most 120 bytes
  std::string code;                  // an IMPORT_... code
  std::optional<skipDetail> detail;  // left out when the reason names no value
  std::string reason;                // the English reason

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &skippedSite::name),
                     jf::always("code", &skippedSite::code),
                     jf::field("detail", &skippedSite::detail),
                     jf::always("reason", &skippedSite::reason));
  }
};

// ---------------------------------------------------------------------------
// Attachments of a problem
//
// problem.hpp keeps `certificate`, `conflict` and `changed` as free JSON for
// now. These are their exact shapes; with them, `problem` can hold
// std::optional<ftpsCertificate>, std::optional<editConflict> and
// std::optional<localChange> and refuse unknown keys inside them too.
// ---------------------------------------------------------------------------

// An FTPS server certificate shown to the user for review and pinning.
struct ftpsCertificate {
  std::string endpoint;     // host:port, or [host]:port when the host holds a colon
  std::string fingerprint;  // SHA-256 of the DER bytes, 32 upper-case hex pairs joined by ":"
  std::string subject;      // distinguished name, RFC 2253 text
  std::string issuer;       // distinguished name, RFC 2253 text
  std::string notBefore;    // RFC 3339 in UTC, whole seconds (2025-06-30T12:00:00Z)
  std::string notAfter;     // RFC 3339 in UTC, whole seconds
  std::string previous;     // the pinned fingerprint this one replaces; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("endpoint", &ftpsCertificate::endpoint),
                     jf::always("fingerprint", &ftpsCertificate::fingerprint),
                     jf::always("subject", &ftpsCertificate::subject),
                     jf::always("issuer", &ftpsCertificate::issuer),
                     jf::always("notBefore", &ftpsCertificate::notBefore),
                     jf::always("notAfter", &ftpsCertificate::notAfter),
                     jf::field("previous", &ftpsCertificate::previous));
  }
};

// What changed on the server under a remote edit session (EDIT_CONFLICT).
struct editConflict {
  std::int64_t openedModified = 0;   // Unix seconds; left out when 0
  std::int64_t currentModified = 0;  // Unix seconds; left out when 0
  std::int64_t openedSize = 0;       // bytes (unsigned on the wire)
  std::int64_t currentSize = 0;      // bytes (unsigned on the wire)
  bool missing = false;              // the server file is gone; left out when false
  bool weak = false;                 // only the size could be compared; left out when false

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("openedModified", &editConflict::openedModified),
                     jf::field("currentModified", &editConflict::currentModified),
                     jf::always("openedSize", &editConflict::openedSize),
                     jf::always("currentSize", &editConflict::currentSize),
                     jf::field("missing", &editConflict::missing),
                     jf::field("weak", &editConflict::weak));
  }
};

// What changed in a local text file since it was opened (LOCAL_CHANGED).
struct localChange {
  std::int64_t openedModified = 0;   // Unix microseconds, as the page sent it
  std::int64_t currentModified = 0;  // Unix microseconds; left out when 0
  std::int64_t openedSize = 0;       // bytes
  std::int64_t currentSize = 0;      // bytes
  bool missing = false;              // the file was deleted or renamed; left out when false

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("openedModified", &localChange::openedModified),
                     jf::field("currentModified", &localChange::currentModified),
                     jf::always("openedSize", &localChange::openedSize),
                     jf::always("currentSize", &localChange::currentSize),
                     jf::field("missing", &localChange::missing));
  }
};

// ---------------------------------------------------------------------------
// Transfers and the saved queue
// ---------------------------------------------------------------------------

// Progress of a long operation as the page reads it; kept in a queue job.
// The counts are unsigned on the wire; int64 holds every value a transfer can reach.
struct progressSnapshot {
  std::int64_t bytes = 0;              // bytes moved so far (a resumed part included)
  std::optional<std::int64_t> total;   // expected bytes; written only when known (0 when known to be 0)
  std::int64_t bytesPerSecond = 0;     // left out when 0
  std::int64_t resumed = 0;            // bytes already present when a download resumed; left out when 0
  bool verifying = false;              // checksums are being compared; left out when false
  std::string phase;                   // copy between servers: "download" or "upload"; left out when empty
  std::int64_t step = 0;               // step within the phases; left out when 0
  std::int64_t steps = 0;              // number of steps (2 for a copy between servers); left out when 0

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("bytes", &progressSnapshot::bytes),
                     jf::field("total", &progressSnapshot::total),
                     jf::field("bytesPerSecond", &progressSnapshot::bytesPerSecond),
                     jf::field("resumed", &progressSnapshot::resumed),
                     jf::field("verifying", &progressSnapshot::verifying),
                     jf::field("phase", &progressSnapshot::phase),
                     jf::field("step", &progressSnapshot::step),
                     jf::field("steps", &progressSnapshot::steps));
  }
};

// Outcome of the SHA-256 verification of a transfer; kept in a queue job.
struct verifyResult {
  std::int64_t checked = 0;             // files compared, plus files that changed while hashed
  std::int64_t matched = 0;             // files whose digests are equal
  std::vector<std::string> mismatched;  // differing, changed or missing names; written as [] when none
  std::int64_t skipped = 0;             // files that could not be checked
  std::string reason;                   // English reason of the first skip; left out when empty
  std::string reasonCode;               // VERIFY_TOO_LARGE, VERIFY_NO_FEAT, VERIFY_NO_HASH,
                                        // VERIFY_HASH_REFUSED, VERIFY_HASH_UNREADABLE or
                                        // VERIFY_HASH_FAILED; left out when empty
  std::map<std::string, std::string> detail;  // values named in the reason, text values under
                                              // "limit", "reply" or "name"; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("checked", &verifyResult::checked),
                     jf::always("matched", &verifyResult::matched),
                     jf::always("mismatched", &verifyResult::mismatched),
                     jf::always("skipped", &verifyResult::skipped),
                     jf::field("reason", &verifyResult::reason),
                     jf::field("reasonCode", &verifyResult::reasonCode),
                     jf::field("detail", &verifyResult::detail));
  }
};

// What the transfer filters left out of an operation.
struct excludedSummary {
  std::int64_t count = 0;          // every distinct item left out
  std::vector<std::string> items;  // relative paths, at most 200, folders end in "/"; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("count", &excludedSummary::count),
                     jf::field("items", &excludedSummary::items));
  }
};

// One job of the transfer queue: an entry of queue.json, of the request
// `jobs` (save-queue) and of the answer `jobs` (load-queue). queue.json is
// decoded strictly, like the request. The page's own run fields (transferId,
// overwrite, merge, resume, size, cancelRequested) are never part of it.
struct queuedJob {
  std::int64_t id = 0;         // job number, above 0, unique in the queue
  std::string siteId;          // saved server; "" for quick connect
  std::string connectionId;    // page tab ("" = first tab); left out when empty
  corvidel::profile profile;   // the server; its password is never written out
  std::string name;            // item name
  std::string source;          // local path for uploads, server path for downloads and relays
  std::string path;            // destination folder
  std::string direction;       // "upload", "download" or "relay"
  std::string kind;            // "", "file" or "folder"; left out when empty
  std::string status;          // "Waiting", "Transferring", "Complete", "Failed" or "Cancelled"
  std::string destination;     // where the item ended up; left out when empty
  std::optional<problem> error;               // last problem or warning; left out when absent
  std::optional<progressSnapshot> progress;   // last progress; left out when absent
  std::optional<verifyResult> verify;         // left out when absent
  std::string sourceConnectionId;             // relay only: tab of the source server; left out when empty
  std::string sourceSiteId;                   // relay only: saved source server; left out when empty
  std::optional<corvidel::profile> sourceProfile;  // relay only: the source server; left out when absent
  bool noFilters = false;                     // run without the stored filters; left out when false
  std::optional<excludedSummary> excluded;    // what the filters left out; left out when absent
  std::vector<std::string> jobExclude;        // the job's own skip patterns; left out when empty
  std::vector<std::string> jobInclude;        // the job's own pick patterns; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("id", &queuedJob::id),
                     jf::always("siteId", &queuedJob::siteId),
                     jf::field("connectionId", &queuedJob::connectionId),
                     jf::always("profile", &queuedJob::profile),
                     jf::always("name", &queuedJob::name),
                     jf::always("source", &queuedJob::source),
                     jf::always("path", &queuedJob::path),
                     jf::always("direction", &queuedJob::direction),
                     jf::field("kind", &queuedJob::kind),
                     jf::always("status", &queuedJob::status),
                     jf::field("destination", &queuedJob::destination),
                     jf::field("error", &queuedJob::error),
                     jf::field("progress", &queuedJob::progress),
                     jf::field("verify", &queuedJob::verify),
                     jf::field("sourceConnectionId", &queuedJob::sourceConnectionId),
                     jf::field("sourceSiteId", &queuedJob::sourceSiteId),
                     jf::field("sourceProfile", &queuedJob::sourceProfile),
                     jf::field("noFilters", &queuedJob::noFilters),
                     jf::field("excluded", &queuedJob::excluded),
                     jf::field("jobExclude", &queuedJob::jobExclude),
                     jf::field("jobInclude", &queuedJob::jobInclude));
  }
};

// The user's transfer filter list: the request's `filters`
// (set-transfer-filters) and the answer's `transferFilters`. settings.json
// stores only `enabled` and `patterns` under "transferFilters".
// The check of an operation's own skip and keep patterns (the transfer
// filters): the problem of the first bad pattern.
using patternCheck = std::function<std::optional<problem>(const std::vector<std::string>& patterns)>;

struct transferFilterSettings {
  bool enabled = false;
  std::vector<std::string> patterns;  // skip patterns (globs; a trailing "/" means folders only)
  std::vector<std::string> defaults;  // answers only: the default list; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("enabled", &transferFilterSettings::enabled),
                     jf::always("patterns", &transferFilterSettings::patterns),
                     jf::field("defaults", &transferFilterSettings::defaults));
  }
};

// ---------------------------------------------------------------------------
// Update plans (execute-plan). Sent by the page only; the engine never writes
// a plan back.
// ---------------------------------------------------------------------------

// What a folder scan saw of one item on one side.
struct planSnapshot {
  std::string kind;          // "file" or "folder"
  std::int64_t size = 0;     // bytes (unsigned on the wire)
  bool sizeKnown = false;    // the size was reported
  std::int64_t modified = 0; // Unix seconds; 0 means the time is not compared
  std::string sha256;        // empty or 64 characters of 0-9a-f; left out when empty

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("kind", &planSnapshot::kind),
                     jf::always("size", &planSnapshot::size),
                     jf::always("sizeKnown", &planSnapshot::sizeKnown),
                     jf::always("modified", &planSnapshot::modified),
                     jf::field("sha256", &planSnapshot::sha256));
  }
};

// One step of an update plan.
struct planItem {
  std::string name;     // path relative to both roots, "/" between elements, 1 to 4096 bytes
  std::string action;   // "create-folder", "create-file", "replace" or "delete"
  planSnapshot source;  // the source side; all zero (or the key absent) for "delete"
  std::optional<planSnapshot> target;  // the destination side; present exactly for
                                       // "replace" and "delete" (null reads as absent)

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("name", &planItem::name),
                     jf::field("action", &planItem::action),
                     jf::field("source", &planItem::source),
                     jf::field("target", &planItem::target));
  }
};

// A one-way update plan built from a completed folder scan.
struct updatePlan {
  std::string direction;         // "upload" (this computer to server) or "download"
  std::string localRoot;         // absolute, clean local folder of the scan
  std::string remoteRoot;        // absolute, clean server folder of the scan
  std::vector<planItem> items;   // 1 to 10,000, in the order they are applied

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("direction", &updatePlan::direction),
                     jf::field("localRoot", &updatePlan::localRoot),
                     jf::field("remoteRoot", &updatePlan::remoteRoot),
                     jf::field("items", &updatePlan::items));
  }
};

// The outcome of one plan item: "done", "failed", "skipped" or "uncertain",
// and its warning or failure.
struct planItemResult {
  std::string name;
  std::string state = "skipped";
  std::optional<problem> error;  // left out when none

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &planItemResult::name),
                     jf::always("state", &planItemResult::state),
                     jf::field("error", &planItemResult::error));
  }
};

// The outcome of applying an update plan, one item per plan item in plan order.
struct planResult {
  std::vector<planItemResult> items;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("items", &planResult::items));
  }
};

// ---------------------------------------------------------------------------
// Sync profiles (sync-profiles.json, decoded strictly)
// ---------------------------------------------------------------------------

// The last manual run of a sync profile; also the request's `syncRun`
// (sync-profile-ran), whose `at` is ignored: the engine stamps it.
struct syncLastRun {
  std::int64_t at = 0;     // Unix seconds, 0 or more
  std::string result;      // "done", "failed", "stopped", "up-to-date" or "cancelled"
  std::int64_t done = 0;   // 0 to 10,000
  std::int64_t failed = 0; // 0 to 10,000

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("at", &syncLastRun::at),
                     jf::always("result", &syncLastRun::result),
                     jf::always("done", &syncLastRun::done),
                     jf::always("failed", &syncLastRun::failed));
  }
};

// When a sync profile runs by itself. Exactly one of `every` and `at` is set.
struct syncSchedule {
  std::int64_t every = 0;   // minutes: 15, 30, 60, 360, 720 or 1440; left out when 0
  std::string at;           // daily local time "HH:MM" (00:00 to 23:59); left out when empty
  std::int64_t since = 0;   // Unix seconds the schedule counts from; stamped by the engine,
                            // never sent by the page

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("every", &syncSchedule::every),
                     jf::field("at", &syncSchedule::at),
                     jf::always("since", &syncSchedule::since));
  }
};

// The last scheduled run of a sync profile; also the request's
// `syncScheduled` (sync-schedule-ran), of which only result, done, failed,
// pendingReplace, pendingDelete and reason are read.
struct syncScheduledRun {
  std::int64_t at = 0;              // Unix seconds the engine recorded the run, 0 or more
  std::string result;               // "done", "up-to-date", "waiting", "skipped" or "failed"
  std::int64_t done = 0;            // plan items done, 0 to 10,000
  std::int64_t failed = 0;          // plan items failed or uncertain, 0 to 10,000
  std::int64_t pendingReplace = 0;  // changed files waiting for confirmation, 0 to 10,000
  std::int64_t pendingDelete = 0;   // extra destination items only counted, 0 to 10,000
  std::string reason;               // problem code matching ^[A-Z][A-Z0-9_]{0,63}$; left out when empty
  std::int64_t failures = 0;        // failed or skipped runs in a row, 0 to 1000; 3 or more pauses

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("at", &syncScheduledRun::at),
                     jf::always("result", &syncScheduledRun::result),
                     jf::always("done", &syncScheduledRun::done),
                     jf::always("failed", &syncScheduledRun::failed),
                     jf::always("pendingReplace", &syncScheduledRun::pendingReplace),
                     jf::always("pendingDelete", &syncScheduledRun::pendingDelete),
                     jf::field("reason", &syncScheduledRun::reason),
                     jf::always("failures", &syncScheduledRun::failures));
  }
};

// A saved folder pair for a repeated one-way update: an entry of
// sync-profiles.json, the request's `syncProfile` (save-sync-profile, `id`
// empty for a new profile) and the answers' `syncProfile` and `syncProfiles`.
struct syncProfile {
  std::string id;          // 48 lower-case hex characters given by the engine; "" when new
  std::string name;        // trimmed, 1 to 100 bytes, unique ignoring case
  std::string siteId;      // id of a saved server
  std::string localPath;   // absolute, clean local folder
  std::string remotePath;  // absolute, clean server folder
  std::string direction;   // "upload" or "download"
  std::string compare;     // "size-time" or "size"
  bool useFilters = false; // the transfer filters apply to the profile's scan
  bool deleteExtra = false;  // items only on the destination are proposed for deletion
  std::optional<syncLastRun> lastRun;  // left out when absent; ignored on save (the stored run stays)
  std::optional<syncSchedule> schedule;  // left out when absent; the page sends null for "off"
  bool autoReplace = false;  // a scheduled run may replace changed files; left out when false
  std::optional<syncScheduledRun> scheduled;  // left out when absent; ignored on save

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("id", &syncProfile::id),
                     jf::always("name", &syncProfile::name),
                     jf::always("siteId", &syncProfile::siteId),
                     jf::always("localPath", &syncProfile::localPath),
                     jf::always("remotePath", &syncProfile::remotePath),
                     jf::always("direction", &syncProfile::direction),
                     jf::always("compare", &syncProfile::compare),
                     jf::always("useFilters", &syncProfile::useFilters),
                     jf::always("deleteExtra", &syncProfile::deleteExtra),
                     jf::field("lastRun", &syncProfile::lastRun),
                     jf::field("schedule", &syncProfile::schedule),
                     jf::field("autoReplace", &syncProfile::autoReplace),
                     jf::field("scheduled", &syncProfile::scheduled));
  }
};

// One sync profile as it travels in the server backup: `syncProfiles` of the
// backup file and `backupSyncProfiles` of the import preview answer and of
// import-sites-apply. It names its server by connection settings, never by
// id, and carries no id, schedule, run record or password.
struct backupSyncProfile {
  std::string name;
  std::string protocol;       // the server's protocol, "sftp" when the server's is empty
  std::string host;
  std::int64_t port = 0;
  std::string user;
  bool useSSHConfig = false;  // left out when false
  std::string localPath;
  std::string remotePath;
  std::string direction;      // "upload" or "download"
  std::string compare;        // "size-time" or "size"
  bool useFilters = false;
  bool deleteExtra = false;   // left out when false; never taken over on import

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("name", &backupSyncProfile::name),
                     jf::always("protocol", &backupSyncProfile::protocol),
                     jf::always("host", &backupSyncProfile::host),
                     jf::always("port", &backupSyncProfile::port),
                     jf::always("user", &backupSyncProfile::user),
                     jf::field("useSSHConfig", &backupSyncProfile::useSSHConfig),
                     jf::always("localPath", &backupSyncProfile::localPath),
                     jf::always("remotePath", &backupSyncProfile::remotePath),
                     jf::always("direction", &backupSyncProfile::direction),
                     jf::always("compare", &backupSyncProfile::compare),
                     jf::always("useFilters", &backupSyncProfile::useFilters),
                     jf::field("deleteExtra", &backupSyncProfile::deleteExtra));
  }
};

// ---------------------------------------------------------------------------
// Assistant
// ---------------------------------------------------------------------------

// Lines of a file excerpt: the request's `range` (zivi-file-prepare) and the
// `range` of the prepared file in the answer.
struct ziviLineRange {
  std::int64_t from = 0;  // first line, 1-based
  std::int64_t to = 0;    // last line, inclusive

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("from", &ziviLineRange::from),
                     jf::always("to", &ziviLineRange::to));
  }
};

// One message of a hosted chat conversation.
struct aiCloudMessage {
  std::string role;     // "user" or "assistant"
  std::string content;  // at most 2000 characters (code points)

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("role", &aiCloudMessage::role),
                     jf::field("content", &aiCloudMessage::content));
  }
};

// One anonymous activity event sent with a question.
struct aiCloudEvent {
  std::string type;        // one of the 19 known event types ("connect-ok", "transfer-done", ...)
  std::string code;        // problem code; an unknown code is sent as ""
  std::int64_t count = 0;  // 0 to 1,000,000,000
  std::string direction;   // "upload", "download", "relay" or ""
  std::string protocol;    // "sftp", "ftp", "ftps" or ""
  std::int64_t at = 0;     // age of the event in seconds, 0 to 86,400

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("type", &aiCloudEvent::type),
                     jf::field("code", &aiCloudEvent::code),
                     jf::field("count", &aiCloudEvent::count),
                     jf::field("direction", &aiCloudEvent::direction),
                     jf::field("protocol", &aiCloudEvent::protocol),
                     jf::field("at", &aiCloudEvent::at));
  }
};

// A masked file excerpt attached to a question.
struct aiCloudAttachment {
  std::string name;        // file name without folder, at most 128 characters
  std::string language;    // one of the 26 attachment languages ("text", "json", "py", ...)
  std::string text;        // the masked excerpt, at most 262,144 bytes
  bool truncated = false;  // the excerpt is not the whole file

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("name", &aiCloudAttachment::name),
                     jf::field("language", &aiCloudAttachment::language),
                     jf::field("text", &aiCloudAttachment::text),
                     jf::field("truncated", &aiCloudAttachment::truncated));
  }
};

// A question for the hosted assistant: the request's `aiChat` (ai-cloud-chat).
// The engine checks it and builds its own outgoing body from it.
struct aiCloudChatRequest {
  std::string lang;                      // "da" or "en"
  std::vector<std::string> codes;        // problem codes; unknown ones dropped, at most 5 kept
  std::string protocol;                  // "sftp", "ftp", "ftps" or ""
  std::vector<aiCloudMessage> messages;  // 1 to 8, oldest first, the last from "user"
  std::vector<aiCloudEvent> events;      // optional, at most 30
  std::optional<aiCloudAttachment> attachment;  // optional

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("lang", &aiCloudChatRequest::lang),
                     jf::field("codes", &aiCloudChatRequest::codes),
                     jf::field("protocol", &aiCloudChatRequest::protocol),
                     jf::field("messages", &aiCloudChatRequest::messages),
                     jf::field("events", &aiCloudChatRequest::events),
                     jf::field("attachment", &aiCloudChatRequest::attachment));
  }
};

// A transfer task for the assistant's plan: the request's `ziviPlan` (zivi-plan).
struct ziviPlanInput {
  std::string request;     // the task text, at most 500 characters after trimming
  std::string lang;        // "da" or "en"
  std::string localPath;   // folder open in the local panel (absolute, clean)
  std::string remotePath;  // folder open in the server panel (absolute, clean)

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("request", &ziviPlanInput::request),
                     jf::field("lang", &ziviPlanInput::lang),
                     jf::field("localPath", &ziviPlanInput::localPath),
                     jf::field("remotePath", &ziviPlanInput::remotePath));
  }
};

// Nested request keys and the records they hold (each absent record reads as
// no value, so the request keeps them as std::optional or empty lists):
//   site                -> std::optional<site>
//   profile             -> std::optional<profile>
//   sourceProfile       -> std::optional<profile>
//   jobs                -> std::vector<queuedJob>
//   plan                -> std::optional<updatePlan>
//   filters             -> std::optional<transferFilterSettings>
//   sites               -> std::vector<importedSite>
//   localBookmarks      -> std::vector<bookmark>
//   syncProfile         -> std::optional<syncProfile>
//   syncRun             -> std::optional<syncLastRun>
//   backupSyncProfiles  -> std::vector<backupSyncProfile>
//   syncScheduled       -> std::optional<syncScheduledRun>
//   range               -> std::optional<ziviLineRange>
//   aiChat              -> std::optional<aiCloudChatRequest>
//   ziviPlan            -> std::optional<ziviPlanInput>

}  // namespace corvidel
