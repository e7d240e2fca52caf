// Sync profiles: the strict read of sync-profiles.json and what it sets
// aside, the profile actions through the page's API (names compared by one
// key everywhere, the size limit of a write, schedules and run records), and
// the profiles carried by the saved-servers backup.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include "api/actions/servers.hpp"
#include "api/actions/sync.hpp"
#include "api/features.hpp"
#include "servers/sites.hpp"
#include "processes_at_once.hpp"
#include "served_app.hpp"
#include "sync/sync_profiles.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// 47 letters and a digit give ids of 48 characters, the same length as the ids the engine makes.
const std::string siteA = std::string(47, 'a') + "1";
const std::string siteB = std::string(47, 'b') + "2";

// The two servers differ in protocol, host, port and user, so the backup test can tell which one a
// profile was matched to by its settings alone.
std::vector<site> twoServers() {
  site a;
  a.id = siteA;
  a.name = "Shop";
  a.profile = sftpAccount("shop.example", "deploy");
  site b;
  b.id = siteB;
  b.name = "Files";
  b.profile = sftpAccount("files.example", "me");
  b.profile.protocol = "ftp";
  b.profile.port = 21;
  return {a, b};
}

// A valid request body for a new profile, since its id is empty. Members in over replace whole
// values or are added; nested objects are not merged, so a schedule given there is the complete
// schedule.
json profileJson(const std::string& name, json over = json::object()) {
  json p = {{"id", ""},           {"name", name},           {"siteId", siteA},
            {"localPath", "/tmp/x"}, {"remotePath", "/var/www"}, {"direction", "upload"},
            {"compare", "size-time"}, {"useFilters", true},      {"deleteExtra", false}};
  for (auto& [k, v] : over.items()) p[k] = v;
  return p;
}

// Returns the names in a set, so comparisons do not depend on the order in which the folder is
// read. A folder that cannot be opened gives an empty set.
std::set<std::string> filesIn(const std::string& folder) {
  std::set<std::string> out;
  if (DIR* d = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") out.insert(n);
    ::closedir(d);
  }
  return out;
}

// One stored profile as a file holds it.
std::string storedProfile(const std::string& id, const std::string& name, const std::string& extra = "") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","siteId":")" + siteA +
         R"(","localPath":"/l","remotePath":"/r","direction":"upload","compare":"size","useFilters":false,"deleteExtra":false)" +
         extra + "}";
}
// Puts the profiles into a complete file. extra lands between version and profiles, so it has to
// start with a comma, as in ',"later":true'.
std::string storeText(const std::vector<std::string>& profiles, int version = 1, const std::string& extra = "") {
  std::string out = R"({"version":)" + std::to_string(version) + extra + R"(,"profiles":[)";
  for (std::size_t i = 0; i < profiles.size(); ++i) out += (i ? "," : "") + profiles[i];
  return out + "]}";
}

