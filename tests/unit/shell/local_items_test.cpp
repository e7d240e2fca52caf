// The shell's checks of local items on a real tree: which file a preview
// shows and its one opening, what a drop from the file manager hands the
// page, the rows a drag out may take, and the private folders of promised
// downloads.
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
  // Relative link targets are resolved from the folder that holds the link, so "file.txt" means
  // folder/file.txt. The mkdir calls fail if root already holds these names.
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
    // bind alone creates the socket's file, and only its file type matters here, so nothing
    // listens on it.
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = root / "folder/socket";
    // sun_path is a short fixed array. The strict comparison leaves room for the ending zero,
    // which copy does not write but the zeroed struct already holds.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  // GoogleTest calls this even after SetUp failed part way; socket_ may then still be -1, for
  // which close only returns an error.
  void TearDown() override { ::close(socket_); }

  // A failed assertion returns from this helper alone, so SetUp goes on with its next line;
  // GoogleTest then skips the test body because a fatal failure was recorded.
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
  // The result is the path to open, not a yes or no: a plain file keeps its spelling, while a link
  // is replaced by the file it ends at. For example, chain leads to beside, beside to file.txt,
  // and the answer is folder/file.txt.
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
  // The std::string carries the NUL along, whereas a C call would stop before it and find the
  // existing file, so the check must look at the whole string.
  EXPECT_FALSE(quickLookTarget(file + std::string(1, '\0'))) << "a NUL";
  EXPECT_FALSE(quickLookTarget("/" + std::string(previewPathMost, 'a'))) << "too long";
  EXPECT_FALSE(quickLookTarget(bridgeBody(3)));
}

// quickLookTarget follows links and returns the final path; openPreviewed expects such a path and
// follows no link itself. That is why beside is accepted in the test above and refused here. The
// caller owns the descriptor and closes it.
TEST_F(localTree, ThePreviewOpensARegularFileOnceAndNothingElse) {
  int fd = openPreviewed(root / "folder/file.txt");
  ASSERT_GE(fd, 0);
  char text[8] = {};
  // The buffer of eight is larger than the file, so a result of 5 means that "text" and its line
  // feed came in one read.
  EXPECT_EQ(::read(fd, text, sizeof(text)), 5);  // reads block again after the open
  ::close(fd);
  // A link or a FIFO put where the checked file was: refused at the open,
  // never waiting for a writer.
  EXPECT_EQ(openPreviewed(root / "folder/beside"), -1);
  // A plain blocking open for reading would wait here until a writer came, so a mistake would show
  // as a hanging test rather than a failed line.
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
  // The rules differ from the preview's: folders and links to another folder are taken here, while
  // a "." piece, which the preview accepts, is refused. An empty target in a row with a kind means
  // that the item is no link.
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
    // back() needs a string that is not empty; the empty row has no kind and has already left the
    // loop. For "/sub/" the expected path ends in "/sub" and the name is "sub".
    std::string path = r.path.back() == '/' ? r.path.substr(0, r.path.size() - 1) : r.path;
    EXPECT_EQ(entry->path, path);
    EXPECT_EQ(entry->name, path.substr(path.rfind('/') + 1));
    EXPECT_EQ(entry->kind, r.kind) << r.path;
    EXPECT_EQ(entry->link, !r.target.empty()) << r.path;
    EXPECT_EQ(entry->target, r.target) << r.path;
  }
  // Linux file systems commonly stop at 255 bytes for a name, so the file on disk uses at most
  // that much of it, and the name over the limit is given to the name check directly, without a
  // file.
  std::string longName(finderDrag::nameMost + 1, 'n');
  writeFile(root / "other" + "/" + longName.substr(0, 255), "x");
  EXPECT_TRUE(entryFor(root / "other/" + longName.substr(0, 255)));
  EXPECT_FALSE(finderDrag::name(longName));

  // The page gets them as a list; a link says what it links to.
  auto json = finderDrag::entriesJSON({*entryFor(folder + "/file.txt"), *entryFor(folder + "/to-folder")});
  // The comparison is exact: keys stand in alphabetical order without spaces, and link and target
  // appear only for a link. The folder's path is pasted in as it is, so it must hold no character
  // that JSON would escape.
  EXPECT_EQ(json.dump(), R"([{"kind":"file","name":"file.txt","path":")" + folder +
                             R"(/file.txt"},{"kind":"folder","link":true,"name":"to-folder","path":")" + folder +
                             R"(/to-folder","target":")" + folder + R"(/sub"}])");
}

