// The local snapshot reader against a file changed between its steps: the
// hook of the rules runs the change exactly there, so no test waits for a
// race. Also its limits, one byte on either side, and what it refuses.
#include "files/snapshot.hpp"
#include "snapshot_testing.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

namespace corvidel {
namespace {


using testing::codeOfRead;
using testing::refusal;
using testing::testRules;

class LocalSnapshot : public ::testing::Test {
 protected:
  std::string file() const { return dir / "file.txt"; }
  testing::tempFolder dir;
};

TEST_F(LocalSnapshot, ReadsTheWholeFileAndShowsItsFirstBytes) {
  testing::writeFile(file(), "0123456789abcdefgh");
  auto r = testRules(100);
  std::string seen;
  std::int64_t seenSize = -1;
  r.peek = [&](std::string_view header, std::int64_t size) -> std::optional<problem> {
    seen = std::string(header);
    seenSize = size;
    return std::nullopt;
  };
  auto bytes = readLocalSnapshot(dir.path(), "file.txt", r);
  ASSERT_TRUE(bytes) << bytes.failure().code;
  EXPECT_EQ(*bytes, "0123456789abcdefgh");
  EXPECT_EQ(seen, "0123456789ab");
  EXPECT_EQ(seenSize, 18);

  // A refusal of the early look ends the read.
  r.peek = [](std::string_view, std::int64_t) -> std::optional<problem> { return refusal("PEEKED"); };
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "file.txt", r)), "PEEKED");

  // A file shorter than the header is no error; an empty one neither.
  testing::writeFile(file(), "");
  r.peek = [&](std::string_view header, std::int64_t size) -> std::optional<problem> {
    seen = std::string(header);
    seenSize = size;
    return std::nullopt;
  };
  EXPECT_EQ(readLocalSnapshot(dir.path(), "file.txt", r).value(), "");
  EXPECT_EQ(seenSize, 0);
}

TEST_F(LocalSnapshot, ChangesBetweenStepsAreSeen) {
  struct row {
    const char* what;
    snapshotStep at;
    std::function<void(const std::string& path)> change;
    const char* code;
  };
  auto append = [](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "+", 1), 1);
    ::close(fd);
  };
  auto replace = [&](const std::string& path) {
    testing::writeFile(dir / "other", "another file of its own");
    ASSERT_EQ(::rename((dir / "other").c_str(), path.c_str()), 0);
  };
  auto fifo = [](const std::string& path) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  };
  auto link = [&](const std::string& path) {
    testing::writeFile(dir / "target", "the link's target");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink((dir / "target").c_str(), path.c_str()), 0);
  };
  auto touch = [](const std::string& path) {
    timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  const row rows[] = {
      {"appended before the read", snapshotStep::opened, append, "ENTRY_CHANGED"},
      {"appended after the header", snapshotStep::read, append, "ENTRY_CHANGED"},
      {"touched after the read", snapshotStep::ended, touch, "ENTRY_CHANGED"},
      {"rewritten in place after the read, its times put back", snapshotStep::ended,
       [](const std::string& path) { ASSERT_TRUE(testing::rewriteKeepingTimes(path)); }, "ENTRY_CHANGED"},
      {"another inode between the look and the open", snapshotStep::looked, replace, "ENTRY_CHANGED"},
      // A plain open of a FIFO would wait for a writer that never comes.
      {"a FIFO swapped in", snapshotStep::looked, fifo, "ENTRY_CHANGED"},
      {"a link swapped in", snapshotStep::looked, link, "ENTRY_CHANGED"},
      {"nothing changed", snapshotStep::ended, [](const std::string&) {}, "none"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    ::unlink(file().c_str());
    testing::writeFile(file(), "twenty bytes of text");
    auto rs = testRules(1000);
    bool done = false;
    rs.between = [&](snapshotStep step, std::size_t) {
      if (step != r.at || done) return;
      done = true;
      r.change(file());
    };
    EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "file.txt", rs)), r.code);
    EXPECT_TRUE(done);
  }
}

TEST_F(LocalSnapshot, LimitsOneByteEitherSide) {
  struct row {
    std::size_t size;
    std::size_t grows;  // bytes appended once the file is open
    const char* code;
  };
  const row rows[] = {
      {99, 0, "none"}, {100, 0, "none"}, {101, 0, "TOO_LARGE"},
      // Grown past the limit after the look: refused by what was read.
      {100, 1, "TOO_LARGE"},
  };
  for (const row& r : rows) {
    testing::writeFile(file(), std::string(r.size, 'x'));
    auto rs = testRules(100);
    rs.between = [&](snapshotStep step, std::size_t) {
      if (step == snapshotStep::opened && r.grows)
        testing::writeFile(file(), std::string(r.size + r.grows, 'x'));
    };
    auto bytes = readLocalSnapshot(dir.path(), "file.txt", rs);
    EXPECT_EQ(codeOfRead(bytes), r.code) << r.size << " + " << r.grows;
    if (bytes) {
      EXPECT_EQ(bytes->size(), r.size);
    }
  }
}

TEST_F(LocalSnapshot, OnlyRegularFilesInsideTheFolder) {
  ::mkdir((dir / "folder").c_str(), 0755);
  ::symlink("/etc/hostname", (dir / "link").c_str());
  ::mkfifo((dir / "pipe").c_str(), 0644);
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "folder", testRules(100))), "NOT_FILE");
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "link", testRules(100))), "NOT_FILE");
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "pipe", testRules(100))), "NOT_FILE");
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "missing", testRules(100))), "LOCAL_PATH_NOT_FOUND");
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir / "missing", "x", testRules(100))), "LOCAL_PATH_NOT_FOUND");
  // A name is one element: nothing below or above the folder is read.
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "../etc/hostname", testRules(100))), "OPERATION_FAILED");
  EXPECT_EQ(codeOfRead(readLocalSnapshot(dir.path(), "folder/x", testRules(100))), "OPERATION_FAILED");
}

}  // namespace
}  // namespace corvidel