// A file that breaks a rule is moved away whole, and loading goes on with no profiles and a
// warning. The sound profiles in it are not picked out.
TEST(SyncProfileStore, FilesThatCannotBeTakenAreSetAsideUnderTheirStamp) {
  std::vector<std::string> many;
  for (int i = 0; i < 101; ++i) many.push_back(storedProfile("id" + std::to_string(i), "p" + std::to_string(i)));
  std::string big = storeText({storedProfile("id1", "one")});
  // The blanks go in before the closing brace, so the text is still valid JSON and nothing but its
  // size can be the reason for setting it aside.
  big.insert(big.size() - 1, std::string(syncProfilesFileLimit, ' '));
  struct row {
    const char* what;
    std::string text;
  };
  // Apart from "[]", each text is well formed but for the one thing its label names. Full folding
  // turns "ß" into "ss", so "Straße" and "STRASSE" are one name. The schedule row uses version 2,
  // the version the engine writes once a profile has a schedule.
  const row rows[] = {
      {"unknown key", storeText({storedProfile("id1", "one", R"(,"colour":"red")")})},
      {"trailing data", storeText({storedProfile("id1", "one")}) + " {}"},
      {"101 profiles", storeText(many)},
      {"one id twice", storeText({storedProfile("id1", "one"), storedProfile("id1", "two")})},
      {"case twins", storeText({storedProfile("id1", "Shop"), storedProfile("id2", "sHOP")})},
      {"twins under full folding", storeText({storedProfile("id1", "Straße"), storedProfile("id2", "STRASSE")})},
      {"name with a leading blank", storeText({storedProfile("id1", " one")})},
      {"version 0", storeText({}, 0)},
      {"over 1 MiB", big},
      {"not an object", "[]"},
      {"an invalid schedule", storeText({storedProfile("id1", "one", R"(,"schedule":{"every":45,"since":1})")}, 2)},
  };
  const std::time_t now = 1'780'000'000;  // 2026-05-28 20:26:40 UTC
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    tempFolder data;
    // The clock is handed in and stands still, which makes the stamp in the name of the set-aside
    // file predictable.
    syncEnv env{data.path(), [now] { return now; }};
    writeFile(data / "sync-profiles.json", r.text);
    auto loaded = loadSyncProfiles(env);
    // Setting a file aside is not a failure of the load: the caller gets a usable empty list and
    // the notice that explains it.
    ASSERT_TRUE(loaded) << loaded.failure().code;
    EXPECT_TRUE(loaded->profiles.empty());
    ASSERT_TRUE(loaded->notice);
    EXPECT_EQ(loaded->notice->code, "SYNC_PROFILES_SET_ASIDE");
    EXPECT_TRUE(loaded->notice->warning);
    EXPECT_NE(loaded->notice->next.find("sync-profiles-unreadable-20260528-202640.json"), std::string::npos);
    EXPECT_EQ(readFile(data / "sync-profiles-unreadable-20260528-202640.json"), r.text);
    // The one name left shows that the file was moved and not copied, and that loading put nothing
    // else in the folder.
    EXPECT_EQ(filesIn(data.path()), std::set<std::string>{"sync-profiles-unreadable-20260528-202640.json"});
  }

  // A second set-aside within the same second takes the next number.
  tempFolder data;
  syncEnv env{data.path(), [now] { return now; }};
  // The clock does not move between the two rounds, so both want the same name. Without the
  // number, the second file would replace the first one kept.
  for (int i = 0; i < 2; ++i) {
    writeFile(data / "sync-profiles.json", "{");
    ASSERT_TRUE(loadSyncProfiles(env));
  }
  EXPECT_EQ(filesIn(data.path()), (std::set<std::string>{"sync-profiles-unreadable-20260528-202640.json",
                                                         "sync-profiles-unreadable-20260528-202640-1.json"}));
}

TEST(SyncProfileStore, SoundFilesAreTakenAsTheyAre) {
  tempFolder data;
  syncEnv env{data.path()};
  // No file is the normal state before the first save, so it gives an empty list and no notice.
  auto missing = loadSyncProfiles(env);
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->profiles.empty());
  EXPECT_FALSE(missing->notice);

  // Names that only a simple mapping or plain lower case would take as one.
  writeFile(data / "sync-profiles.json",
            storeText({storedProfile("id1", "İx"), storedProfile("id2", "ix"),
                       storedProfile("id3", "three", R"(,"schedule":{"at":"02:30","since":5},"autoReplace":true)")},
                      2) +
                "\n\n");
  // The blank lines at the end are accepted, unlike the " {}" after the object in the test above.
  // "İ" folds to an "i" with a combining dot, so "İx" and "ix" are two names.
  auto loaded = loadSyncProfiles(env);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->notice);
  ASSERT_EQ(loaded->profiles.size(), 3u);
  EXPECT_EQ(loaded->profiles[2].schedule->at, "02:30");
}

