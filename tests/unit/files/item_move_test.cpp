// Moves on this computer in real temporary folders: one table of requests
// and what each leaves where, then a move across drives (a scratch tmpfs)
// and a folder moved into its own subfolder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/item_move.hpp"
#include "missing_peer.hpp"
#include "scratch_mount.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

namespace fs = std::filesystem;
using testing::tempFolder;
using testing::writeFile;

// lstat looks at the entry itself, so a symbolic link counts as present even when its target is
// gone.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

moveItemRequest move(const std::string& path, const std::string& name, const std::string& kind,
                 const std::string& destination) {
  moveItemRequest r;
  r.item.path = path;
  r.item.name = name;
  r.item.kind = kind;
  r.destination = destination;
  return r;
}

// The rows share one tree and run in order. c.txt has to survive each refusal to be there for the
// next, and dir is refused as a file before the last row really moves it.
TEST(LocalMove, TableOfRequests) {
  tempFolder t;
  struct row {
    std::string name, kind, destination, code;  // code "none": moved (or nothing to do)
    bool movedAway;
  } rows[] = {
      {"a.txt", "file", "dst", "none", true},
      {"b.txt", "file", "src", "none", false},  // the folder it is in
      {"taken.txt", "file", "dst", "DESTINATION_EXISTS", false},
      {"c.txt", "file", "dst/", "INVALID_DESTINATION", false},
      {"c.txt", "file", "dst/../dst", "INVALID_DESTINATION", false},
      {"c.txt", "file", "", "INVALID_DESTINATION", false},
      {"c.txt", "folder", "dst", "ENTRY_CHANGED", false},
      {"dir", "file", "dst", "ENTRY_CHANGED", false},
      {"link", "file", "dst", "ENTRY_CHANGED", false},
      {"../c.txt", "file", "dst", "INVALID_ENTRY", false},
      {"c.txt", "other", "dst", "INVALID_ENTRY", false},
      {"dir", "folder", "dst", "none", true},
  };
  fs::create_directories(t / "src/dir");
  fs::create_directories(t / "dst");
  // Each file holds its own name as its content, so a later read tells which file ended up where.
  for (auto n : {"a.txt", "b.txt", "c.txt", "taken.txt"}) writeFile(t / ("src/" + std::string(n)), n);
  writeFile(t / "dst/taken.txt", "theirs");
  // The link points at a regular file, so the refusal of the link row as "file" shows that the
  // link itself is judged and not its target.
  ASSERT_EQ(::symlink("c.txt", (t / "src/link").c_str()), 0);
  for (const row& r : rows) {
    // An empty destination is handed over as it is; joined to the temporary folder it would no
    // longer test empty text.
    const std::string destination = r.destination.empty() ? "" : t / r.destination;
    auto p = moveLocalEntry(move(t / "src", r.name, r.kind, destination));
    EXPECT_EQ(testing::codeOf(p), r.code) << r.name << " → " << r.destination;
    if (p) {
      EXPECT_EQ(p->stage, "Move item");
    }
    // "../c.txt" would be looked up beside src, where no such file was made, so the check of what
    // stayed behind is left out for it.
    if (r.name.find('/') == std::string::npos) {
      EXPECT_EQ(exists(t / ("src/" + r.name)), !r.movedAway) << r.name;
    }
  }
  EXPECT_EQ(testing::readFile(t / "dst/a.txt"), "a.txt");
  // The refused move must not have replaced the file that already held the name.
  EXPECT_EQ(testing::readFile(t / "dst/taken.txt"), "theirs");
  EXPECT_TRUE(fs::is_directory(t / "dst/dir"));
}

TEST(LocalMove, IntoItsOwnSubfolderNothingMoves) {
  tempFolder t;
  fs::create_directories(t / "dir/sub");
  auto p = moveLocalEntry(move(t.path(), "dir", "folder", t / "dir/sub"));
  ASSERT_TRUE(p);
  // The exact code is left open, but it must differ from the one a move across drives gets.
  EXPECT_NE(p->code, "MOVE_UNAVAILABLE");
  EXPECT_EQ(p->stage, "Move item");
  EXPECT_TRUE(fs::is_directory(t / "dir/sub"));
  EXPECT_FALSE(exists(t / "dir/sub/dir"));
}

TEST(LocalMove, AcrossDrivesIsRefusedAndTheItemStays) {
  tempFolder t;
  testing::scratchMount other(t / "other");
  if (!other.mounted()) CORVIDEL_PEER_MISSING(other.reason());
  fs::create_directories(t / "dir");
  writeFile(t / "dir/f.txt", "f");
  // A rename cannot cross file systems. The folder holds a file so that a move done half-way would
  // show, either as content missing here or as a folder on the other side.
  auto p = moveLocalEntry(move(t.path(), "dir", "folder", other.path()));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->code, "MOVE_UNAVAILABLE");
  EXPECT_EQ(p->title, "This location does not support a safe move");
  EXPECT_EQ(testing::readFile(t / "dir/f.txt"), "f");
  EXPECT_FALSE(exists(other.path() + "/dir"));
}

}  // namespace
}  // namespace corvidel
