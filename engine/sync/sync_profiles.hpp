// Sync profiles: sync-profiles.json in the data folder, the saved folder
// pairs of repeated one-way updates with their schedule and the records of
// their last runs. Every profile is checked before it is stored and when it
// is read; a file that cannot be read is set aside once and the store starts
// empty, and a file of a newer version is never changed.
//
// None of these functions locks: the caller holds the file (holdSyncProfiles)
// around every read that may set it aside and every read-modify-write.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"
#include "system/file_lock.hpp"
#include "system/store_file.hpp"

namespace corvidel {

inline constexpr std::string_view syncProfilesFileName = "sync-profiles.json";
// The largest file read, and so the largest one written.
inline constexpr std::size_t syncProfilesFileLimit = 1024 * 1024;
// Its temporary files: ".sync-profiles-<hex>.json".
inline constexpr storeTemporary syncProfilesTemporary{"sync-profiles", ".json"};
// The lock file every process holds across a change of sync-profiles.json.
inline constexpr std::string_view syncProfilesLockName = "sync-profiles.lock";
inline constexpr std::size_t syncProfileLimit = 100;
inline constexpr std::int64_t syncCountLimit = 10'000;
inline constexpr std::int64_t syncFailuresLimit = 1000;
inline constexpr std::string_view syncStage = "Sync profiles";

// The whole content of sync-profiles.json.
struct syncProfileStore {
  std::int64_t version = 0;
  std::vector<syncProfile> profiles;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("version", &syncProfileStore::version),
                     jf::always("profiles", &syncProfileStore::profiles));
  }
};

// The one key under which two profile names count as the same: full
// Unicode case folding of the name's NFC form. Reading, saving and
// importing all compare names by it.
std::string syncNameKey(std::string_view name);

// The profile with its name trimmed, or SYNC_PROFILE_INVALID with the next
// text of the first check that fails.
result<syncProfile> checkSyncProfile(syncProfile p);

// A scheduled-run record of the request or the file that passes its checks.
bool validScheduledRun(const syncScheduledRun& r);

// Holds the file against every other writer: `mu` of this process, then the
// lock file of the data folder, so no other process writes between a load
// and its write either.
fallible<storeLock> holdSyncProfiles(const std::string& dataFolder, std::mutex& mu);

// The strict read of the file.
enum class syncReadFault { none, missing, newer, invalid };
struct syncStoreRead {
  syncReadFault fault = syncReadFault::none;
  std::string why;  // never shown
  syncProfileStore store;
};
syncStoreRead readSyncProfiles(const std::string& dataFolder);

// What the profile actions work on: the data folder, the clock (Unix
// seconds) and the source of new ids.
struct syncEnv {
  std::string data;
  std::function<std::time_t()> now = [] { return std::time(nullptr); };
  std::function<fallible<std::string>()> newId = randomToken;
};

// The strict read with the rules of the actions: a missing file is an empty
// store, a newer one SYNC_PROFILES_VERSION, any other fault sets the file
// aside (with the warning notice) and starts empty.
struct loadedSyncProfiles {
  std::vector<syncProfile> profiles;
  std::optional<problem> notice;
};
result<loadedSyncProfiles> loadSyncProfiles(const syncEnv& env);

// Replaces the file with these profiles (the version follows from them). A
// store whose text would be larger than a read accepts is refused, and so
// is every failed step: SYNC_PROFILE_STORE, the file as it was.
[[nodiscard]] std::optional<problem> writeSyncProfiles(const std::string& dataFolder,
                                                       const std::vector<syncProfile>& profiles);

// The answer of one profile action.
struct syncAnswer {
  std::optional<std::vector<syncProfile>> profiles;
  std::optional<syncProfile> saved;
  std::optional<problem> error;
  std::optional<problem> notice;
};

syncAnswer listSyncProfiles(const syncEnv& env);
syncAnswer saveSyncProfile(const syncEnv& env, const std::optional<syncProfile>& sent);
syncAnswer deleteSyncProfile(const syncEnv& env, const std::string& id);
syncAnswer recordSyncRun(const syncEnv& env, const std::string& id, const std::optional<syncLastRun>& run);

// A change to one stored profile, found by id after the load; the problem
// ends the action without a write.
using syncProfileChange = std::function<std::optional<problem>(syncProfile&)>;
// Loads, finds the profile (SYNC_PROFILE_NOT_FOUND), applies the change,
// writes, and answers the list; `afterWrite` runs once the file is written.
syncAnswer changeSyncProfile(const syncEnv& env, const std::string& id, const syncProfileChange& change,
                             const std::function<void(const syncProfile&)>& afterWrite = nullptr);

// The profiles in the saved-servers backup.
std::vector<backupSyncProfile> exportSyncProfiles(const std::string& dataFolder, const sitebook& book);
std::vector<backupSyncProfile> cleanBackupSyncProfiles(const std::vector<backupSyncProfile>& entries);
std::pair<std::int64_t, std::optional<problem>> importSyncProfiles(const syncEnv& env, const sitebook& book,
                                                                   const std::vector<backupSyncProfile>& entries);

problem syncProfileInvalid(std::string next);
problem syncProfileStoreProblem();
problem syncProfileNotFound();
problem syncProfileServerProblem();

}  // namespace corvidel