// Two engines that ever meet on one folder: each save loads the profiles,
// adds one and writes them all back. Two processes save 20 each at once, as
// the page asks them to: all 40 are stored.
TEST(SyncProfileStore, TwoProcessesSavingAtOnceLoseNone) {
  tempFolder data;
  // A profile is refused when its server is not in the book, so the servers are written before the
  // two processes start.
  ASSERT_EQ(writeSites(data.path(), twoServers(), "", {}), std::nullopt);
  constexpr int each = 20;
  auto saver = [&](std::string who) {
    return [&data, who] {
      // Each process builds an app of its own, so a mutex held in the app cannot keep the two
      // apart. The order must come from something both of them share.
      app a(data.path());
      for (int i = 0; i < each; ++i) {
        request req;
        req.action = "save-sync-profile";
        syncProfile p;
        // Both checks turn an error into false, because the caller sees only the result that
        // runAtOnce hands back for each process.
        if (json_fields::decodeRecord(profileJson(who + std::to_string(i)), p)) return false;
        req.syncProfile = p;
        if (syncProfilesRequest(a, context(), req).error) return false;
      }
      return true;
    };
  };
  EXPECT_EQ(runAtOnce({saver("a"), saver("b")}), (std::vector<int>{0, 0})) << "a save failed or hung";
  // Reads the file directly and asks for the fault, so a damaged file is reported here and does
  // not simply look like lost profiles.
  syncStoreRead read = readSyncProfiles(data.path());
  ASSERT_EQ(read.fault, syncReadFault::none) << read.why;
  // The names run from a0 to a19 and b0 to b19, so 40 different names mean that no save was
  // written over by the other process.
  std::set<std::string> names;
  for (const auto& p : read.store.profiles) names.insert(p.name);
  EXPECT_EQ(names.size(), 2u * each);
}

// Runs the page's actions on an engine with two saved servers. data must stay declared before s,
// because s is built on its path. The helpers that read the file let a test compare what was
// answered with what was stored.
class SyncProfileActions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(startFeatures(s.engine), std::nullopt);
    ASSERT_EQ(writeSites(s.engine.data, twoServers(), "", {}), std::nullopt);
  }
  json save(const json& profile) { return s.api({{"action", "save-sync-profile"}, {"syncProfile", profile}}); }
  json list() { return s.api({{"action", "sync-profiles"}}); }
  std::string file() { return readFile(data / "sync-profiles.json"); }
  // Before the first save there is no file to read, and this gives empty text for that case.
  std::string fileOrEmpty() { return filesIn(data.path()).count("sync-profiles.json") ? file() : ""; }
  // The parse result is used unchecked, so the file must exist and hold valid JSON when this is
  // called.
  json stored() { return *parseJSON(file()); }

  tempFolder data;
  served s{{}, data.path()};
};

TEST_F(SyncProfileActions, NamesAreOneKeyInSaveAndRead) {
  // "İx" and "ix" differ under full case folding: both are kept, and the
  // next read takes the file as it is.
  ASSERT_EQ(errorCode(save(profileJson("İx"))), "none");
  ASSERT_EQ(errorCode(save(profileJson("ix"))), "none");
  json l = list();
  EXPECT_FALSE(l.contains("notice")) << l.dump();
  EXPECT_EQ(l["syncProfiles"].size(), 2u);

  // "IX" folds to "ix", which is taken, although it differs from both stored names as text.
  EXPECT_EQ(errorCode(save(profileJson("IX"))), "SYNC_PROFILE_NAME");
  ASSERT_EQ(errorCode(save(profileJson("Straße"))), "none");
  // Blanks at both ends are dropped before the comparison, and "Straße" folds to the same key as
  // "STRASSE".
  EXPECT_EQ(errorCode(save(profileJson("  STRASSE "))), "SYNC_PROFILE_NAME");
  // A profile may take another case of its own name.
  json own = list()["syncProfiles"][1];
  // The list keeps the order of saving, so index 1 is "ix". The record carries its id, which makes
  // this save a change and not a second profile.
  own["name"] = "iX";
  json renamed = save(own);
  ASSERT_EQ(errorCode(renamed), "none");
  EXPECT_EQ(renamed["syncProfile"]["name"], "iX");
}

