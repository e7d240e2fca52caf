/*
 * Checks how local folders are listed and how local actions report paths and names that the system
 * refuses. The listing tests build a small tree in a temporary folder, call listLocal directly and
 * compare the entries and their order. The error tests go one layer up, through
 * localListingRequest or the app's handle, where a failure becomes an answer with a code, a stage
 * and a title; handle is used only after startFeatures. The last test runs a whole engine, because
 * the folder opened for an empty path depends on HOME and on a setting kept between requests.
 */
#include "local/local_listing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "api/request.hpp"
#include "api/response.hpp"
#include "api/actions/local.hpp"
#include "api/app.hpp"
#include "api/browse.hpp"
#include "api/features.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {

// The ASSERT returns only from this helper; the calling test goes on with the failure recorded.
void makeFolder(const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }
// The target is stored as given, so a relative one is resolved from the folder that holds the
// link.
void makeLink(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// Points into the listing, so the result is valid only while the listing lives unchanged. Null
// means that there is no such name.
const entry* find(const listing& l, const std::string& name) {
  for (const auto& e : l.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// Keeps the order of the listing, which is what the sorting tests compare.
std::vector<std::string> namesOf(const listing& l) {
  std::vector<std::string> out;
  for (const auto& e : l.entries) out.push_back(e.name);
  return out;
}

TEST(LocalListing, EveryKindOfItemAndLink) {
  testing::tempFolder t;
  // A folder below the temporary one, so that a link can lead outside the listed folder and the
  // parent is known.
  const std::string f = t / "f";
  makeFolder(f);
  testing::writeFile(f + "/file.txt", "12345");
  makeFolder(f + "/folder");
  testing::writeFile(t / "outside.bin", "abcdefghij");
  makeLink("file.txt", f + "/to-file");
  makeLink("folder", f + "/to-folder");
  makeLink(t / "outside.bin", f + "/to-outside");
  makeLink("missing", f + "/broken");
  makeLink("loop-b", f + "/loop-a");
  makeLink("loop-a", f + "/loop-b");
  makeLink("file.txt/below", f + "/through-file");  // ENOTDIR, neither broken nor a loop
  // Opening a pipe for reading waits for a writer, so a listing that opened its items would hang
  // here.
  ASSERT_EQ(::mkfifo((f + "/pipe").c_str(), 0600), 0);
  // A chain longer than the system follows: link 0 -> 1 -> ... -> 49 -> file.
  for (int i = 0; i < 50; ++i)
    makeLink(i == 49 ? "file.txt" : "chain" + std::to_string(i + 1), f + "/chain" + std::to_string(i));
  testing::writeFile(f + "/bad\xff" "name", "x");  // not UTF-8: left out
  makeFolder(f + "/\xc3(");                           // an invalid folder name too

  // The trailing slash must not show up in the listing's path or in those of its entries.
  auto l = listLocal(f + "/");
  ASSERT_TRUE(l) << l.failure().message();
  EXPECT_EQ(l->path, f);
  EXPECT_EQ(l->parent, t.path());

  struct row {
    std::string name, kind;
    bool link, sizeKnown;
    std::string issue, target;
    std::uint64_t size;
  };
  // A link that cannot be resolved has the length of its own text as size: 7 for "missing", 14 for
  // "file.txt/below". A resolved link to a file takes the file's size, 10 for outside.bin. From
  // chain0 there are 50 links to follow, too many, so it counts as a loop; from chain48 there are
  // two.
  const row rows[] = {
      {"file.txt", "file", false, true, "", "", 5},
      {"folder", "folder", false, false, "", "", 4096},
      {"to-file", "file", true, true, "", f + "/file.txt", 5},
      {"to-folder", "folder", true, false, "", "", 0},
      {"to-outside", "file", true, true, "", t / "outside.bin", 10},
      {"broken", "other", true, false, "broken", "", 7},
      {"loop-a", "other", true, false, "loop", "", 6},
      {"through-file", "other", true, false, "unresolved", "", 14},
      {"pipe", "other", false, false, "", "", 0},
      {"chain0", "other", true, false, "loop", "", 6},
      {"chain48", "file", true, true, "", f + "/file.txt", 5},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const entry* e = find(*l, r.name);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->path, f + "/" + r.name);
    EXPECT_EQ(e->kind, r.kind);
    EXPECT_EQ(e->link, r.link);
    EXPECT_EQ(e->sizeKnown, r.sizeKnown);
    EXPECT_EQ(e->linkIssue, r.issue);
    EXPECT_EQ(e->target, r.target);
    // A real folder's own size depends on the file system, so the 4096 in the table is not
    // compared. A link to a folder must give 0.
    if (r.kind != "folder" || r.link) {
      EXPECT_EQ(e->size, r.size);
    }
    EXPECT_GT(e->modified, 0);
  }
  EXPECT_EQ(l->entries.size(), 60u);  // ten items and fifty chain links; no bad names

  // Folders first (links to folders among them), then names by their bytes.
  auto names = namesOf(*l);
  std::vector<std::string> folders(names.begin(), names.begin() + 2);
  EXPECT_EQ(folders, (std::vector<std::string>{"folder", "to-folder"}));
  // std::string compares characters as unsigned bytes, the same order the listing promises.
  EXPECT_TRUE(std::is_sorted(names.begin() + 2, names.end()));
}

TEST(LocalListing, ByteOrderWithoutCaseOrNumberSense) {
  testing::tempFolder t;
  for (auto n : {"b", "B", "a10", "a9", "\xc3\xa6", "Z", "_x"}) testing::writeFile(t / n, "");
  makeFolder(t / "zfolder");
  makeFolder(t / "Afolder");
  auto l = listLocal(t.path());
  ASSERT_TRUE(l);
  // Capitals come before "_" and small letters, "a10" before "a9" because '1' is less than '9',
  // and the two-byte letter last because it starts with 0xC3.
  EXPECT_EQ(namesOf(*l), (std::vector<std::string>{"Afolder", "zfolder", "B", "Z", "_x", "a10",
                                                   "a9", "b", "\xc3\xa6"}));
}

TEST(LocalListing, LinksPastTheLimitAreNotFollowed) {
  testing::tempFolder t;
  testing::writeFile(t / "target", "x");
  // 1,001 links: the last in name order is past the limit.
  for (int i = 0; i <= maxLinksPerListing; ++i) {
    // Padding to four digits makes name order the same as number order, so link1000 is the last
    // one.
    char name[16];
    std::snprintf(name, sizeof name, "link%04d", i);
    makeLink("target", t / name);
  }
  auto l = listLocal(t.path());
  ASSERT_TRUE(l);
  // The 1,001 links and their target: a link past the limit is still listed, only not resolved.
  ASSERT_EQ(l->entries.size(), 1002u);
  const entry* last = find(*l, "link1000");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->linkIssue, "limit");
  EXPECT_EQ(last->kind, "other");
  EXPECT_TRUE(last->link);
  // The thousandth link is the last one followed, which fixes the limit from the other side.
  const entry* before = find(*l, "link0999");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->kind, "file");
  EXPECT_EQ(before->linkIssue, "");
}

