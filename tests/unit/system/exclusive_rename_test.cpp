/*
 * Moves items between two folders opened as roots on a real file system and checks both sides
 * afterwards. A move answers with an optional error: empty means it went through, and a held one
 * is compared by errno. The cases cover a taken name, a missing source, names that are not single
 * elements, a folder moved below itself and a move between mounts.
 */
#include "system/exclusive_rename.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

rooted openRoot(const std::string& path) {
  auto r = rooted::open(path);
  EXPECT_TRUE(r) << path;
  return std::move(*r);
}

TEST(ExclusiveRename, MovesButNeverReplaces) {
  testing::tempFolder t;
  ::mkdir((t / "a").c_str(), 0755);
  ::mkdir((t / "b").c_str(), 0755);
  testing::writeFile(t / "a/one", "source");
  testing::writeFile(t / "b/taken", "kept");
  testing::writeFile(t / "a/two", "other");
  rooted a = openRoot(t / "a"), b = openRoot(t / "b");

  EXPECT_FALSE(moveLocalExclusive(a, "one", b, "moved"));
  EXPECT_EQ(testing::readFile(t / "b/moved"), "source");

  auto onto = moveLocalExclusive(a, "two", b, "taken");
  ASSERT_TRUE(onto);
  EXPECT_TRUE(onto->is(EEXIST));
  // EEXIST comes from an exclusive rename that works, so it must not be counted as lack of
  // support.
  EXPECT_FALSE(exclusiveRenameUnsupported(*onto));
  EXPECT_EQ(testing::readFile(t / "a/two"), "other");
  EXPECT_EQ(testing::readFile(t / "b/taken"), "kept");

  auto gone = moveLocalExclusive(a, "one", b, "again");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->is(ENOENT));

  // Names are single elements: nothing is resolved outside the folders.
  for (auto [from, to] : {std::pair{"../b/moved", "x"}, {"two", "../escaped"}, {"two", ".."}}) {
    // The first move made b/moved, so "../b/moved" does lead to a file: EINVAL shows the name
    // itself is refused, where a lookup would have succeeded.
    auto e = moveLocalExclusive(a, from, b, to);
    ASSERT_TRUE(e) << from << " " << to;
    EXPECT_TRUE(e->is(EINVAL));
  }
  struct stat st {};
  EXPECT_NE(::stat((t / "escaped").c_str(), &st), 0);
}

TEST(ExclusiveRename, FolderIntoItselfIsNotMistakenForUnsupported) {
  testing::tempFolder t;
  ::mkdir((t / "outer").c_str(), 0755);
  ::mkdir((t / "outer/inner").c_str(), 0755);
  rooted top = openRoot(t.path()), inner = openRoot(t / "outer/inner");
  // renameat2 gives EINVAL both for a folder moved below itself and for a flag the file system
  // does not support, so the errno alone cannot tell the two apart.
  auto e = moveLocalExclusive(top, "outer", inner, "outer");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(EINVAL));
  EXPECT_FALSE(exclusiveRenameUnsupported(*e));
}

TEST(ExclusiveRename, AcrossFileSystemsFailsWithEXDEV) {
  testing::tempFolder t;
  testing::scratchMount other(t / "other");
  if (!other.mounted()) CORVIDEL_PEER_MISSING(other.reason());
  testing::writeFile(t / "file", "x");
  rooted here = openRoot(t.path()), there = openRoot(other.path());
  auto e = moveLocalExclusive(here, "file", there, "file");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->is(EXDEV));
  EXPECT_EQ(testing::readFile(t / "file"), "x");
}

}  // namespace
}  // namespace corvidel