TEST_F(localTree, ADropOfMoreThan500ItemsHandsOverNothing) {
  std::vector<std::string> paths(finderDrag::limit, root / "folder/file.txt");
  paths.push_back(root / "folder/fifo");  // left out, yet counted
  // The last path is cut off here, leaving 500 times the same file: the limit itself is allowed
  // and duplicates are kept.
  EXPECT_EQ(finderDrag::entriesFor(std::vector<std::string>(paths.begin(), paths.end() - 1)).size(), 500u);
  // Now 501 paths are given. Only 500 could be handed over, but the limit applies to what was
  // dropped, before the FIFO is left out.
  EXPECT_TRUE(finderDrag::entriesFor(paths).empty());
  EXPECT_EQ(finderDrag::entriesFor({root / "folder/file.txt", root / "folder/fifo", root / "folder/sub"}).size(), 2u);
}

TEST_F(localTree, ADragOutTakesValidRowsOrNothing) {
  using finderDrag::outItems;
  const std::string file = root / "folder/file.txt";
  auto body = [](const char* side, bridgeBody items) { return bridgeBody{{"side", side}, {"items", items}}; };
  auto item = [](const std::string& path, const std::string& name, const char* kind) {
    return bridgeBody{{"path", path}, {"name", name}, {"kind", kind}};
  };

  // The broken link is taken because a drag out needs only the item itself to exist, while
  // entryFor leaves the same link out of a drop.
  auto local = outItems(body("local", {item(file, "file.txt", "file"), item(root / "folder/sub", "sub", "folder"),
                                       item(root / "folder/broken", "broken", "file")}));  // the link itself exists
  ASSERT_TRUE(local);
  EXPECT_EQ(local->side, "local");
  ASSERT_EQ(local->items.size(), 3u);
  EXPECT_EQ(local->items[1].path, root / "folder/sub");
  // Remote rows are not compared with the local disk, and the name need not be the path's last
  // piece: "x" goes with "relative". For local rows a differing name is refused below.
  auto remote = outItems(body("remote", {item("/srv/a b/report.txt", "report.txt", "file"), item("relative", "x", "folder")}));
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->items[1].path, "relative");  // the server's paths are the server's

  // One bad row refuses the whole drag, unlike a drop, where unusable items are just left out. The
  // NUL row gives its length, six characters and the NUL, because a string built from the bare
  // literal would end before it.
  const std::pair<const char*, bridgeBody> refused[] = {
      {"no items", body("local", bridgeBody::array())},
      {"another side", body("both", {item(file, "file.txt", "file")})},
      {"a missing file", body("local", {item(root / "folder/gone.txt", "gone.txt", "file")})},
      {"a name that is not the path's", body("local", {item(file, "other.txt", "file")})},
      {"a relative path", body("local", {item("folder/file.txt", "file.txt", "file")})},
      {"a parent piece", body("local", {item(root / "folder/sub/../file.txt", "file.txt", "file")})},
      {"another kind", body("local", {item(file, "file.txt", "link")})},
      {"a name with a slash", body("remote", {item("/srv/a/b", "a/b", "file")})},
      {"an empty server path", body("remote", {item("", "x", "file")})},
      {"a NUL", body("remote", {item(std::string("/srv/a\0b", 7), "b", "file")})},
      {"a long server path", body("remote", {item("/" + std::string(finderDrag::pathMost, 'a'), "a", "file")})},
      {"a number for a name", body("remote", {bridgeBody{{"path", "/srv/a"}, {"name", 1}, {"kind", "file"}}})},
      {"one bad item among good ones", body("local", {item(file, "file.txt", "file"), item(file, "", "file")})},
      {"not an object", bridgeBody::array()},
  };
  for (const auto& [why, b] : refused) EXPECT_FALSE(outItems(b)) << why;
  bridgeBody many = bridgeBody::array();
  // The same row repeated up to the limit is accepted; one more refuses them all instead of
  // cutting the list.
  for (std::size_t i = 0; i < finderDrag::limit; ++i) many.push_back(item(file, "file.txt", "file"));
  EXPECT_TRUE(outItems(body("local", many)));
  many.push_back(item(file, "file.txt", "file"));
  EXPECT_FALSE(outItems(body("local", many))) << "501 rows";
}