TEST(LocalListing, LargeFolderIsReadCompletelyByTheWorkers) {
  testing::tempFolder t;
  constexpr int items = 2000;  // several blocks, so the workers share them
  // The number in the name decides kind and size, so a result stored under the wrong entry shows
  // up: item00013 must be a file of 13 % 7 = 6 bytes, and item00020 a folder.
  for (int i = 0; i < items; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "item%05d", i);
    if (i % 10 == 0) makeFolder(t / name);
    else testing::writeFile(t / name, std::string(static_cast<std::size_t>(i % 7), 'x'));
  }
  auto l = listLocal(t.path());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), static_cast<std::size_t>(items));
  for (std::size_t k = 0; k < l->entries.size(); ++k) {
    const entry& e = l->entries[k];
    // Skips the four letters of "item" and reads the number back.
    int i = std::atoi(e.name.c_str() + 4);
    EXPECT_EQ(e.kind, i % 10 == 0 ? "folder" : "file") << e.name;
    if (e.kind == "file") {
      EXPECT_EQ(e.size, static_cast<std::uint64_t>(i % 7)) << e.name;
    }
    if (k > 0) {
      // Comparing each entry with the one before it checks the order of the whole list, however
      // the workers shared the blocks.
      EXPECT_TRUE(entryBefore(l->entries[k - 1], e)) << e.name;
    }
  }
}

