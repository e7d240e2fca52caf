// Hidden temporaries of local work: publishing never replaces, an unpublished
// one goes with everything in it, and the sweep takes only old leftovers of
// the exact form that nobody holds, never through a link.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "crash_testing.hpp"
#include "system/held_temporary.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// Each temporary lives in a block of its own, because the end of its scope is what removes an
// unpublished one; the checks after the block see what is left.
TEST(HeldTemporary, PublishNeverReplacesAndAnUnpublishedOneGoesWhole) {
  tempFolder dir;
  auto root = rooted::open(dir.path());
  ASSERT_TRUE(root);
  writeFile(dir / "taken", "theirs");
  {
    auto held = heldTemporary::create(*root, "", heldTemporary::kind::file, 0600);
    ASSERT_TRUE(held);
    EXPECT_TRUE(heldTemporaryName(held->name()));
    ASSERT_EQ(::write(held->fd(), "mine", 4), 4);
    // A refused publish leaves the temporary held and usable: the same one is published as "free"
    // just below.
    auto refused = held->publish("taken");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is(EEXIST));
    EXPECT_EQ(readFile(dir / "taken"), "theirs");
    EXPECT_FALSE(held->publish("free"));
  }
  EXPECT_EQ(readFile(dir / "free"), "mine");

  tempFolder outside;
  writeFile(outside / "keep.txt", "keep");
  {
    auto held = heldTemporary::create(*root, "", heldTemporary::kind::folder, 0700);
    ASSERT_TRUE(held);
    fs::create_directories(dir / (held->name() + "/sub"));
    writeFile(dir / (held->name() + "/sub/f"), "x");
    // The link sits two levels down, so removing the tree has to unlink it and not walk into the
    // folder it points to.
    fs::create_directory_symlink(outside.path(), dir / (held->name() + "/sub/out"));
  }
  // The published file outlives its holder, while the hidden folder is gone with "sub" and all
  // below it.
  EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"free", "taken"}));
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

TEST(HeldTemporary, TheSweepTakesOnlyOldUnheldLeftoversOfItsForm) {
  tempFolder dir, outside;
  writeFile(outside / "keep.txt", "keep");
  auto root = rooted::open(dir.path());
  ASSERT_TRUE(root);
  const std::string hex = "0123456789abcdef";
  // Created before the table, which needs its name, and kept in scope to the end so that it is
  // still held while the sweep runs.
  auto held = heldTemporary::create(*root, "", heldTemporary::kind::folder, 0700);
  ASSERT_TRUE(held);

  // One leftover each, with whether the sweep should remove it. The ages 11 and 9 fall on either
  // side of the sweep's limit, and the name with an extra 0 has 17 hex digits where the form has
  // 16.
  struct row {
    std::string name;
    std::string what;  // "file", "folder", "link"
    int minutes;       // age
    bool swept;
  } rows[] = {
      {".corvidel-" + hex + ".part", "file", 11, true},
      {".corvidel-fedcba9876543210.part", "folder", 11, true},
      {".corvidel-1111222233334444.part", "file", 9, false},             // young: its writer may be busy
      {".corvidel-aaaabbbbccccdddd.part", "link", 11, false},            // a link is never ours
      {".corvidel-" + hex + "0.part", "file", 11, false},                // other lengths, cases and forms
      {".corvidel-0123456789ABCDEF.part", "file", 11, false},
      {".corvidel-" + hex + ".zip.part", "file", 11, false},
      {"corvidel-" + hex + ".part", "file", 11, false},
      {held->name(), "held", 11, false},                                  // its writer holds it
  };
  // The "held" row matches none of the branches, since create() already made its folder; it is
  // only aged.
  for (const row& r : rows) {
    const std::string path = dir / r.name;
    if (r.what == "file") writeFile(path, "left");
    if (r.what == "folder") {
      fs::create_directories(path + "/deep/er");
      writeFile(path + "/deep/er/f", "left");
      fs::create_directory_symlink(outside.path(), path + "/deep/out");
    }
    if (r.what == "link") fs::create_directory_symlink(outside.path(), path);
    // Ageing comes last, because adding entries to a folder renews its modification time.
    ASSERT_TRUE(ageItem(path, r.minutes)) << r.name;
  }
  sweepTemporaries(*root);
  for (const row& r : rows) {
    struct stat st {};
    // lstat looks at the link itself, so the link row is judged by its own presence and not by its
    // target's. A swept row gives -1, and -1 != 0 equals true.
    EXPECT_EQ(::lstat((dir / r.name).c_str(), &st) != 0, r.swept) << r.name;
  }
  EXPECT_EQ(namesIn(outside.path()), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(readFile(outside / "keep.txt"), "keep");
}

}  // namespace
}  // namespace corvidel
