/*
 * Trashes real items and checks where they land, what their info files say and which errors come
 * back. The fixture points XDG_DATA_HOME into a temporary folder, so the home trash starts out
 * missing and the user's own is left alone. An item goes to files/ and its record to info/ under
 * the same name plus ".trashinfo", and the tests check that the two stay in step, also after a
 * failed try. The last two tests need a second mount, where the trash lies at the mount's top or
 * cannot be made at all.
 */
#include "system/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// Uses lstat, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Every test trashes into a home trash of its own.
class Trash : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_DATA_HOME");
    // Copied into a string, because the setenv that follows may invalidate the pointer from
    // getenv. An unset variable stays distinct from an empty one, so TearDown can restore either.
    saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  std::string homeTrash() const { return home / "data/Trash"; }

  testing::tempFolder home, work;
  std::optional<std::string> saved;
};

TEST_F(Trash, MovesToTheHomeTrashWithItsInfo) {
  ::mkdir((work / "folder").c_str(), 0755);
  // The space and the percent sign must be escaped in the info's Path, as %20 and %25, while the
  // trashed file keeps its plain name.
  testing::writeFile(work / "folder/report 100%.txt", "content");
  auto folder = rooted::open(work / "folder");
  ASSERT_TRUE(folder);

  auto where = moveToTrash(*folder, "report 100%.txt");
  ASSERT_TRUE(where) << where.failure().message();
  EXPECT_EQ(*where, homeTrash() + "/files/report 100%.txt");
  EXPECT_EQ(testing::readFile(*where), "content");
  EXPECT_FALSE(exists(work / "folder/report 100%.txt"));
  std::string info = testing::readFile(homeTrash() + "/info/report 100%.txt.trashinfo");
  // rfind at position 0 tests for a prefix; the deletion date after it varies from run to run.
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + work.path() + "/folder/report%20100%25.txt\nDeletionDate=", 0), 0u)
      << info;

  // A second item of the same name gets a name of its own; nothing is replaced.
  testing::writeFile(work / "folder/report 100%.txt", "newer");
  auto second = moveToTrash(*folder, "report 100%.txt");
  ASSERT_TRUE(second);
  // The number goes after the extension, and the info file takes the same numbered name.
  EXPECT_EQ(*second, homeTrash() + "/files/report 100%.txt.2");
  EXPECT_EQ(testing::readFile(homeTrash() + "/files/report 100%.txt"), "content");
  EXPECT_TRUE(exists(homeTrash() + "/info/report 100%.txt.2.trashinfo"));

  // Folders and links go whole, and a link is moved, never its target.
  ::mkdir((work / "folder/sub").c_str(), 0755);
  testing::writeFile(work / "folder/sub/inside", "x");
  ASSERT_EQ(::symlink("sub", (work / "folder/link").c_str()), 0);
  auto sub = moveToTrash(*folder, "sub");
  // "sub" has already left the folder, so the link dangles at this point and can only be moved as
  // itself.
  auto link = moveToTrash(*folder, "link");
  ASSERT_TRUE(sub && link);
  EXPECT_EQ(testing::readFile(*sub + "/inside"), "x");
  EXPECT_TRUE(exists(*link));
}

TEST_F(Trash, StaleItemWithoutInfoKeepsItsName) {
  ::mkdir((home / "data").c_str(), 0700);
  ::mkdir(homeTrash().c_str(), 0700);
  ::mkdir((homeTrash() + "/files").c_str(), 0700);
  // An item in files/ with no info beside it: the name looks free in info/ and only the move finds
  // it taken, so the next name has to be tried.
  testing::writeFile(homeTrash() + "/files/a.txt", "stale");
  testing::writeFile(work / "a.txt", "new");
  auto folder = rooted::open(work.path());
  ASSERT_TRUE(folder);
  auto where = moveToTrash(*folder, "a.txt");
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, homeTrash() + "/files/a.txt.2");
  EXPECT_EQ(testing::readFile(homeTrash() + "/files/a.txt"), "stale");
  EXPECT_FALSE(exists(homeTrash() + "/info/a.txt.trashinfo"));  // the failed try's info is gone
}

