// The shell's checks of local items on a real tree: which file a preview
// shows and its one opening, and what a drop from the file manager hands
// the page.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "finder_drag.hpp"
#include "quick_look.hpp"
#include "test_support.hpp"

namespace corvidel::shell {
namespace {

using corvidel::testing::tempFolder;
using corvidel::testing::writeFile;

// folder/file.txt, a link beside it, a chain of links, links out of the
// folder, to a folder and to nothing, a socket, a FIFO; other/far.txt.
class localTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((root / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "folder/sub").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root / "other").c_str(), 0755), 0);
    writeFile(root / "folder/file.txt", "text\n");
    writeFile(root / "other/far.txt", "far\n");
    link("file.txt", "folder/beside");
    link("beside", "folder/chain");
    link("../other/far.txt", "folder/out");
    link(root / "other/../folder/file.txt", "folder/round");  // out and back in
    link("sub", "folder/to-folder");
    link("missing.txt", "folder/broken");
    ASSERT_EQ(::mkfifo((root / "folder/fifo").c_str(), 0644), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root / "folder/socket";
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  void TearDown() override { ::close(socket_); }

  void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), (root / at).c_str()), 0) << at;
  }

  tempFolder root;
  int socket_ = -1;
};

TEST_F(localTree, APreviewShowsARegularFileOrALinkToAFileBesideIt) {
  std::string file = root / "folder/file.txt";
  struct row {
    std::string path;
    std::optional<std::string> shown;
  };
  const row rows[] = {
      {file, file},
      {root / "folder/./file.txt", root / "folder/./file.txt"},  // a "." piece is taken as it is
      {root / "folder/beside", file},
      {root / "folder/chain", file},                               // links to the end, all beside
      {root / "folder/round", file},                               // the final target counts
      {root / "folder/out", std::nullopt},                         // a file of another folder
      {root / "folder/to-folder", std::nullopt},
      {root / "folder/broken", std::nullopt},
      {root / "folder/fifo", std::nullopt},
      {root / "folder/socket", std::nullopt},
      {root / "folder", std::nullopt},
      {root / "folder/sub/../file.txt", std::nullopt},             // ".." is refused, even where it exists
      {root / "folder/none.txt", std::nullopt},
      {"folder/file.txt", std::nullopt},                           // not absolute
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(quickLookTarget(r.path), r.shown) << r.path;
  EXPECT_FALSE(quickLookTarget(file + std::string(1, '\0'))) << "a NUL";
  EXPECT_FALSE(quickLookTarget("/" + std::string(previewPathMost, 'a'))) << "too long";
  EXPECT_FALSE(quickLookTarget(bridgeBody(3)));
}

TEST_F(localTree, ThePreviewOpensARegularFileOnceAndNothingElse) {
  int fd = openPreviewed(root / "folder/file.txt");
  ASSERT_GE(fd, 0);
  char text[8] = {};
  EXPECT_EQ(::read(fd, text, sizeof(text)), 5);  // reads block again after the open
  ::close(fd);
  // A link or a FIFO put where the checked file was: refused at the open,
  // never waiting for a writer.
  EXPECT_EQ(openPreviewed(root / "folder/beside"), -1);
  EXPECT_EQ(openPreviewed(root / "folder/fifo"), -1);
  EXPECT_EQ(openPreviewed(root / "folder/sub"), -1);
  EXPECT_EQ(openPreviewed(root / "folder/none.txt"), -1);
}

TEST_F(localTree, ADropHandsOverFilesFoldersAndLinksToThemAndNothingElse) {
  using finderDrag::entryFor;
  struct row {
    std::string path;
    const char* kind;  // nullptr: left out
    std::string target;
  };
  const std::string folder = root / "folder";
  const row rows[] = {
      {folder + "/file.txt", "file", ""},
      {folder + "/sub", "folder", ""},
      {folder + "/sub/", "folder", ""},                      // one final "/" is dropped
      {folder + "/beside", "file", folder + "/file.txt"},    // links in and out of the folder
      {folder + "/out", "file", root / "other/far.txt"},
      {folder + "/to-folder", "folder", folder + "/sub"},
      {folder + "/broken", nullptr, ""},
      {folder + "/fifo", nullptr, ""},
      {folder + "/socket", nullptr, ""},
      {folder + "/none", nullptr, ""},
      {folder + "/./file.txt", nullptr, ""},
      {folder + "/sub/../file.txt", nullptr, ""},
      {"folder/file.txt", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const auto& r : rows) {
    auto entry = entryFor(r.path);
    if (!r.kind) {
      EXPECT_FALSE(entry) << r.path;
      continue;
    }
    ASSERT_TRUE(entry) << r.path;
    std::string path = r.path.back() == '/' ? r.path.substr(0, r.path.size() - 1) : r.path;
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->name, path.substr(path.rfind('/') + 1));
    EXPECT_EQ(entry->kind, r.kind) << r.path;
    EXPECT_EQ(entry->link, !r.target.empty()) << r.path;
    EXPECT_EQ(entry->target, r.target) << r.path;
  }
  std::string longName(finderDrag::nameMost + 1, 'n');
  writeFile(root / "other" + "/" + longName.substr(0, 255), "x");
  EXPECT_TRUE(entryFor(root / "other/" + longName.substr(0, 255)));
  EXPECT_FALSE(finderDrag::name(longName));

  // The page gets them as a list; a link says what it links to.
  auto json = finderDrag::entriesJSON({*entryFor(folder + "/file.txt"), *entryFor(folder + "/to-folder")});
  EXPECT_EQ(json.dump(), R"([{"kind":"file","name":"file.txt","path":")" + folder +
                             R"(/file.txt"},{"kind":"folder","link":true,"name":"to-folder","path":")" + folder +
                             R"(/to-folder","target":")" + folder + R"(/sub"}])");
}

TEST_F(localTree, ADropOfMoreThan500ItemsHandsOverNothing) {
  std::vector<std::string> paths(finderDrag::limit, root / "folder/file.txt");
  paths.push_back(root / "folder/fifo");  // left out, yet counted
  EXPECT_EQ(finderDrag::entriesFor(std::vector<std::string>(paths.begin(), paths.end() - 1)).size(), 500u);
  EXPECT_TRUE(finderDrag::entriesFor(paths).empty());
  EXPECT_EQ(finderDrag::entriesFor({root / "folder/file.txt", root / "folder/fifo", root / "folder/sub"}).size(), 2u);
}

}  // namespace
}  // namespace corvidel::shell
