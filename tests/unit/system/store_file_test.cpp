// The one reader of the engine's stores: what it refuses, and where its
// limit falls.
#include "system/store_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// The limit is inclusive: 10 bytes are read whole, 11 are refused with EFBIG and not cut short.
TEST(StoreFile, ReadsOnlyARegularFileWithinItsLimit) {
  tempFolder tmp;
  constexpr std::size_t limit = 10;
  writeFile(tmp / "exact", std::string(limit, 'x'));
  writeFile(tmp / "over", std::string(limit + 1, 'x'));
  writeFile(tmp / "target", "whole");
  ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
  // Nobody writes to this fifo, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((tmp / "folder").c_str(), 0700), 0);
  struct row {
    const char* name;
    int number;  // 0: read
  };
  const row rows[] = {{"exact", 0}, {"over", EFBIG}, {"missing", ENOENT}, {"link", ELOOP},
                      {"fifo", EINVAL}, {"folder", EISDIR}};
  for (const row& r : rows) {
    // Starts filled, so the failing rows prove that the reader empties it.
    std::string out = "left over";
    auto e = readStoreFile(tmp / r.name, limit, out);
    if (r.number == 0) {
      EXPECT_FALSE(e) << r.name << ": " << e->message();
      EXPECT_EQ(out, std::string(limit, 'x')) << r.name;
      continue;
    }
    ASSERT_TRUE(e) << r.name;
    EXPECT_TRUE(e->is(r.number)) << r.name << ": " << e->message();
    EXPECT_EQ(out, "") << r.name;
    // Of the failing rows, "over", "link" and "fifo" count as foreign; a missing file and a folder
    // do not.
    EXPECT_EQ(foreignStore(*e), r.number != ENOENT && r.number != EISDIR) << r.name;
  }
}

}  // namespace
}  // namespace corvidel::testing
