// Resumable download parts in a real folder: the gap-free beginning kept,
// the record taken up only when every field matches, the tail before the
// resume offset, a restart, and the sweep of parts older than 7 days.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "core/paths.hpp"
#include "test_support.hpp"
#include "transfer/partial_download.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// Checks that an interrupted download can go on from the bytes it already has, and only from
// those. prepareDownload opens a part for one download, writeAt fills it in any order, and keep
// leaves it with a JSON record beside it. A later prepareDownload with the same key, source,
// destination, size and time takes the pair up, and start then tells where to go on. The tests
// step in between by editing the record, leaving gaps or setting file times.
constexpr std::uint64_t block = 32 * 1024;
constexpr std::uint64_t fileSize = 32 * block;
constexpr std::int64_t fileTime = 1'700'000'000;

class Part : public ::testing::Test {
 protected:
  // The defaults describe one fixed download, so a second prepare() asks for the same part. The
  // key has a zero byte inside and needs its length of 8; as a plain literal it would end after
  // "sftp".
  fallible<partialDownload> prepare(const std::string& key = std::string("sftp\0key", 8), std::uint64_t size = fileSize,
                                    std::int64_t modified = fileTime, const std::string& source = "/srv/big.bin") {
    return prepareDownload(dir.path(), dir / "big.bin", key, source, size, true, modified);
  }
  // A kept part of `offset` bytes with its record.
  void keepPart(std::uint64_t offset) {
    // p is destroyed on return, so what the next prepare() finds comes from the disk and not from
    // an open part.
    auto p = prepare();
    ASSERT_TRUE(p);
    ASSERT_TRUE(p->writeAt(body.substr(0, offset), 0));
    ASSERT_TRUE(p->keep());
  }
  // Record names are derived from the download, so the record is found by its ending. This works
  // while the folder holds a single .json file; an empty string means there is none.
  std::string recordPath() {
    for (const std::string& n : testing::namesIn(dir.path()))
      if (n.ends_with(".json")) return dir / n;
    return {};
  }

  tempFolder dir;
  const std::string body = testing::pattern(fileSize);
};

TEST_F(Part, OnlyTheGapFreeBeginningIsKept) {
  auto p = prepare();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->resumable());
  // Blocks 0 to 9 and 11 to 15 arrived, in the order replies came.
  for (std::uint64_t b : {3, 0, 1, 12, 2, 4, 5, 6, 7, 8, 9, 11, 13, 14, 15})
    ASSERT_TRUE(p->writeAt(body.substr(b * block, block), b * block));
  // Block 10 is missing, so the beginning ends after blocks 0 to 9: 10 * 32,768 = 327,680 bytes.
  // Blocks 11 to 15 are on disk but do not count, and keep() cuts them off.
  EXPECT_EQ(p->have(), 10 * block);
  ASSERT_TRUE(p->keep());
  const std::string part = p->part();
  // Once keep() has succeeded, discard() must leave the part alone; the stat below would fail
  // otherwise.
  p->discard();
  struct stat st {};
  ASSERT_EQ(::stat(part.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 327'680);
  auto record = parseJSON(testing::readFile(recordPath()));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["offset"], 327'680);
  EXPECT_EQ(record->begin().key(), "format");
  EXPECT_EQ((st.st_mode & 0777), 0600u);

  // The same download takes it up; blocks written from there join on.
  auto again = prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->restored());
  EXPECT_EQ(again->start(), 327'680u);
  EXPECT_EQ(again->part(), part);
}

// The record is made with the part and follows it while it downloads, never
// past its gap-free beginning; a part and record as a crash leaves them are taken up.
TEST_F(Part, AGrowingPartIsRecordedWhileItDownloads) {
  // A missing or unreadable record counts as 0, so the polling below simply goes on waiting.
  auto recorded = [&] {
    auto record = parseJSON(testing::readFile(recordPath()));
    return record && record->contains("offset") ? (*record)["offset"].get<std::uint64_t>() : 0;
  };
  std::string part, record, kept, keptRecord;
  {
    auto p = prepare();
    ASSERT_TRUE(p);
    auto made = parseJSON(testing::readFile(recordPath()));
    ASSERT_TRUE(made) << "a new part has its record";
    EXPECT_EQ((*made)["offset"], 0);
    // Declared after p and therefore destroyed before it, since it works on *p.
    partCheckpoints checkpoints(*p, std::chrono::milliseconds(5));
    for (std::uint64_t b : {0, 1, 2, 4, 5}) ASSERT_TRUE(p->writeAt(body.substr(b * block, block), b * block));
    ASSERT_TRUE(testing::waitFor([&] { return recorded() == 3 * block; }, std::chrono::seconds(60)))
        << "last recorded: " << recorded();
    // Block 3 closes the gap, and blocks 4 and 5, written earlier, count at once: the offset goes
    // from 3 blocks to 6, or from 98,304 to 196,608 bytes.
    ASSERT_TRUE(p->writeAt(body.substr(3 * block, block), 3 * block));
    ASSERT_TRUE(testing::waitFor([&] { return recorded() == 6 * block; }, std::chrono::seconds(60)))
        << "last recorded: " << recorded();
    part = p->part();
    // Read before kept.json exists, because recordPath() could return either of two .json names
    // afterwards.
    record = recordPath();
    kept = dir / "kept";
    keptRecord = dir / "kept.json";
    // The second names hold on to both files as they are now, whatever happens to the first names
    // when p goes without keep(). The renames below then restore the state a crash would leave.
    ASSERT_EQ(::link(part.c_str(), kept.c_str()), 0);
    ASSERT_EQ(::link(record.c_str(), keptRecord.c_str()), 0);
  }
  ASSERT_EQ(::rename(kept.c_str(), part.c_str()), 0);
  ASSERT_EQ(::rename(keptRecord.c_str(), record.c_str()), 0);
  auto again = prepare();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->restored());
  EXPECT_EQ(again->start(), 6 * block);
  auto tail = again->tail();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(again->matchesTail(body.substr(tail->offset, tail->bytes.size())));
}