TEST_F(Trash, MissingItemOrFolderIsTheNotExistError) {
  ::mkdir((work / "folder").c_str(), 0755);
  auto folder = rooted::open(work / "folder");
  ASSERT_TRUE(folder);
  auto missing = moveToTrash(*folder, "never-there");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.failure().is(ENOENT));
  // A move that fails must leave no info behind for an item that never arrived.
  EXPECT_FALSE(exists(homeTrash() + "/info/never-there.trashinfo"));

  ::rmdir((work / "folder").c_str());
  // The folder is still held open but has been removed from disk, which gives the same ENOENT as a
  // missing item.
  auto removed = moveToTrash(*folder, "x");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.failure().is(ENOENT));
}

TEST_F(Trash, FolderRenamedAfterItWasOpenedStillFindsTheItem) {
  ::mkdir((work / "before").c_str(), 0755);
  testing::writeFile(work / "before/item", "x");
  auto folder = rooted::open(work / "before");
  ASSERT_TRUE(folder);
  // The handle was opened under the old path, so the item can only be reached through the open
  // folder, and its path has to be looked up afresh for the info.
  ASSERT_EQ(::rename((work / "before").c_str(), (work / "after").c_str()), 0);
  auto where = moveToTrash(*folder, "item");
  ASSERT_TRUE(where) << where.failure().message();
  EXPECT_FALSE(exists(work / "after/item"));
  // The info records where the item was when it was trashed.
  EXPECT_NE(testing::readFile(homeTrash() + "/info/item.trashinfo").find("Path=" + work.path() + "/after/item\n"),
            std::string::npos);
}

TEST_F(Trash, OtherFileSystemUsesTheTrashAtItsTop) {
  testing::scratchMount other(work / "mnt");
  if (!other.mounted()) CORVIDEL_PEER_MISSING(other.reason());
  const std::string uid = std::to_string(::geteuid());
  ::mkdir((other.path() + "/deep").c_str(), 0755);
  testing::writeFile(other.path() + "/deep/file", "x");
  auto folder = rooted::open(other.path() + "/deep");
  ASSERT_TRUE(folder);

  auto where = moveToTrash(*folder, "file");
  ASSERT_TRUE(where) << where.failure().message();
  // No shared .Trash exists yet, so the user's own .Trash-uid folder is made at the top of the
  // mount.
  EXPECT_EQ(*where, other.path() + "/.Trash-" + uid + "/files/file");
  // The info of a top-of-mount trash holds the path relative to that top.
  std::string info = testing::readFile(other.path() + "/.Trash-" + uid + "/info/file.trashinfo");
  EXPECT_NE(info.find("\nPath=deep/file\n"), std::string::npos) << info;
  EXPECT_FALSE(exists(homeTrash() + "/files/file"));

  // A shared .Trash with the sticky bit gets a folder per user.
  ASSERT_EQ(::mkdir((other.path() + "/.Trash").c_str(), 01777), 0);
  ::chmod((other.path() + "/.Trash").c_str(), 01777);
  testing::writeFile(other.path() + "/deep/second", "y");
  // The .Trash-uid folder of the first move is still there, yet the shared .Trash now comes first.
  auto shared = moveToTrash(*folder, "second");
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, other.path() + "/.Trash/" + uid + "/files/second");
}

TEST_F(Trash, ReadOnlyFileSystemHasNoTrash) {
  testing::scratchMount other(work / "mnt");
  if (!other.mounted()) CORVIDEL_PEER_MISSING(other.reason());
  // Written before the remount, as nothing can be created afterwards.
  testing::writeFile(other.path() + "/file", "x");
  ASSERT_TRUE(other.makeReadOnly());
  auto folder = rooted::open(other.path());
  ASSERT_TRUE(folder);
  auto where = moveToTrash(*folder, "file");
  ASSERT_FALSE(where);
  EXPECT_TRUE(isTrashUnavailable(where.failure())) << where.failure().message();
  EXPECT_EQ(where.failure().message(), "the Trash is unavailable for this item");
  // With no trash to take it, the item stays where it was and is not deleted instead.
  EXPECT_TRUE(exists(other.path() + "/file"));
}

}  // namespace
}  // namespace corvidel
