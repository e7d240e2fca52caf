// Folder bookmarks: the three actions on both sides' lists, step by step on
// one book, and the cleaning the backup and the import rely on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "servers/book_rules.hpp"
#include "servers/sites.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using marks = std::vector<std::pair<std::string, std::string>>;  // path, label

// Turns bookmarks into path and label pairs in list order, so one comparison checks paths, labels
// and order together.
marks of(const std::vector<bookmark>& list) {
  marks out;
  for (const bookmark& b : list) out.emplace_back(b.path, b.name);
  return out;
}

// Gives each test its own data folder and an app working on it, with one saved server and no
// bookmarks yet. The folder is declared before the app because the app is built from its path, and
// so it also outlives the app.
class bookmarkActions : public ::testing::Test {
 protected:
  void SetUp() override {
    site s;
    s.id = serverId;
    s.name = "web";
    s.profile = testing::sftpAccount("h.example");
    // Writes the book once before the test body, so that sites.json exists when inode() first
    // looks at it. An empty optional means the write succeeded.
    ASSERT_EQ(writeSites(a.data, {s}, "", {}), std::nullopt);
  }
  // Tells whether sites.json was replaced: a new file in its place has another inode number, while
  // a skipped write leaves the number alone. This holds only while saving swaps in a new file; a
  // write into the existing one would go unnoticed here.
  ino_t inode() {
    struct stat st {};
    EXPECT_EQ(::stat((data / "sites.json").c_str(), &st), 0);
    return st.st_ino;
  }

  const std::string serverId = std::string(48, 'b');
  testing::tempFolder data;
  app a{data.path()};
};

// Runs the rows in order on one book, so the list a row expects is the result of the written rows
// before it. A row added, removed or moved changes what the later rows must expect.
TEST_F(bookmarkActions, stepByStepOnBothSides) {
  struct step {
    std::string action, side, siteId, path, name;
    std::string code;  // expected problem, "" for success
    marks list;        // the answered list on success
    bool written;      // whether the file was replaced
  };
  const std::string id = serverId;
  const std::string long121(121, 'n');
  // Follow /var/www: added without a label it is named www after its folder. Added again with a
  // blank label it changes nothing and writes nothing, and with " Site " it becomes Site in the
  // same place. A label of 120 characters is taken and one of 121 refused. Removing a path that is
  // not in the list succeeds, answers the list as it stands and writes nothing.
  const std::vector<step> steps = {
      {"bookmarks", "local", "", "", "", "", {}, false},
      {"add-bookmark", "local", "", "/", "", "", {{"/", "/"}}, true},
      {"add-bookmark", "local", "", "/var/www/", "", "BOOKMARK_PATH", {}, false},
      {"add-bookmark", "local", "", "var/www", "", "BOOKMARK_PATH", {}, false},
      {"add-bookmark", "local", "", "/var/../www", "", "BOOKMARK_PATH", {}, false},
      {"add-bookmark", "local", "", "/var/www", "", "", {{"/", "/"}, {"/var/www", "www"}}, true},
      {"add-bookmark", "local", "", "/var/www", " ", "", {{"/", "/"}, {"/var/www", "www"}}, false},
      {"add-bookmark", "local", "", "/var/www", " Site ", "", {{"/", "/"}, {"/var/www", "Site"}}, true},
      {"add-bookmark", "local", "", "/tmp", long121, "BOOKMARK_NAME", {}, false},
      {"add-bookmark", "local", "", "/tmp", "a\nb", "BOOKMARK_NAME", {}, false},
      {"add-bookmark", "local", "", "/tmp", std::string(120, 'n'), "", {{"/", "/"}, {"/var/www", "Site"}, {"/tmp", std::string(120, 'n')}}, true},
      {"remove-bookmark", "local", "", "/nope", "", "", {{"/", "/"}, {"/var/www", "Site"}, {"/tmp", std::string(120, 'n')}}, false},
      {"remove-bookmark", "local", "", "/", "", "", {{"/var/www", "Site"}, {"/tmp", std::string(120, 'n')}}, true},
      {"add-bookmark", "both", "", "/x", "", "BOOKMARK_SIDE", {}, false},
      {"bookmarks", "remote", "", "", "", "SITE_NOT_FOUND", {}, false},
      {"add-bookmark", "remote", std::string(48, 'f'), "/x", "", "SITE_NOT_FOUND", {}, false},
      {"add-bookmark", "remote", id, "/srv/data/", "", "BOOKMARK_PATH", {}, false},
      {"add-bookmark", "remote", id, "/srv/data", "", "", {{"/srv/data", "data"}}, true},
      {"bookmarks", "remote", id, "", "", "", {{"/srv/data", "data"}}, false},
      {"remove-bookmark", "remote", id, "/srv/data", "", "", {}, true},
  };
  for (const step& s : steps) {
    SCOPED_TRACE(s.action + " " + s.side + " " + s.path + " [" + s.name + "]");
    request r;
    r.action = s.action;
    r.side = s.side;
    r.siteId = s.siteId;
    r.path = s.path;
    r.name = s.name;
    // Taken anew for each step, so the comparison after the call covers that step alone. It runs
    // before the branch on errors, which makes refused steps prove that they left the file alone.
    const ino_t before = inode();
    response out = testing::call(bookmarkRequest, a, r);
    EXPECT_EQ(inode() != before, s.written);
    if (!s.code.empty()) {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->code, s.code);
      // An unknown server is reported under the stage of the saved servers; the other refusals in
      // the table belong to the bookmarks.
      EXPECT_EQ(out.error->stage, s.code == "SITE_NOT_FOUND" ? "Saved servers" : "Bookmarks");
      continue;
    }
    ASSERT_FALSE(out.error) << out.error->code;
    ASSERT_TRUE(out.bookmarks);
    EXPECT_EQ(of(*out.bookmarks), s.list);
    ASSERT_TRUE(out.book);
    // The whole book sent along must agree with the answered list. Index 0 is enough for the
    // remote side, as SetUp saved a single server.
    EXPECT_EQ(of(s.side == "local" ? out.book->localBookmarks : out.book->sites[0].bookmarks), s.list);
  }
  // The emptied server list is left out of the file, yet answered as [].
  EXPECT_EQ(testing::readFile(data / "sites.json").find("\"bookmarks\""), std::string::npos);
  // Asks for the emptied list once more and searches the encoded text, because an encoder that
  // dropped empty lists would not show in the response object.
  request r;
  r.action = "bookmarks";
  r.side = "remote";
  r.siteId = id;
  EXPECT_NE(encodeResponse(testing::call(bookmarkRequest, a, r)).find(R"("bookmarks":[])"), std::string::npos);
}