TEST_F(Part, ARecordOfAnotherDownloadIsDroppedAndTheDownloadStartsOver) {
  struct row {
    const char* name;
    std::function<void(json&)> change;
  };
  const row rows[] = {
      {"another format", [](json& r) { r["format"] = 2; }},
      {"another profile", [](json& r) { r["profile"] = "sftp other"; }},
      {"another destination", [](json& r) { r["destination"] = "/elsewhere/big.bin"; }},
      {"another size", [](json& r) { r["size"] = fileSize + 1; }},
      {"an offset past the size", [](json& r) { r["offset"] = fileSize + 1; }},
      {"no offset", [](json& r) { r["offset"] = 0; }},
      {"over 4,096 bytes", [](json& r) { r["padding"] = std::string(4096, 'x'); }},
      {"not JSON", [](json& r) { r = "x"; }},
  };
  // Serves as the yardstick for every row: after a refused record, the new one must equal this one
  // in all fields, offset 0 included.
  json fresh;  // the record a new part of this download starts with
  {
    auto p = prepare();
    ASSERT_TRUE(p);
    auto made = parseJSON(testing::readFile(recordPath()));
    ASSERT_TRUE(made);
    fresh = *made;
    p->discard();
  }
  ASSERT_EQ(fresh["offset"], 0);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    keepPart(5 * block);
    // Taken before the record is changed, because the replacement is expected under the same name.
    const std::string path = recordPath();
    auto record = parseJSON(testing::readFile(path));
    ASSERT_TRUE(record);
    r.change(*record);
    // A record turned into a string is only a sign for the "not JSON" row; broken text is written
    // in its place.
    testing::writeFile(path, record->is_string() ? std::string("{not json") : writeJSON(*record), 0600);
    auto p = prepare();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->start(), 0u);
    EXPECT_FALSE(p->restored());
    EXPECT_EQ(parseJSON(testing::readFile(path)), fresh) << "the record went, for a new one of this download";
    struct stat st {};
    ASSERT_EQ(::stat(p->part().c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0) << "under the same name, from 0";
    // Clears the folder for the next row, whose keepPart must start from an empty part.
    p->discard();
  }
  // Unknown keys alone do not make a record another download's.
  keepPart(5 * block);
  auto record = parseJSON(testing::readFile(recordPath()));
  (*record)["later"] = true;
  testing::writeFile(recordPath(), writeJSON(*record), 0600);
  EXPECT_EQ(prepare()->start(), 5 * block);
}