TEST(LocalListing, RootAndErrors) {
  auto root = listLocal("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  // The root has no folder above it, so it is its own parent.
  EXPECT_EQ(root->parent, "/");
  ASSERT_TRUE(find(*root, "tmp"));
  // Joining the root with a name must not give "//tmp".
  EXPECT_EQ(find(*root, "tmp")->path, "/tmp");

  testing::tempFolder t;
  testing::writeFile(t / "file", "x");
  struct row {
    std::string path, code;
  };
  // The 300-byte name is over the 255 bytes a path element may have. The last path contains a zero
  // byte; a C call would stop reading there and open the temporary folder itself, so it must be
  // reported as not found.
  const row rows[] = {
      {t / "missing", "LOCAL_PATH_NOT_FOUND"},
      {t / "file", "LOCAL_NOT_A_FOLDER"},
      {t / std::string(300, 'n'), "LOCAL_PATH_TOO_LONG"},
      {t.path() + std::string(1, '\0') + "x", "LOCAL_PATH_NOT_FOUND"},
  };
  app a(t.path());
  for (const auto& r : rows) {
    request req;
    req.action = "local";
    req.path = r.path;
    auto answer = localListingRequest(a, context(), req);
    ASSERT_TRUE(answer.error) << r.path;
    EXPECT_EQ(answer.error->code, r.code);
    EXPECT_EQ(answer.error->stage, "Open local folder");
  }
}

// A file where a folder is expected on the way, and a path element longer
// than the system allows, are named as such by every local action.
TEST(LocalListing, LocalActionsNameAFileOnTheWayAndAnOverlongElement) {
  testing::tempFolder data, t;
  testing::writeFile(t / "file", "x");
  app a(data.path());
  // An empty result means success. It comes before the first handle call so that the actions are
  // ready to answer.
  ASSERT_EQ(startFeatures(a), std::nullopt);
  // The first path names a file and is used as a folder; the second has one element of 300 bytes.
  // Each action meets both.
  const std::string throughFile = t / "file", overlong = t / std::string(300, 'n');
  struct row {
    const char* action;
    std::string path;
    const char* name;
    const char* kind;
    const char* code;
  };
  const row rows[] = {
      {"local", throughFile + "/x", "", "", "LOCAL_NOT_A_FOLDER"},
      {"local", overlong, "", "", "LOCAL_PATH_TOO_LONG"},
      {"mkdir-local", throughFile, "new", "", "LOCAL_NOT_A_FOLDER"},
      {"mkdir-local", overlong, "new", "", "LOCAL_PATH_TOO_LONG"},
      {"rename-local", throughFile, "x", "file", "LOCAL_NOT_A_FOLDER"},
      {"rename-local", overlong, "x", "file", "LOCAL_PATH_TOO_LONG"},
      {"delete-local", throughFile, "x", "file", "LOCAL_NOT_A_FOLDER"},
      {"delete-local", overlong, "x", "file", "LOCAL_PATH_TOO_LONG"},
      {"preview-local", throughFile, "x", "file", "LOCAL_NOT_A_FOLDER"},
      {"preview-local", overlong, "x", "file", "LOCAL_PATH_TOO_LONG"},
      {"local-text-read", throughFile, "x", "", "LOCAL_NOT_A_FOLDER"},
      {"local-text-read", overlong, "x", "", "LOCAL_PATH_TOO_LONG"},
  };
  for (const auto& r : rows) {
    request req;
    req.action = r.action;
    req.path = r.path;
    req.name = r.name;
    req.kind = r.kind;
    req.newName = "renamed";
    response answer = a.handle(context(), req);
    ASSERT_TRUE(answer.error) << r.action << " " << r.path.size();
    EXPECT_EQ(answer.error->code, r.code) << r.action << " " << r.path.size() << ": " << answer.error->title;
  }
  // The delete and rename rows all pointed at this file as a folder, and none of them may have
  // touched it.
  EXPECT_EQ(testing::readFile(t / "file"), "x");
}

// A name the user types for a new folder or an archive that no folder can
// hold is told as such before anything is made: counted in bytes, so 128
// letters of two bytes are over the limit and 255 bytes are not.
TEST(LocalListing, ATypedNameLongerThanAFileSystemTakesIsRefusedFirst) {
  testing::tempFolder data, t;
  testing::writeFile(t / "file", "x");
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  // The letter takes two bytes in UTF-8, so 128 of them are 256 bytes. Cutting off the first two
  // bytes removes one whole letter and leaves 254.
  std::string twoByte128, twoByte127;
  for (int i = 0; i < 128; ++i) twoByte128 += "\u00e6";
  twoByte127 = twoByte128.substr(2);
  struct row {
    const char* action;
    std::string name;
    const char* code;
    const char* stage;
  };
  // Both sides of the 255-byte limit: 254 + 4 = 258 for the refused archive, against 254 + 1 and
  // 251 + 4, which are exactly 255 and are accepted. The ending .zip counts towards the length.
  const row rows[] = {
      {"mkdir-local", std::string(300, 'n'), "NAME_TOO_LONG", "Create folder"},
      {"mkdir-local", twoByte128, "NAME_TOO_LONG", "Create folder"},
      {"zip-local", std::string(296, 'a') + ".zip", "NAME_TOO_LONG", "Compress to .zip"},
      {"zip-local", twoByte127 + ".zip", "NAME_TOO_LONG", "Compress to .zip"},
      {"mkdir-local", twoByte127 + "n", "none", ""},
      {"zip-local", std::string(251, 'a') + ".zip", "none", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.action) + " of " + std::to_string(r.name.size()) + " bytes");
    request req;
    req.action = r.action;
    req.path = t.path();
    // The archive's name travels in a field of its own, with the items to pack in names; a new
    // folder's name is in name.
    if (req.action == "zip-local") {
      req.names = {"file"};
      req.archiveName = r.name;
    } else {
      req.name = r.name;
    }
    // Taken anew for each row, because accepted rows leave their items in the folder.
    const std::vector<std::string> before = testing::namesIn(t.path());
    response answer = a.handle(context(), req);
    ASSERT_EQ(testing::codeOf(answer.error), r.code) << (answer.error ? answer.error->title : "");
    // The accepted rows have no error to look at; the check after the loop covers what they made.
    if (!answer.error) continue;
    EXPECT_EQ(answer.error->stage, r.stage);
    EXPECT_EQ(answer.error->title, "This name is longer than this file system allows (255 bytes)");
    EXPECT_EQ(answer.error->next, "It has " + std::to_string(r.name.size()) +
                                      " bytes. Choose a shorter name: letters such as \u00e6, \u00f8 and \u00e5 "
                                      "take two bytes each, and some characters take four.");
    EXPECT_TRUE(answer.error->noRetry);
    EXPECT_EQ(testing::namesIn(t.path()), before) << "something was made";
  }
  // Only the two accepted names have joined the file that was there from the start.
  EXPECT_EQ(testing::namesIn(t.path()),
            (std::vector<std::string>{std::string(251, 'a') + ".zip", "file", twoByte127 + "n"}));
}

