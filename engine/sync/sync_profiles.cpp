/*
 * Keeps the sync profiles in one JSON file and answers requests to list, save, change, delete,
 * export and import them. A change loads the whole list, edits that copy in memory and writes the
 * whole list back in one atomic replacement, so a refused or failed change leaves the stored list
 * alone. Loading also decides what happens to a file that cannot be used: a newer one blocks the
 * request, an invalid one is renamed aside and reported in a notice. These functions take no lock
 * themselves; holdSyncProfiles is there to be held across a whole load and write.
 */
#include "sync/sync_profiles.hpp"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <initializer_list>
#include <set>

#include "core/ascii.hpp"
#include "core/json_fields.hpp"
#include "core/names.hpp"
#include "core/profile.hpp"
#include "servers/sites.hpp"
#include "system/atomic_file.hpp"
#include "system/set_aside.hpp"

namespace corvidel {

namespace {

bool oneOf(std::string_view v, std::initializer_list<std::string_view> allowed) {
  for (auto a : allowed)
    if (v == a) return true;
  return false;
}

// Both ends are allowed: 0 and the limit itself pass, negative numbers do not.
bool count(std::int64_t n, std::int64_t limit = syncCountLimit) { return n >= 0 && n <= limit; }

bool validId(std::string_view id) { return !id.empty() && id.size() <= 128 && cleanPathText(id); }

// "HH:MM" from 00:00 to 23:59.
bool validDailyTime(std::string_view at) {
  const auto digit = [at](std::size_t i) { return at[i] >= '0' && at[i] <= '9'; };
  // The length test stands first because digit() indexes without a bounds check.
  if (at.size() != 5 || at[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  // Hours are compared as a number, so "23" passes and "24" fails. For minutes the tens digit is
  // enough, as the last character is already known to be a digit: "59" passes, "60" fails.
  return (at[0] - '0') * 10 + (at[1] - '0') <= 23 && at[3] <= '5';
}

// An empty reason means none was given. Otherwise it is a code of at most 64 capitals, digits and
// underscores that starts with a capital: "DISK_FULL" passes, "Timeout" and "7_DAYS" do not.
bool validReason(std::string_view reason) {
  if (reason.empty()) return true;
  if (reason.size() > 64 || reason[0] < 'A' || reason[0] > 'Z') return false;
  for (char c : reason)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

bool validProfileName(std::string_view name) {
  // The length is counted in bytes, so 50 two-byte letters already fill it.
  return !name.empty() && name.size() <= 100 && validUTF8(name) && freeOfControls(name);
}

// The file's version: 2 once anything of a schedule is stored.
std::int64_t versionOf(const std::vector<syncProfile>& profiles) {
  // The version is worked out anew at each write, so it goes back to 1 once no profile holds any
  // of these.
  for (const auto& p : profiles)
    if (p.schedule || p.autoReplace || p.scheduled) return 2;
  return 1;
}

// The pointer leads into the book and lasts only as long as the book and its list stay unchanged.
const site* siteById(const sitebook& book, const std::string& id) {
  for (const auto& s : book.sites)
    if (s.id == id) return &s;
  return nullptr;
}

// The pointer leads into the vector: adding or erasing a profile may leave it dangling, so callers
// finish with it first.
syncProfile* profileById(std::vector<syncProfile>& profiles, const std::string& id) {
  for (auto& p : profiles)
    if (p.id == id) return &p;
  return nullptr;
}

// Compares names by syncNameKey, not byte by byte. `except` is the id of the profile being saved,
// so it never clashes with itself; an empty one excludes nothing, because stored ids are not
// empty.
bool nameTaken(const std::vector<syncProfile>& profiles, const std::string& name, const std::string& except) {
  const std::string key = syncNameKey(name);
  for (const auto& p : profiles)
    if (p.id != except && syncNameKey(p.name) == key) return true;
  return false;
}

syncAnswer failedWith(problem p, std::optional<problem> notice = std::nullopt) {
  syncAnswer a;
  a.error = std::move(p);
  a.notice = std::move(notice);
  return a;
}

syncAnswer listed(std::vector<syncProfile> profiles, std::optional<problem> notice) {
  syncAnswer a;
  a.profiles = std::move(profiles);
  a.notice = std::move(notice);
  return a;
}

// The connection signature of a saved server's profile: of the checked
// profile, or of the profile as it stands when it does not pass the check.
std::string serverSignature(const profile& p) {
  checkedProfile c = checked(p);
  return signature(c.fault ? p : c.value);
}

}  // namespace

problem syncProfileInvalid(std::string next) {
  return issue(std::string(syncStage), "SYNC_PROFILE_INVALID", "This sync profile cannot be saved", std::move(next));
}

problem syncProfileStoreProblem() {
  return issue(std::string(syncStage), "SYNC_PROFILE_STORE", "The sync profiles could not be saved",
               "Check access to Corvidel's settings folder, then try again.");
}

problem syncProfileNotFound() {
  return issue(std::string(syncStage), "SYNC_PROFILE_NOT_FOUND", "This sync profile was removed",
               "Open Sync profiles again and choose a profile.");
}

problem syncProfileServerProblem() {
  return issue(std::string(syncStage), "SYNC_PROFILE_SERVER", "The saved server of this profile was not found",
               "Choose a server from Saved servers. A profile can only use a saved server.");
}

// The form in which two names count as the same. Composing first makes "é" as one code point equal
// to "e" with a combining accent; folding then makes "Web" and "WEB" both "web". If ICU cannot
// normalise, the text is folded as it came. The key is for comparing only and is not stored.
std::string syncNameKey(std::string_view name) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_SUCCESS(status)) {
    icu::UnicodeString composed = nfc->normalize(text, status);
    if (U_SUCCESS(status)) text = composed;
  }
  text.foldCase(U_FOLD_CASE_DEFAULT);  // full folding: "İ" becomes "i" and a combining dot
  std::string out;
  text.toUTF8String(out);
  return out;
}

// These result words differ from those of a run by hand: "waiting" and "skipped" exist only here,
// "stopped" and "cancelled" only there.
bool validScheduledRun(const syncScheduledRun& r) {
  return oneOf(r.result, {"done", "up-to-date", "waiting", "skipped", "failed"}) && r.at >= 0 &&
         count(r.failures, syncFailuresLimit) && count(r.done) && count(r.failed) && count(r.pendingReplace) &&
         count(r.pendingDelete) && validReason(r.reason);
}

// The rules shared by saving, reading and importing, answering a copy with the name trimmed. The
// profile's own id is not checked, because a new profile has none yet; readSyncProfiles checks it
// separately. A rule made stricter here also makes existing files that break it unreadable.
result<syncProfile> checkSyncProfile(syncProfile p) {
  // Trimmed before the check, so a name of spaces only becomes empty and is refused.
  p.name = std::string(trimSpace(p.name));
  if (!validProfileName(p.name)) return syncProfileInvalid("Enter a name of 1 to 100 characters without line breaks.");
  if (!validId(p.siteId)) return syncProfileInvalid("Choose a saved server.");
  if (!validLocalFolder(p.localPath))
    return syncProfileInvalid("Enter the full path of a folder on this computer.");
  if (!validRemoteFolder(p.remotePath))
    return syncProfileInvalid("Enter the full path of a folder on the server, starting with /.");
  if (!oneOf(p.direction, {"upload", "download"}))
    return syncProfileInvalid(
        "Choose Upload (this computer to server) or Download (server to this computer).");
  if (!oneOf(p.compare, {"size-time", "size"}))
    return syncProfileInvalid("Choose what counts as changed: size and time, or size only.");
  // What is optional is checked only when present; a profile that has never run passes.
  if (p.lastRun) {
    const auto& r = *p.lastRun;
    if (!oneOf(r.result, {"done", "failed", "stopped", "up-to-date", "cancelled"}) || r.at < 0 ||
        !count(r.done) || !count(r.failed))
      return syncProfileInvalid("The last run of this profile is not valid.");
  }
  if (p.schedule) {
    const auto& s = *p.schedule;
    // Exactly one of the two must be set. With every 30 and at "" the sides are true and false,
    // which passes; with both set they are true and true, with neither false and false, and both
    // cases are refused.
    if ((s.every != 0) == !s.at.empty())
      return syncProfileInvalid("Choose either an interval or a daily time for the schedule.");
    // Minutes compared as text, so a negative interval such as "-15" fails along with the odd
    // ones.
    if (s.every != 0 && !oneOf(std::to_string(s.every), {"15", "30", "60", "360", "720", "1440"}))
      return syncProfileInvalid("Choose an interval of 15, 30 or 60 minutes, or 6, 12 or 24 hours.");
    if (!s.at.empty() && !validDailyTime(s.at))
      return syncProfileInvalid("Enter the daily time as hours and minutes, for example 02:30.");
    if (s.since < 0) return syncProfileInvalid("The schedule of this profile is not valid.");
  }
  if (p.scheduled && !validScheduledRun(*p.scheduled))
    return syncProfileInvalid("The last scheduled run of this profile is not valid.");
  return p;
}

// Reads and judges the file without changing anything on disk; what to do about a fault is left to
// the caller. The profiles are handed out only when the whole file passes.
syncStoreRead readSyncProfiles(const std::string& dataFolder) {
  syncStoreRead out;
  std::string text;
  if (auto e = readStoreFile(dataFolder + "/" + std::string(syncProfilesFileName), syncProfilesFileLimit, text)) {
    // Only an absent file counts as missing. Any other read error is invalid, which makes
    // loadSyncProfiles try to set the file aside.
    out.fault = e->is(ENOENT) ? syncReadFault::missing : syncReadFault::invalid;
    out.why = e->message();
    return out;
  }
  auto bad = [&out](std::string why) {
    out.fault = syncReadFault::invalid;
    out.why = std::move(why);
    return out;
  };
  if (text.size() > syncProfilesFileLimit) return bad("too large");
  // One value and nothing but white space after it.
  auto parsed = parseJSON(text);
  if (!parsed) return bad("not one JSON value, or trailing data");
  syncProfileStore store;
  if (auto e = json_fields::decodeValue(*parsed, store)) {
    // A newer file may fail to decode just because it has fields unknown here. So the version
    // alone is read again with unknown fields ignored: a version 3 file with a new field ends as
    // newer and stays in place, instead of being set aside as damaged.
    struct versionOnly {
      std::int64_t version = 0;
      static constexpr auto fields() {
        return json_fields::table(json_fields::always("version", &versionOnly::version));
      }
    } lenient;
    if (!json_fields::decodeValue(*parsed, lenient, {.ignoreUnknown = true}) && lenient.version > 2) {
      out.fault = syncReadFault::newer;
      return out;
    }
    return bad(e->where + ": " + e->what);
  }
  if (store.version <= 0) return bad("version 0 or less");
  // A newer file that happens to decode is still refused, since writing it back would mark it as
  // version 1 or 2.
  if (store.version > 2) {
    out.fault = syncReadFault::newer;
    return out;
  }
  if (store.profiles.size() > syncProfileLimit) return bad("too many profiles");
  // Names are collected by their key, so "Web" and "web" in one file count as repeated.
  std::set<std::string> ids, names;
  // One bad profile makes the whole file invalid. Leaving it out instead would let the next write
  // erase it without a word.
  for (const auto& p : store.profiles) {
    auto c = checkSyncProfile(p);
    if (!c) return bad("invalid profile");
    // checkSyncProfile trims its copy, so a difference shows that the stored name had outer white
    // space, which saving does not write.
    if (c->name != p.name) return bad("name not trimmed");
    if (!validId(p.id) || !ids.insert(p.id).second) return bad("invalid or repeated id");
    if (!names.insert(syncNameKey(p.name)).second) return bad("repeated name");
  }
  out.store = std::move(store);
  return out;
}

// Takes the mutex of this process and the lock file together. The caller owns the result and must
// keep it alive until its write is done.
fallible<storeLock> holdSyncProfiles(const std::string& dataFolder, std::mutex& mu) {
  return storeLock::take(mu, dataFolder, syncProfilesLockName);
}

// Turns the outcome of a read into a list to work on or a problem to show. Each change starts
// here, so a failure also keeps the file from being overwritten.
result<loadedSyncProfiles> loadSyncProfiles(const syncEnv& env) {
  syncStoreRead read = readSyncProfiles(env.data);
  switch (read.fault) {
    case syncReadFault::none:
      return loadedSyncProfiles{std::move(read.store.profiles), std::nullopt};
    case syncReadFault::missing:
      // No file yet is the normal first start: an empty list and no notice.
      return loadedSyncProfiles{};
    case syncReadFault::newer:
      return issue(std::string(syncStage), "SYNC_PROFILES_VERSION",
                   "These sync profiles were saved by a newer Corvidel",
                   "Update Corvidel to use them. They were not changed.");
    case syncReadFault::invalid:
      break;
  }
  // The file is renamed before the empty list is answered, so a later write cannot replace it. If
  // the rename fails the load fails too, for the same reason.
  auto moved = setAsideFile(env.data, syncProfilesFileName, "sync-profiles-unreadable-", env.now());
  if (!moved) return syncProfileStoreProblem();
  loadedSyncProfiles out;
  out.notice = warningIssue(std::string(syncStage), "SYNC_PROFILES_SET_ASIDE",
                            "The saved sync profiles could not be read",
                            "Corvidel started with no sync profiles and kept the old file as " + *moved +
                                " in its settings folder.");
  return out;
}

std::optional<problem> writeSyncProfiles(const std::string& dataFolder, const std::vector<syncProfile>& profiles) {
  syncProfileStore store{versionOf(profiles), profiles};
  // With the replace handler, bytes that are not UTF-8 become the replacement character instead of
  // making dump throw.
  std::string text = json_fields::encodeValue(store).dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  // What the next read would refuse is never written.
  if (text.size() > syncProfilesFileLimit) return syncProfileStoreProblem();
  if (auto e = writeFileAtomic(dataFolder, syncProfilesFileName, text, syncProfilesTemporary.prefix,
                               syncProfilesTemporary.suffix))
    return withStoreCause(syncProfileStoreProblem(), *e);
  return std::nullopt;
}

// Not a pure read: through the load, a listing can rename an invalid file.
syncAnswer listSyncProfiles(const syncEnv& env) {
  auto loaded = loadSyncProfiles(env);
  if (!loaded) return failedWith(loaded.takeFailure());
  return listed(std::move(loaded->profiles), std::move(loaded->notice));
}

// Adds a profile when the sent one has no id, otherwise replaces the stored one with that id. The
// order matters: every check comes before the list is edited.
syncAnswer saveSyncProfile(const syncEnv& env, const std::optional<syncProfile>& sent) {
  auto loaded = loadSyncProfiles(env);
  if (!loaded) return failedWith(loaded.takeFailure());
  auto& profiles = loaded->profiles;
  auto& notice = loaded->notice;
  // Tested after the load, so that a notice about a file set aside still reaches the user with
  // this refusal.
  if (!sent) return failedWith(syncProfileInvalid("Fill in the profile and try again."), notice);
  auto c = checkSyncProfile(*sent);
  if (!c) return failedWith(c.takeFailure(), notice);
  syncProfile next = std::move(*c);

  auto book = readSites(env.data);
  if (!book) return failedWith(siteReadProblem(book.failure()));
  if (!siteById(*book, next.siteId)) return failedWith(syncProfileServerProblem(), notice);
  // Points into `profiles`. It stays valid because the only push_back below runs when it is null.
  syncProfile* stored = nullptr;
  if (!next.id.empty()) {
    stored = profileById(profiles, next.id);
    // An unknown id is not treated as new: the profile was deleted meanwhile, and saving must not
    // bring it back.
    if (!stored) return failedWith(syncProfileNotFound(), notice);
  }
  // Passing the profile's own id lets it keep its name or change only the case of it.
  if (nameTaken(profiles, next.name, next.id))
    return failedWith(issue(std::string(syncStage), "SYNC_PROFILE_NAME", "A sync profile with this name already exists",
                            "Choose another name."),
                      notice);

  // The schedule counts from now unless it is the one already stored.
  const std::time_t now = env.now();
  // The sent `since` is overwritten either way. Renaming a profile that runs every 30 minutes
  // keeps its stored start, while changing it to 60 starts again from now.
  if (next.schedule) {
    next.schedule->since = now;
    if (stored && stored->schedule && stored->schedule->every == next.schedule->every &&
        stored->schedule->at == next.schedule->at)
      next.schedule->since = stored->schedule->since;
  }
  if (!stored) {
    // A full list holds exactly syncProfileLimit profiles, the most that readSyncProfiles accepts;
    // one more would make the file invalid.
    if (profiles.size() >= syncProfileLimit)
      return failedWith(issue(std::string(syncStage), "SYNC_PROFILE_LIMIT", "The list of sync profiles is full",
                              "Corvidel keeps up to 100 sync profiles. Delete one you no longer use."),
                        notice);
    auto id = env.newId();
    if (!id) return failedWith(syncProfileStoreProblem(), notice);
    next.id = std::move(*id);
    // A new profile has not run, so results sent with it are dropped.
    next.lastRun.reset();
    next.scheduled.reset();
    profiles.push_back(next);
  } else {
    // Run results come from the stored profile, not the sent one, so a page holding an older copy
    // cannot undo a run recorded since.
    next.lastRun = stored->lastRun;
    next.scheduled = stored->scheduled;
    if (next.scheduled) next.scheduled->failures = 0;  // saving lifts a pause
    *stored = next;
  }
  if (auto e = writeSyncProfiles(env.data, profiles)) return failedWith(*e, notice);
  syncAnswer a = listed(std::move(profiles), std::move(notice));
  // The profile is answered on its own too, which tells the caller the id a new one was given.
  a.saved = std::move(next);
  return a;
}

// Lets `change` edit one stored profile in place and writes the list; a problem it returns drops
// the edit. The result is not checked again here, so `change` must leave a profile that passes
// checkSyncProfile and a name not in use, or the next read refuses the file.
syncAnswer changeSyncProfile(const syncEnv& env, const std::string& id, const syncProfileChange& change,
                             const std::function<void(const syncProfile&)>& afterWrite) {
  auto loaded = loadSyncProfiles(env);
  if (!loaded) return failedWith(loaded.takeFailure());
  syncProfile* p = profileById(loaded->profiles, id);
  if (id.empty() || !p) return failedWith(syncProfileNotFound(), loaded->notice);
  if (auto e = change(*p)) return failedWith(*e, loaded->notice);
  syncProfile changed = *p;
  if (auto e = writeSyncProfiles(env.data, loaded->profiles)) return failedWith(*e, loaded->notice);
  // Runs only once the write has succeeded, and gets its own copy of the changed profile.
  if (afterWrite) afterWrite(changed);
  return listed(std::move(loaded->profiles), std::move(loaded->notice));
}

syncAnswer deleteSyncProfile(const syncEnv& env, const std::string& id) {
  auto loaded = loadSyncProfiles(env);
  if (!loaded) return failedWith(loaded.takeFailure());
  auto& profiles = loaded->profiles;
  std::size_t before = profiles.size();
  std::erase_if(profiles, [&id](const syncProfile& p) { return p.id == id; });
  // An unchanged size means no profile had this id, and nothing is written then.
  if (id.empty() || profiles.size() == before) return failedWith(syncProfileNotFound(), loaded->notice);
  if (auto e = writeSyncProfiles(env.data, profiles)) return failedWith(*e, loaded->notice);
  return listed(std::move(profiles), std::move(loaded->notice));
}

syncAnswer recordSyncRun(const syncEnv& env, const std::string& id, const std::optional<syncLastRun>& run) {
  return changeSyncProfile(env, id, [&](syncProfile& p) -> std::optional<problem> {
    // These words and limits must agree with those for lastRun in checkSyncProfile, or a recorded
    // run would make the file invalid.
    if (!run || !oneOf(run->result, {"done", "failed", "stopped", "up-to-date", "cancelled"}) || !count(run->done) ||
        !count(run->failed))
      return syncProfileInvalid("The result of the run is not valid.");
    // The time is the engine's own; the one sent with the run is ignored.
    p.lastRun = syncLastRun{env.now(), run->result, run->done, run->failed};
    // A successful run by hand settles what a scheduled run left waiting.
    if (p.scheduled && (run->result == "done" || run->result == "up-to-date")) {
      // After "failed", "stopped" or "cancelled" these counts stay as they are.
      p.scheduled->pendingReplace = 0;
      p.scheduled->pendingDelete = 0;
      p.scheduled->failures = 0;
    }
    return std::nullopt;
  });
}

std::vector<backupSyncProfile> exportSyncProfiles(const std::string& dataFolder, const sitebook& book) {
  std::vector<backupSyncProfile> out;
  syncStoreRead read = readSyncProfiles(dataFolder);
  // Uses the plain read, so an export never renames a file; one that cannot be used gives no
  // entries.
  if (read.fault != syncReadFault::none) return out;
  for (const auto& p : read.store.profiles) {
    const site* s = siteById(book, p.siteId);
    // An entry identifies its server by connection details, so a profile whose server is gone
    // cannot be exported.
    if (!s) continue;
    // The saved server's id, the schedule and the run results are not put in the entry.
    backupSyncProfile b;
    b.name = p.name;
    b.protocol = s->profile.protocol.empty() ? "sftp" : s->profile.protocol;
    b.host = s->profile.host;
    b.port = s->profile.port;
    b.user = s->profile.user;
    b.useSSHConfig = s->profile.useSSHConfig;
    b.localPath = p.localPath;
    b.remotePath = p.remotePath;
    b.direction = p.direction;
    b.compare = p.compare;
    b.useFilters = p.useFilters;
    b.deleteExtra = p.deleteExtra;
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<backupSyncProfile> cleanBackupSyncProfiles(const std::vector<backupSyncProfile>& entries) {
  std::vector<backupSyncProfile> out;
  for (const auto& e : entries) {
    if (out.size() >= syncProfileLimit) break;
    syncProfile p;
    p.name = e.name;
    // An entry carries no server id, so any valid one is filled in to get past that check; it goes
    // no further than this function.
    p.siteId = "placeholder";
    p.localPath = e.localPath;
    p.remotePath = e.remotePath;
    p.direction = e.direction;
    p.compare = e.compare;
    // The entry is kept as it came, name untrimmed; the import trims it later.
    if (checkSyncProfile(std::move(p)) && !e.host.empty()) out.push_back(e);
  }
  return out;
}

// Adds the entries whose server is among the saved ones and whose name is free, and answers how
// many were added. Other entries are skipped without a problem.
std::pair<std::int64_t, std::optional<problem>> importSyncProfiles(const syncEnv& env, const sitebook& book,
                                                                   const std::vector<backupSyncProfile>& entries) {
  std::vector<backupSyncProfile> clean = cleanBackupSyncProfiles(entries);
  // With nothing usable the stored file is not even read.
  if (clean.empty()) return {0, std::nullopt};
  auto loaded = loadSyncProfiles(env);
  if (!loaded) return {0, loaded.takeFailure()};
  auto& profiles = loaded->profiles;

  std::vector<std::pair<std::string, std::string>> servers;  // signature, id; the first of a signature wins
  for (const auto& s : book.sites) {
    std::string sig = serverSignature(s.profile);
    bool seen = false;
    for (const auto& [known, id] : servers) seen = seen || known == sig;
    if (!seen) servers.emplace_back(std::move(sig), s.id);
  }
  std::int64_t added = 0;
  for (const auto& e : clean) {
    profile server;
    server.protocol = e.protocol;
    server.host = e.host;
    server.user = e.user;
    server.port = e.port;
    server.useSSHConfig = e.useSSHConfig;
    // Both sides go through serverSignature, so an entry matches a saved server under the same
    // rules.
    const std::string sig = serverSignature(server);
    const std::string* siteId = nullptr;
    for (const auto& [known, id] : servers)
      if (known == sig) siteId = &id;
    if (!siteId || profiles.size() >= syncProfileLimit) continue;
    // The trimmed name is compared because that is the one that will be stored. The list grows in
    // this loop, so of two entries with one name the first wins.
    if (nameTaken(profiles, std::string(trimSpace(e.name)), {})) continue;
    syncProfile p;
    p.name = e.name;
    p.siteId = *siteId;
    p.localPath = e.localPath;
    p.remotePath = e.remotePath;
    p.direction = e.direction;
    p.compare = e.compare;
    p.useFilters = e.useFilters;  // deleteExtra is never taken over
    auto c = checkSyncProfile(std::move(p));
    if (!c) continue;
    auto id = env.newId();
    // Nothing has been written yet, so the entries added so far are dropped as well and the count
    // is 0.
    if (!id) return {0, syncProfileStoreProblem()};
    c->id = std::move(*id);
    profiles.push_back(std::move(*c));
    ++added;
  }
  // Importing the same backup twice ends here the second time, as each name is already taken, and
  // the file is not rewritten.
  if (added == 0) return {0, std::nullopt};
  if (auto e = writeSyncProfiles(env.data, profiles)) return {0, *e};
  return {added, std::nullopt};
}

}  // namespace corvidel