TEST_F(Part, TheTailBeforeTheResumeOffsetAndARestart) {
  keepPart(100'000);
  auto p = prepare();
  ASSERT_TRUE(p);
  auto t = p->tail();
  ASSERT_TRUE(t);
  // The tail is at most 65,536 bytes long and ends at the resume offset: 100,000 - 65,536 =
  // 34,464. The part of 5000 bytes below is shorter than that, so its tail is the whole part from
  // 0.
  EXPECT_EQ(t->offset, 34'464u);
  EXPECT_EQ(t->bytes, body.substr(34'464, 65'536));
  EXPECT_TRUE(p->matchesTail(body.substr(34'464, 65'536)));
  std::string changed = body.substr(34'464, 65'536);
  // One flipped bit in the last byte is enough for a mismatch; the next check passes a tail that
  // is also one byte short.
  changed.back() ^= 1;
  EXPECT_FALSE(p->matchesTail(changed));
  EXPECT_FALSE(p->matchesTail(changed.substr(1)));
  ASSERT_EQ(p->restart(), std::nullopt);
  EXPECT_EQ(p->start(), 0u);
  EXPECT_FALSE(p->restored());
  EXPECT_EQ(recordPath(), "") << "a restart drops the record";
  p->discard();

  keepPart(5000);
  auto small = prepare();
  auto whole = small->tail();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->offset, 0u);
  EXPECT_EQ(whole->bytes, body.substr(0, 5000));
}

TEST_F(Part, WithoutKeySizeOrTimeNothingIsKept) {
  // One row lacks the key, the other the time. Without either, a later file could not be told from
  // this one, so keep() refuses although a whole block was written.
  for (auto [key, modified] : {std::pair<std::string, std::int64_t>{"", fileTime}, {"key", 0}}) {
    auto p = prepare(key, fileSize, modified);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->resumable());
    EXPECT_TRUE(partName(baseName(p->part()))) << p->part();
    ASSERT_TRUE(p->writeAt(body.substr(0, block), 0));
    EXPECT_FALSE(p->keep());
    p->discard();
    EXPECT_TRUE(testing::namesIn(dir.path()).empty());
  }
  // Different accounts, sources or destinations never share a part.
  EXPECT_NE(resumeID("a", "/s", "/d"), resumeID("b", "/s", "/d"));
  EXPECT_NE(resumeID("a", "/s", "/d"), resumeID("a", "/s2", "/d"));
  EXPECT_EQ(resumeID("a", "/s", "/d").size(), 64u);
}

TEST_F(Part, PartsUntouchedForMoreThanSevenDaysAreSwept) {
  // The sweep is given its time instead of reading the clock, so the ages below are exact to the
  // second.
  const std::int64_t now = 1'800'000'000;
  const std::string hex(64, 'c');
  struct row {
    std::string name;
    std::int64_t age;
    bool stays;
  };
  // An age of exactly the lifetime stays and one second more goes, for a record as well as for a
  // part. The last two are twice that old but stay because of their names: one has 48 characters
  // where a resume id has 64, the other lacks the prefix.
  const row rows[] = {
      {".corvidel-" + hex + ".part", resumePartLifetime + 1, false},
      {".corvidel-" + std::string(64, 'd') + ".part.json", resumePartLifetime + 1, false},
      {".corvidel-" + std::string(64, 'e') + ".part", resumePartLifetime, true},
      {".corvidel-" + std::string(48, 'f') + ".part", resumePartLifetime * 2, true},
      {"report.part", resumePartLifetime * 2, true},
  };
  for (const row& r : rows) {
    testing::writeFile(dir / r.name, "x");
    timespec times[2] = {{now - r.age, 0}, {now - r.age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / r.name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  auto root = rooted::open(dir.path());
  ASSERT_TRUE(root);
  sweepResumeParts(*root, now);
  auto left = testing::namesIn(dir.path());
  for (const row& r : rows)
    EXPECT_EQ(std::count(left.begin(), left.end(), r.name), r.stays ? 1 : 0) << r.name;
}

}  // namespace
}  // namespace corvidel