TEST_F(SyncProfileActions, AStoreLargerThanAReadTakesIsRefusedAndTheFileStays) {
  // Quotes are written escaped, so each of these profiles takes about 16 KiB.
  const std::string local = "/" + std::string(4095, '"');
  const std::string remote = "/" + std::string(4095, '\\');
  std::string before;
  json last;
  int saved = 0;
  for (; saved < 100; ++saved) {
    // Taken before each attempt, so when the loop stops it holds the file as the last accepted
    // save left it.
    before = fileOrEmpty();
    last = save(profileJson("p" + std::to_string(saved), {{"localPath", local}, {"remotePath", remote}}));
    if (errorCode(last) != "none") break;
  }
  // At about 16 KiB each, a file limit of 1 MiB is reached after some sixty profiles. The bounds
  // make sure the loop did not end on the limit of 100 profiles or on an early refusal for some
  // other reason.
  ASSERT_LT(saved, 100);
  ASSERT_GT(saved, 10);
  EXPECT_EQ(errorCode(last), "SYNC_PROFILE_STORE");
  EXPECT_EQ(file(), before);
  json l = list();
  EXPECT_FALSE(l.contains("notice"));
  // The loop breaks before it counts the refused profile, so saved is exactly the number stored.
  // The list without a notice shows that the largest accepted file can still be read.
  EXPECT_EQ(l["syncProfiles"].size(), static_cast<std::size_t>(saved));
}