// Fills the local list with /f0 to /f99, so that /f100 would be entry 101 and is refused.
TEST_F(bookmarkActions, aHundredPerListAtMost) {
  request r;
  r.action = "add-bookmark";
  r.side = "local";
  for (int i = 0; i < 100; ++i) {
    r.path = "/f" + std::to_string(i);
    ASSERT_FALSE(testing::call(bookmarkRequest, a, r).error) << i;
  }
  r.path = "/f100";
  EXPECT_EQ(testing::call(bookmarkRequest, a, r).error->code, "BOOKMARK_LIMIT");
  // A full list still takes a new label for a folder it holds.
  r.path = "/f7";
  r.name = "seven";
  ASSERT_FALSE(testing::call(bookmarkRequest, a, r).error);
  // Read back from the file, so the label was saved and not merely answered. Finding it at index 7
  // shows that relabelling keeps the entry in its place.
  EXPECT_EQ(readSites(a.data)->localBookmarks[7].name, "seven");
}

// Checks cleaning on a list with one fault per entry, then the limits on the number of entries and
// on the label length.
TEST(bookmarkCleaning, keepsValidFoldersOnceWithTheirLabels) {
  std::vector<bookmark> list = {
      {"/srv", "first"}, {"/srv", "again"},        // the first of one path is kept
      {"srv", "relative"}, {"/a/", "trailing"},    // not in cleaned form
      {"/a/b", std::string(200, 'x')},             // the folder's name replaces a refused label
      {"/c", "bad\x01"}, {"/", ""}, {"/d", " spaced "},
  };
  // Five of the eight entries remain, in their first order. The second /srv, the relative srv and
  // /a/ are dropped for their paths. A bad label does not cost the entry: 200 letters become b,
  // the control character gives way to c, the empty label of the root becomes /, and " spaced " is
  // trimmed.
  const marks want = {{"/srv", "first"}, {"/a/b", "b"}, {"/c", "c"}, {"/", "/"}, {"/d", "spaced"}};
  EXPECT_EQ(of(cleanBookmarks(list, true)), want);
  // The flag must make no difference to this list.
  EXPECT_EQ(of(cleanBookmarks(list, false)), want);

  std::vector<bookmark> many;
  // The surplus is cut from the end: of /m0 to /m129 the first hundred stay, so the last one kept
  // is /m99.
  for (int i = 0; i < 130; ++i) many.push_back({"/m" + std::to_string(i), ""});
  auto kept = cleanBookmarks(many, false);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.back().path, "/m99");
  // A folder name beyond the label limit is cut at a character boundary.
  auto named = cleanBookmarks({{"/" + std::string(119, 'n') + "\xc3\xa6", ""}}, false);
  // The folder name is 119 letters and one two-byte character, 121 bytes in all. A cut at 120
  // bytes would split that character, so it goes as a whole and 119 letters remain.
  EXPECT_EQ(named[0].name, std::string(119, 'n'));
}

}  // namespace
}  // namespace corvidel