TEST(Promises, EachEndsOnceByItsPagesReport) {
  finderDrag::promises promised;
  std::vector<std::string> ended;
  auto record = [&](const std::string& id) {
    // The id is copied because the callback outlives this call. The list is held by reference, so
    // it must live until the last callback has run.
    return [&ended, id](bool ok, const std::string& message) { ended.push_back(id + (ok ? " ok" : " " + message)); };
  };
  promised.file("A", record("A"));
  promised.file("B", record("B"));
  promised.file("C", record("C"));
  promised.file("D", record("D"));
  // Reports of another form, or of no pending promise, change nothing.
  for (const char* json : {R"({"id":"A"})", R"({"id":"A","ok":"true"})", R"({"id":"A","ok":1})",
                           R"({"id":3,"ok":true})", R"({"id":"E","ok":true})", R"(["A",true])", "null"})
    EXPECT_FALSE(promised.report(bodyFromJSON(json))) << json;
  EXPECT_TRUE(ended.empty());

  EXPECT_TRUE(promised.report(bodyFromJSON(R"({"id":"A","ok":true})")));
  // A's promise went with its first report, so this one finds none and "A late" never reaches the
  // list.
  EXPECT_FALSE(promised.report(bodyFromJSON(R"({"id":"A","ok":false,"error":"late"})"))) << "a second report";
  EXPECT_TRUE(promised.report(bodyFromJSON(R"({"id":"B","ok":false,"error":"Permission denied on the server"})")));
  // An empty error still counts as a valid report; the user gets a standard sentence in its place,
  // checked below.
  EXPECT_TRUE(promised.report(bodyFromJSON(R"({"id":"C","ok":false,"error":""})")));
  // The error's first 500 characters, whole characters.
  std::string long_;
  for (int i = 0; i < 600; ++i) long_ += "é";
  EXPECT_TRUE(promised.report(bridgeBody{{"id", "D"}, {"ok", false}, {"error", long_}}));
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended[0], "A ok");
  EXPECT_EQ(ended[1], "B Permission denied on the server");
  EXPECT_EQ(ended[2], "C The download did not finish.");
  // The factor 3 relies on é being written as e and a combining accent, three bytes together: 600
  // of them make 1800 bytes and the first 500 end at byte 1500. With the two-byte single
  // character, substr would return the whole text.
  EXPECT_EQ(ended[3], "D " + long_.substr(0, 500 * 3));
  EXPECT_EQ(promised.pending(), 0u);

  // The shell ends one itself when the page would not take it.
  promised.file("F", record("F"));
  EXPECT_TRUE(promised.finish("F", false, finderDrag::startFailureText));
  // Ending by finish removes the promise just as a report does, so a later success is refused and
  // the failure stays the last entry.
  EXPECT_FALSE(promised.finish("F", true, ""));
  EXPECT_EQ(ended.back(), "F Corvidel could not start this download.");
}

TEST_F(localTree, PrivateDragFoldersAreNewEachTimeAndGoWithAllTheyHoldButNothingElse) {
  const std::string data = root / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  auto first = finderDrag::newDragFolder(data);
  auto second = finderDrag::newDragFolder(data);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  struct stat st {};
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps the permission bits alone: full access for
  // the owner, none for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(finderDrag::downloadedItem(*first), std::nullopt) << "nothing downloaded yet";

  // A download left a folder with a link out of it.
  ASSERT_EQ(::mkdir((*first + "/album").c_str(), 0755), 0);
  writeFile(*first + "/album/one.txt", "one");
  ASSERT_EQ(::symlink((root / "other").c_str(), (*first + "/album/outside").c_str()), 0);
  // The answer is the top entry of the drag folder, here album, not the files inside it.
  EXPECT_EQ(finderDrag::downloadedItem(*first), *first + "/album");
  writeFile(*second + "/report.txt", "report");
  // One call with the data folder clears every drag folder made in it. The link inside album has
  // to be removed as a link; going through it would delete far.txt.
  EXPECT_TRUE(finderDrag::clearDragFolders(data));
  EXPECT_EQ(::access(first->c_str(), F_OK), -1);
  EXPECT_EQ(::access(second->c_str(), F_OK), -1);
  EXPECT_EQ(corvidel::testing::readFile(root / "other/far.txt"), "far\n") << "the link's target stays";
  EXPECT_TRUE(finderDrag::clearDragFolders(root / "no-data")) << "nothing to clear";

  // A link where the private folders go is never used.
  const std::string other = root / "data2";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  // The link takes the place of the folder that holds the drag folders, so following it would
  // create or delete things in other.
  ASSERT_EQ(::symlink((root / "other").c_str(), (other + "/" + finderDrag::dragFolderName).c_str()), 0);
  EXPECT_FALSE(finderDrag::newDragFolder(other));
  // Refusing the link reports false, while a data folder that does not exist counted as cleared
  // above.
  EXPECT_FALSE(finderDrag::clearDragFolders(other));
  EXPECT_EQ(corvidel::testing::readFile(root / "other/far.txt"), "far\n");
}

}  // namespace
}  // namespace corvidel::shell
