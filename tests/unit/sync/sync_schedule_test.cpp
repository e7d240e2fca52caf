// The record of scheduled runs: failures in a row and the pause they make,
// the resume, the history line that follows only a written record, and the
// lookup of a profile that may run on its schedule.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "servers/sites.hpp"
#include "sync/sync_schedule.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// The site and the profiles below share this 48-character id. It is how the lookup gets from a
// profile to its server, so changing it on one side only would end in SYNC_PROFILE_SERVER.
const std::string scheduleSiteA = std::string(47, 'a') + "1";

// Leaves id and schedule unset. A test that stores the profile sets the id itself, and the
// schedule where the lookup needs one.
syncProfile profileNamed(const std::string& name, const std::string& local = "/home/me/site") {
  syncProfile p;
  p.name = name;
  p.siteId = scheduleSiteA;
  p.localPath = local;
  p.remotePath = "/var/www";
  p.direction = "upload";
  p.compare = "size-time";
  return p;
}

class ScheduledRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    site s;
    s.id = scheduleSiteA;
    s.name = "Shop";
    s.profile = sftpAccount("shop.example", "deploy");
    ASSERT_EQ(writeSites(data.path(), {s}, "", {}), std::nullopt);
    syncProfile p = profileNamed("Shop");
    p.schedule = syncSchedule{15, "", 100};
    p.id = "one";
    ASSERT_EQ(writeSyncProfiles(data.path(), {p}), std::nullopt);
  }
  // Records one run of profile "one". The values 77 and 5 are decoys: the tests expect the count
  // to come from the stored record and the time from the clock in env.
  syncAnswer ran(const std::string& result, const std::string& reason = "", std::int64_t done = 0) {
    syncScheduledRun r;
    r.result = result;
    r.reason = reason;
    r.done = done;
    r.failures = 77;  // never taken from the request
    r.at = 5;
    // The callback reports success and keeps the entry, so an empty `lines` means that no history
    // line was asked for.
    return recordScheduledRun(env, "one", r, [this](historyEntry e) -> std::optional<error> {
      lines.push_back(e);
      return std::nullopt;
    });
  }

  // Must stay above env, whose initializer reads data.path(); members are built in the order they
  // are declared.
  tempFolder data;
  syncEnv env{data.path(), [] { return std::time_t{1'800'000'000}; }};
  std::vector<historyEntry> lines;
  std::mutex mu;
};

TEST_F(ScheduledRuns, FailuresInARowPauseAndAnyOtherResultOrAResumeLiftsThePause) {
  // Results run failed, skipped, failed and the count goes 1, 2, 3, so a skipped run counts like a
  // failed one.
  for (int i = 1; i <= 3; ++i) {
    syncAnswer a = ran(i == 2 ? "skipped" : "failed", "SYNC_SCHEDULE_SIGN_IN");
    ASSERT_FALSE(a.error) << a.error->code;
    EXPECT_EQ((*a.profiles)[0].scheduled->failures, i);
  }
  EXPECT_EQ(codeOf(scheduledProfile(data.path(), mu, "one").takeFailure()), "SYNC_SCHEDULE_PAUSED");
  syncAnswer resumed = resumeSchedule(env, "one");
  ASSERT_FALSE(resumed.error);
  const auto& rec = *(*resumed.profiles)[0].scheduled;
  EXPECT_EQ(rec.failures, 0);
  EXPECT_EQ(rec.result, "failed") << "a resume changes nothing else";
  EXPECT_EQ(rec.at, 1'800'000'000);
  EXPECT_TRUE(scheduledProfile(data.path(), mu, "one"));

  // Brings the count from 0 to 1 first; otherwise the 0 after "done" could be a value that was
  // never touched.
  ran("failed", "X");
  syncAnswer done = ran("done", "", 4);
  EXPECT_EQ((*done.profiles)[0].scheduled->failures, 0);
  EXPECT_EQ((*done.profiles)[0].scheduled->done, 4);

  // A reason in lower case, an unknown result and a missing run are each refused as invalid. A
  // "done" without a reason is accepted, for which codeOf gives "none".
  EXPECT_EQ(codeOf(ran("failed", "lower_case").error), "SYNC_PROFILE_INVALID");
  EXPECT_EQ(codeOf(ran("finished").error), "SYNC_PROFILE_INVALID");
  EXPECT_EQ(codeOf(recordScheduledRun(env, "one", std::nullopt, nullptr).error), "SYNC_PROFILE_INVALID");
  EXPECT_EQ(codeOf(ran("done").error), "none");
  EXPECT_EQ(codeOf(recordScheduledRun(env, "gone", syncScheduledRun{0, "done", 0, 0, 0, 0, "", 0}, nullptr).error),
            "SYNC_PROFILE_NOT_FOUND");

  // At the ceiling the count stays.
  auto f = readSyncProfiles(data.path()).store.profiles;
  // Sets the count directly in the store instead of recording a thousand runs. The runs above have
  // already created the record, which this dereference relies on.
  f[0].scheduled->failures = 1000;
  ASSERT_EQ(writeSyncProfiles(data.path(), f), std::nullopt);
  EXPECT_EQ((*ran("skipped", "SYNC_SCHEDULE_SFTP").profiles)[0].scheduled->failures, 1000);
}

TEST_F(ScheduledRuns, EachRecordedRunHasItsHistoryLine) {
  ran("waiting");
  ran("failed", "PLAN_ITEM_FAILED");
  ran("up-to-date");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].kind, "scheduled-sync");
  EXPECT_EQ(lines[0].result, "waiting");
  // The clock counts seconds and the history milliseconds: 1'800'000'000 becomes
  // 1'800'000'000'000.
  EXPECT_EQ(lines[0].time, 1'800'000'000'000);
  EXPECT_EQ(lines[0].protocol, "sftp");
  EXPECT_EQ(lines[0].host, "shop.example");
  EXPECT_EQ(lines[0].source, "/home/me/site");
  EXPECT_EQ(lines[0].destination, "/var/www");
  EXPECT_EQ(lines[1].result, "failed");
  EXPECT_EQ(lines[1].errorCode, "PLAN_ITEM_FAILED");
  // The history has its own word here: "up-to-date" becomes "completed", while "waiting" and
  // "failed" are kept as they are.
  EXPECT_EQ(lines[2].result, "completed");
}

TEST_F(ScheduledRuns, ARecordThatCannotBeStoredLeavesNoHistoryLine) {
  // A store a few bytes under the size limit: the record of a run would
  // take it over, so the write is refused.
  std::vector<syncProfile> big{readSyncProfiles(data.path()).store.profiles[0]};
  // Measures by really writing, so after each call the file holds exactly the list that was passed
  // in.
  auto sizeWith = [&](const std::vector<syncProfile>& profiles) {
    EXPECT_EQ(writeSyncProfiles(data.path(), profiles), std::nullopt);
    return readFile(data / "sync-profiles.json").size();
  };
  // Quotes and backslashes are written escaped: two bytes each.
  auto padded = [](int n, std::size_t quotes, std::size_t slashes) {
    syncProfile p = profileNamed("p" + std::to_string(n), "/" + std::string(quotes, '"'));
    p.remotePath = "/" + std::string(slashes, '\\');
    p.id = "id" + std::to_string(n);
    return p;
  };
  int n = 0;
  // A full profile adds 2 × 4095 × 2 = 16,380 bytes of escaped characters. The margin of 16'700
  // leaves 320 bytes for its other fields, so the next write still fits.
  for (std::size_t size = sizeWith(big); size + 16'700 < syncProfilesFileLimit;) {
    big.push_back(padded(n++, 4095, 4095));
    size = sizeWith(big);
  }
  big.push_back(padded(n, 0, 0));
  // Halved because each character takes two bytes, with 40 bytes kept free. With 10,040 bytes
  // left, room is 5000 characters.
  const std::size_t room = (syncProfilesFileLimit - sizeWith(big) - 40) / 2;
  // Two paths hold at most 4095 padding characters each. The check also stops a wrapped value,
  // since the subtraction is unsigned.
  ASSERT_LE(room, 8190u);
  // The second share is the remainder, so an odd room loses nothing: 5001 splits into 2500 and
  // 2501.
  big.back() = padded(n, room / 2, room - room / 2);
  // This call also stores the final list. The file must still read without a fault afterwards, so
  // that the refusal below comes from the added record alone.
  ASSERT_GT(sizeWith(big), syncProfilesFileLimit - 50);
  ASSERT_TRUE(readSyncProfiles(data.path()).fault == syncReadFault::none);
  const std::string before = readFile(data / "sync-profiles.json");

  syncAnswer a = ran("done", "", 3);
  EXPECT_EQ(codeOf(a.error), "SYNC_PROFILE_STORE");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(readFile(data / "sync-profiles.json"), before);
}

TEST_F(ScheduledRuns, TheLookupRefusesWhatCannotRunOnItsSchedule) {
  EXPECT_EQ(codeOf(scheduledProfile(data.path(), mu, "nope").takeFailure()), "SYNC_PROFILE_NOT_FOUND");
  auto f = readSyncProfiles(data.path()).store.profiles;
  f[0].schedule.reset();
  syncProfile orphan = profileNamed("Orphan");
  orphan.id = "two";
  // No stored site has this id. The profile does have a schedule, so the lookup gets past
  // SYNC_SCHEDULE_OFF and fails on the server.
  orphan.siteId = "removed";
  orphan.schedule = syncSchedule{0, "02:30", 1};
  f.push_back(orphan);
  ASSERT_EQ(writeSyncProfiles(data.path(), f), std::nullopt);
  EXPECT_EQ(codeOf(scheduledProfile(data.path(), mu, "one").takeFailure()), "SYNC_SCHEDULE_OFF");
  EXPECT_EQ(codeOf(scheduledProfile(data.path(), mu, "two").takeFailure()), "SYNC_PROFILE_SERVER");
  // An unreadable file is never set aside by the lookup.
  writeFile(data / "sync-profiles.json", "{");
  EXPECT_EQ(codeOf(scheduledProfile(data.path(), mu, "one").takeFailure()), "SYNC_PROFILE_STORE");
  EXPECT_EQ(readFile(data / "sync-profiles.json"), "{");
}

}  // namespace
}  // namespace corvidel::testing