TEST(LocalListing, EmptyPathOpensTheDefaultElseHome) {
  testing::tempFolder data, home;
  makeFolder(home / "Sites");
  const char* oldHome = std::getenv("HOME");
  // Copied because the setenv below may make the pointer from getenv invalid.
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", home.path().c_str(), 1);

  // Started after HOME is changed, since a process gets its environment when it starts.
  testing::engineProcess engine(data / "data");
  ASSERT_TRUE(engine.started());
  // With no path and no saved default, the home folder is opened.
  auto first = engine.api({{"action", "local"}});
  EXPECT_EQ(first["list"]["path"], home.path()) << first.dump();
  EXPECT_EQ(first["list"]["entries"][0]["name"], "Sites");

  auto set = engine.api({{"action", "set-default-local-path"}, {"path", home / "Sites"}});
  EXPECT_EQ(set["defaultLocalPath"], json({{"path", home / "Sites"}, {"available", true}}));
  // An empty path now leads to the saved default instead of home.
  auto second = engine.api({{"action", "local"}, {"path", ""}});
  EXPECT_EQ(second["list"]["path"], home / "Sites");
  EXPECT_EQ(second["list"]["entries"], json::array());  // an empty folder: an empty list

  // A HOME that was not set before is removed again, as an empty value would not be the same thing
  // for later tests.
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  else ::unsetenv("HOME");
}

}  // namespace
}  // namespace corvidel