TEST_F(SyncProfileActions, SavingChecksStampsAndKeepsWhatTheEngineOwns) {
  // The request brings a run record of its own, which must be ignored: runs are recorded through
  // sync-profile-ran.
  json first = save(profileJson("  Shop  ", {{"lastRun", {{"at", 9}, {"result", "done"}, {"done", 1}, {"failed", 0}}}}));
  ASSERT_EQ(errorCode(first), "none");
  json p = first["syncProfile"];
  EXPECT_EQ(p["name"], "Shop");
  EXPECT_EQ(p["id"].get<std::string>().size(), 48u);
  EXPECT_FALSE(p.contains("lastRun")) << "a new profile has no run";
  // The version depends on the content. Without a schedule the file stays at 1, and the first
  // schedule raises it to 2 further down.
  EXPECT_EQ(stored()["version"], 1);
  EXPECT_EQ(file().back(), '\n');
  EXPECT_EQ(file().substr(0, 4), "{\n  ");
  struct stat st{};
  ASSERT_EQ(::stat((data / "sync-profiles.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  const std::string id = p["id"];
  // Stores a real run, so the next save has something it could lose.
  ASSERT_EQ(errorCode(s.api({{"action", "sync-profile-ran"},
                             {"id", id},
                             {"syncRun", {{"result", "failed"}, {"done", 2}, {"failed", 1}}}})),
            "none");
  // A schedule: stamped, then kept while unchanged; a new one restamps.
  p["schedule"] = {{"every", 60}, {"since", 7}};
  // The page sends no run here, and the stored one must still be there after the save.
  p["lastRun"] = nullptr;
  json scheduled = save(p)["syncProfile"];
  EXPECT_EQ(scheduled["lastRun"]["result"], "failed") << "the stored run stays";
  // The 7 sent by the page is not taken over. The engine sets its own time in seconds, and 1.7e9
  // falls in November 2023, so a small made-up value cannot pass.
  const std::int64_t since = scheduled["schedule"]["since"];
  EXPECT_GT(since, 1'700'000'000);
  EXPECT_EQ(stored()["version"], 2);

  // A paused schedule: saving lifts it.
  json f = stored();
  f["profiles"][0]["scheduled"] = {{"at", 5}, {"result", "failed"}, {"done", 0}, {"failed", 0},
                                   {"pendingReplace", 2}, {"pendingDelete", 1}, {"reason", "X"}, {"failures", 3}};
  // The stored start is moved to 100, while the profile saved next still carries the earlier
  // stamp. Getting 100 back shows that the stored value is kept and not the one sent.
  f["profiles"][0]["schedule"]["since"] = 100;
  writeFile(data / "sync-profiles.json", f.dump(2));
  json again = save(scheduled)["syncProfile"];
  EXPECT_EQ(again["schedule"]["since"], 100) << "same interval: the stored since stays";
  // Only the count of failures, which holds the schedule back, starts again. The changes waiting
  // for approval are still waiting.
  EXPECT_EQ(again["scheduled"]["failures"], 0);
  EXPECT_EQ(again["scheduled"]["pendingReplace"], 2);
  // Going from an interval to a time of day makes it a new schedule, so the old start of 100 must
  // not carry over.
  scheduled["schedule"] = {{"at", "02:30"}};
  EXPECT_NE(save(scheduled)["syncProfile"]["schedule"]["since"], 100);

  struct row {
    const char* what;
    json over;
    std::string code;
  };
  // The limit on a name counts bytes: 100 letters pass, while 51 times "é" is 102 bytes and fails
  // although it is far fewer characters. The times test the edges of the clock (23:59 passes,
  // 24:00 and 19:60 do not) and the exact form, so "9:30" and a trailing line feed are refused.
  const row rows[] = {
      {"name of 100 bytes", {{"name", std::string(100, 'n')}}, "none"},
      {"51 two-byte characters", {{"name", [] { std::string n; for (int i = 0; i < 51; ++i) n += "é"; return n; }()}},
       "SYNC_PROFILE_INVALID"},
      {"line break in the name", {{"name", "a\nb"}}, "SYNC_PROFILE_INVALID"},
      {"unknown server", {{"siteId", "nope"}}, "SYNC_PROFILE_SERVER"},
      {"relative local folder", {{"localPath", "tmp/x"}}, "SYNC_PROFILE_INVALID"},
      {"unclean server folder", {{"remotePath", "/var//www"}}, "SYNC_PROFILE_INVALID"},
      {"two-way", {{"direction", "both"}}, "SYNC_PROFILE_INVALID"},
      {"interval and time", {{"schedule", {{"every", 15}, {"at", "01:00"}}}}, "SYNC_PROFILE_INVALID"},
      {"interval of 45", {{"schedule", {{"every", 45}}}}, "SYNC_PROFILE_INVALID"},
      {"time 24:00", {{"schedule", {{"at", "24:00"}}}}, "SYNC_PROFILE_INVALID"},
      {"time 23:59", {{"schedule", {{"at", "23:59"}}}}, "none"},
      {"time 19:60", {{"schedule", {{"at", "19:60"}}}}, "SYNC_PROFILE_INVALID"},
      {"time without its leading zero", {{"schedule", {{"at", "9:30"}}}}, "SYNC_PROFILE_INVALID"},
      {"time with a line feed", {{"schedule", {{"at", "09:30\n"}}}}, "SYNC_PROFILE_INVALID"},
      {"unknown profile id", {{"id", std::string(48, 'f')}}, "SYNC_PROFILE_NOT_FOUND"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row gets a name of its own, so a name already taken by an accepted row cannot be the
    // reason for a refusal.
    json body = profileJson("row " + std::to_string(n++));
    for (auto& [k, v] : r.over.items()) body[k] = v;
    EXPECT_EQ(errorCode(save(body)), r.code);
  }
  // A save without any profile in the request gets the same code as an invalid one.
  EXPECT_EQ(errorCode(s.api({{"action", "save-sync-profile"}})), "SYNC_PROFILE_INVALID");
}

TEST_F(SyncProfileActions, TheHundredFirstIsRefusedWhileEditingStillWorks) {
  json last;
  for (int i = 0; i < 100; ++i) {
    last = save(profileJson("p" + std::to_string(i)));
    ASSERT_EQ(errorCode(last), "none") << i;
  }
  EXPECT_EQ(errorCode(save(profileJson("one more"))), "SYNC_PROFILE_LIMIT");
  // The last profile has an id, so saving it replaces a record and does not add one. The limit
  // must not apply here, or a full store could no longer be edited.
  json p = last["syncProfile"];
  p["compare"] = "size";
  EXPECT_EQ(errorCode(save(p)), "none");
}

TEST_F(SyncProfileActions, RunsAreRecordedAndDeletingKeepsTheOthersInOrder) {
  std::vector<std::string> ids;
  for (auto name : {"a", "b", "c"}) ids.push_back(save(profileJson(name))["syncProfile"]["id"]);
  json f = stored();
  // The schedule and its record are written into the file by hand, because a test cannot wait for
  // the scheduler to fail four times.
  f["profiles"][0]["schedule"] = {{"every", 15}, {"since", 1}};
  f["profiles"][0]["scheduled"] = {{"at", 5}, {"result", "waiting"}, {"done", 0}, {"failed", 0},
                                   {"pendingReplace", 2}, {"pendingDelete", 1}, {"failures", 4}};
  writeFile(data / "sync-profiles.json", f.dump(2));
  // Reports a run of the first profile, the one with the planted schedule record.
  auto ran = [&](const std::string& result, int done = 0) {
    return s.api({{"action", "sync-profile-ran"},
                  {"id", ids[0]},
                  {"syncRun", {{"result", result}, {"done", done}, {"failed", 0}}}});
  };
  json failedRun = ran("failed");
  ASSERT_EQ(errorCode(failedRun), "none");
  // A failed run proves nothing about the cause, so the 4 failures of the schedule stay as they
  // are.
  EXPECT_EQ(failedRun["syncProfiles"][0]["scheduled"]["failures"], 4);
  json done = ran("done", 3);
  auto rec = done["syncProfiles"][0];
  EXPECT_EQ(rec["lastRun"]["done"], 3);
  EXPECT_GT(rec["lastRun"]["at"].get<std::int64_t>(), 1'700'000'000);
  // A run that went through clears the failures and the waiting replacements and deletions. The
  // schedule's own last result stays "waiting", because this run goes into lastRun and not into
  // the scheduled record.
  EXPECT_EQ(rec["scheduled"]["failures"], 0);
  EXPECT_EQ(rec["scheduled"]["pendingReplace"], 0);
  EXPECT_EQ(rec["scheduled"]["pendingDelete"], 0);
  EXPECT_EQ(rec["scheduled"]["result"], "waiting");
  // A result word outside the known ones and a count of 10,001 are refused as invalid.
  EXPECT_EQ(errorCode(ran("finished")), "SYNC_PROFILE_INVALID");
  EXPECT_EQ(errorCode(ran("done", 10'001)), "SYNC_PROFILE_INVALID");

  // The middle profile is deleted, so a wrong index or a changed order would show in the two that
  // remain.
  json del = s.api({{"action", "delete-sync-profile"}, {"id", ids[1]}});
  ASSERT_EQ(errorCode(del), "none");
  ASSERT_EQ(del["syncProfiles"].size(), 2u);
  EXPECT_EQ(del["syncProfiles"][0]["id"], ids[0]);
  EXPECT_EQ(del["syncProfiles"][1]["id"], ids[2]);
  EXPECT_EQ(errorCode(s.api({{"action", "delete-sync-profile"}, {"id", ids[1]}})), "SYNC_PROFILE_NOT_FOUND");
}

TEST_F(SyncProfileActions, ANewerFileAnswersEveryActionAndStaysByteForByte) {
  // Version 3 comes with unknown keys at both levels. In a version the engine knows, an unknown
  // key gets the file set aside, so the version has to be judged before the keys.
  const std::string text = storeText({storedProfile("id1", "one", R"(,"colour":"red")")}, 3, R"(,"later":true)");
  writeFile(data / "sync-profiles.json", text);
  // The id used for deleting and for the run does exist in the file, so the answer comes from the
  // version and not from a profile that was not found.
  for (json body : {json{{"action", "sync-profiles"}},
                    json{{"action", "save-sync-profile"}, {"syncProfile", profileJson("x")}},
                    json{{"action", "delete-sync-profile"}, {"id", "id1"}},
                    json{{"action", "sync-profile-ran"}, {"id", "id1"}, {"syncRun", {{"result", "done"}}}}}) {
    SCOPED_TRACE(body.dump());
    EXPECT_EQ(errorCode(s.api(body)), "SYNC_PROFILES_VERSION");
  }
  EXPECT_EQ(file(), text);
  // The lock file is the only addition, and there is no set-aside copy: a newer file is left where
  // it is, for the newer engine that can read it.
  EXPECT_EQ(filesIn(data.path()), (std::set<std::string>{"sites.json", "sync-profiles.json", "sync-profiles.lock"}));
}

TEST_F(SyncProfileActions, TheBackupCarriesProfilesByServerSettings) {
  ASSERT_EQ(errorCode(save(profileJson("Shop", {{"deleteExtra", true}}))), "none");
  ASSERT_EQ(errorCode(save(profileJson("Gone"))), "none");
  ASSERT_EQ(errorCode(save(profileJson("Ftp", {{"siteId", siteB}, {"direction", "download"}}))), "none");
  // The server of "Gone" leaves the book: its profile is left out.
  json f = stored();
  // Index 1 is "Gone", the second one saved. The edit gives it a server id that is not in the
  // book.
  f["profiles"][1]["siteId"] = "removed";
  writeFile(data / "sync-profiles.json", f.dump(2));

  auto book = readSites(s.engine.data);
  ASSERT_TRUE(book);
  std::vector<backupSyncProfile> out;
  {
    // exportSyncProfiles is called with the engine's mutex held. The braces release it before the
    // test goes on to the actions and the import, which are called without it.
    std::lock_guard hold(s.engine.syncProfilesMu);
    out = exportSyncProfiles(s.engine.data, *book);
  }
  ASSERT_EQ(out.size(), 2u);
  // An exported profile names its server by protocol, host and port in place of an id, so it can
  // be matched in a book where the same server has another id.
  EXPECT_EQ(out[0].name, "Shop");
  EXPECT_EQ(out[0].protocol, "sftp");
  EXPECT_EQ(out[0].host, "shop.example");
  EXPECT_TRUE(out[0].deleteExtra);
  EXPECT_EQ(out[1].protocol, "ftp");
  EXPECT_EQ(out[1].port, 21);

  // Cleaning drops what cannot become a profile, keeping the rest as it came.
  std::vector<backupSyncProfile> entries = out;
  // Three copies with one fault each: no host, a relative local folder and a direction that does
  // not exist.
  entries.push_back(out[0]);
  entries.back().host = "";
  entries.push_back(out[0]);
  entries.back().localPath = "relative";
  entries.push_back(out[0]);
  entries.back().direction = "sideways";
  // This entry is well formed, so cleaning keeps it. That no saved server fits is found out only
  // at the import.
  backupSyncProfile unknown = out[0];
  unknown.name = "Elsewhere";
  unknown.host = "other.example";
  entries.push_back(unknown);
  backupSyncProfile renamed = out[0];
  renamed.name = "Mirror";
  // The blanks and the capitals are still there after cleaning and are ignored when the import
  // looks for the server.
  renamed.host = " SHOP.example ";
  entries.push_back(renamed);
  auto clean = cleanBackupSyncProfiles(entries);
  // The two exported entries, "Elsewhere" and "Mirror" stay, and the three faulty copies are gone.
  ASSERT_EQ(clean.size(), 4u);
  EXPECT_EQ(clean[3].host, " SHOP.example ");

  // Into an empty store: the server is found by its settings, deleteExtra is
  // never taken over, and a name taken in another case is skipped.
  ASSERT_EQ(errorCode(s.api({{"action", "delete-sync-profile"}, {"id", stored()["profiles"][0]["id"]}})), "none");
  // "Gone" and "Ftp" are still stored here. Of the four entries "Shop" and "Mirror" are added,
  // "Ftp" is skipped because its name is taken, and "Elsewhere" because no server matches, which
  // gives 2 added and 4 in all.
  auto [added, trouble] = importSyncProfiles(syncEnv{s.engine.data}, *book, clean);
  EXPECT_FALSE(trouble);
  EXPECT_EQ(added, 2);
  json l = list()["syncProfiles"];
  ASSERT_EQ(l.size(), 4u) << l.dump();
  EXPECT_EQ(l[2]["name"], "Shop");
  EXPECT_EQ(l[2]["siteId"], siteA);
  // The exported profile had deleteExtra set. An import turns it off, so a restored profile does
  // not delete files until the user asks for that again.
  EXPECT_EQ(l[2]["deleteExtra"], false);
  EXPECT_EQ(l[3]["name"], "Mirror");

  // An import that adds nothing leaves the file as it is.
  const std::string before = file();
  // By now the names of the three entries with a known server are taken and "Elsewhere" still has
  // none, so nothing is left to add.
  auto again = importSyncProfiles(syncEnv{s.engine.data}, *book, clean);
  EXPECT_EQ(again.first, 0);
  EXPECT_EQ(file(), before);
}

}  // namespace
}  // namespace corvidel::testing
