// Which listed server items are an upload's leftovers, and when a swept
// folder is due to be listed again.
#include <gtest/gtest.h>

#include "transfer/upload_sweep.hpp"

namespace corvidel {
namespace {

// Checks two things with a fixed clock in place of the real one: which listed items
// staleUploadTemp takes for an upload's leftover, and when uploadSweeps says a folder is due to be
// listed. The first is a table of single entries, where one right name and time stand against near
// misses. The second is a run of calls on one object, so the order of the calls matters: due()
// itself records the folder, and keptYoung() gives it a reason to be due again.
constexpr std::int64_t now = 1'800'000'000;
const std::int64_t age = std::chrono::seconds(uploadLeftoverAge).count();
// Between the prefix and the tail stand 24 + 24 = 48 lower-case hex digits. The table's near
// misses each change one part of this: the count, the case or the tail.
const std::string ours = ".corvidel-" + std::string(24, 'a') + std::string(24, '0') + ".part";

TEST(uploadSweep, onlyAnOldRegularFileOfTheUploadsOwnNameIsALeftover) {
  struct row {
    const char* name;
    entry e;
    bool stale;
  };
  auto item = [](std::string name, std::int64_t modified, std::string kind = "file") {
    entry e;
    e.name = std::move(name);
    e.path = "/up/" + e.name;
    e.kind = std::move(kind);
    e.modified = modified;
    return e;
  };
  // Two separate fields mark a link, linkItem and link. Either one alone spares an item whose name
  // and age would otherwise make it stale.
  entry link = item(ours, now - age - 1);
  link.linkItem = true;
  entry followed = item(ours, now - age - 1);
  followed.link = true;
  const row rows[] = {
      {"old enough", item(ours, now - age - 1), true},
      {"just at the age", item(ours, now - age), false},
      {"young", item(ours, now - 5), false},
      {"from the server's future", item(ours, now + 600), false},
      {"no time", item(ours, 0), false},
      {"a folder", item(ours, now - age - 1, "folder"), false},
      {"something else", item(ours, now - age - 1, "other"), false},
      {"a link", link, false},
      {"a followed link", followed, false},
      {"47 digits", item(".corvidel-" + std::string(47, 'a') + ".part", now - age - 1), false},
      {"upper case", item(".corvidel-" + std::string(48, 'A') + ".part", now - age - 1), false},
      {"a download's part", item(".corvidel-" + std::string(64, 'a') + ".part", now - age - 1), false},
      {"another tail", item(".corvidel-" + std::string(48, 'a') + ".tmp", now - age - 1), false},
  };
  for (const row& r : rows) EXPECT_EQ(staleUploadTemp(r.e, now), r.stale) << r.name;
}

TEST(uploadSweep, aFolderIsListedOnceAndAgainOnlyWhenAYoungTemporaryItKeptIsOld) {
  uploadSweeps s;
  EXPECT_TRUE(s.due("acct", "/up", now));
  EXPECT_FALSE(s.due("acct", "/up", now + 10 * age)) << "nothing was kept: never again";
  EXPECT_TRUE(s.due("other", "/up", now)) << "each account by itself";
  EXPECT_TRUE(s.due("acct", "/up/in", now)) << "each folder by itself";

  // The earliest of two kept temporaries decides.
  s.keptYoung("acct", "/up", now - 100);
  s.keptYoung("acct", "/up", now - 10);
  // The limit is strict, as in the table: at now - 100 + age the older temporary is exactly the
  // age and not yet due, one second later it is.
  EXPECT_FALSE(s.due("acct", "/up", now - 100 + age));
  EXPECT_TRUE(s.due("acct", "/up", now - 100 + age + 1));
  EXPECT_FALSE(s.due("acct", "/up", now - 10 + age + 1)) << "swept again, and nothing kept since";
}

TEST(uploadSweep, aFullMemoryForgetsEveryFolder) {
  uploadSweeps s;
  for (std::size_t i = 0; i < uploadSweepMemory; ++i) ASSERT_TRUE(s.due("acct", "/f" + std::to_string(i), now));
  EXPECT_FALSE(s.due("acct", "/f0", now));
  EXPECT_TRUE(s.due("acct", "/one more", now));
  EXPECT_TRUE(s.due("acct", "/f0", now)) << "forgotten";
}

}  // namespace
}  // namespace corvidel
