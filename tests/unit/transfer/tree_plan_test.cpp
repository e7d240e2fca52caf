// Folder transfer plans: the walk over a reader that serves a table of
// listings (limits at their edges, redirects, names, special items, order)
// and the reader of this computer's folders over real folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "core/paths.hpp"
#include "test_support.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// A tree as a table: folder path → its listing, entries in the given order.
struct planTree {
  std::map<std::string, listing> folders;
  int reads = 0;

  // The returned reference lets a caller spoil one field of the new entry. It holds only until the
  // next `add` to the same folder, which may move the vector's storage.
  entry& add(const std::string& folder, const std::string& name, const std::string& kind,
             std::uint64_t size = 0) {
    listing& l = folders[folder];
    l.path = folder;
    entry e;
    e.name = name;
    e.path = joinPath(folder, name);
    e.kind = kind;
    e.size = size;
    e.sizeKnown = kind == "file";
    l.entries.push_back(e);
    // A folder gets its own empty listing at once, so the reader finds it even if nothing is ever
    // added. The insertion leaves `l` valid, since a std::map does not move its elements.
    if (kind == "folder") folders[e.path].path = e.path;
    return l.entries.back();
  }
  // The reader points back at this tree, so it must not outlive or be separated from it. Each call
  // is counted, failed ones included, and a folder not in the table gives a problem that is not
  // the walk's own.
  folderReader reader() {
    return [this](const std::string& folder) -> result<listing> {
      ++reads;
      auto it = folders.find(folder);
      if (it == folders.end()) return issue("Read source folder", "NOT_IN_TABLE", folder, "");
      return it->second;
    };
  }
  // The source is "/s" in every plan, so a test has to give that folder a listing first.
  result<treePlan> plan(const context& ctx = context(), treeNames names = treeNames::ftp) {
    return planTreeFiltered(ctx, "/s", reader(), names);
  }
};

std::string codeOf(const result<treePlan>& r) { return r ? "none" : r.failure().code; }
// Empty for a plan that succeeded and also for a problem without advice; compare the code as well
// where the difference matters.
std::string nextOf(const result<treePlan>& r) { return r ? "" : r.failure().next; }

std::vector<std::string> planRelatives(const treePlan& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.relative);
  return out;
}

TEST(TreePlan, ItemsAtTheLimitPlanAndOneMoreFails) {
  const std::string upTo = "Choose a smaller folder (up to 100,000 items and 128 nested levels).";
  const std::string fewer = "Choose a smaller folder with fewer than 100,000 items.";
  struct row {
    const char* name;
    std::size_t files;
    bool folderLast;  // the last item is an (empty) folder
    std::string next;
  };
  // Names count from zero, so the item after 100,000 files is f100000. The last row has 99,999
  // files and an empty folder: 100,000 items again, yet refused, because a folder in the last
  // place fails where a file still passes, and with the other wording.
  for (const row& r : {row{"exactly the limit, a file last", treeMaxItems, false, ""},
                       row{"one file more", treeMaxItems + 1, false, fewer + " First item: \u201Cf100000\u201D."},
                       row{"the 100,000th item an empty folder", treeMaxItems - 1, true,
                           upTo + " First item: \u201Clast\u201D."}}) {
    SCOPED_TRACE(r.name);
    planTree t;
    // The listing's path must equal the folder asked for, or the walk would take it for a
    // redirect.
    t.folders["/s"].path = "/s";
    auto& entries = t.folders["/s"].entries;
    entries.reserve(r.files + 1);
    for (std::size_t i = 0; i < r.files; ++i) t.add("/s", "f" + std::to_string(i), "file", 1);
    if (r.folderLast) t.add("/s", "last", "folder");
    auto plan = t.plan();
    EXPECT_EQ(nextOf(plan), r.next);
    if (r.next.empty()) {
      ASSERT_TRUE(plan);
      EXPECT_EQ(plan->items.size(), treeMaxItems);
      // Every file has size 1, so the byte sum equals the number of items.
      EXPECT_EQ(plan->bytes, treeMaxItems);
    } else {
      EXPECT_EQ(codeOf(plan), "TREE_LIMIT");
    }
  }
}

TEST(TreePlan, FolderLevelsAtTheLimit) {
  // Folders on levels 1 to `levels` below the source, with one last item
  // inside the deepest.
  auto chain = [](int levels, const char* lastKind) {
    planTree t;
    std::string folder = "/s";
    t.folders[folder].path = folder;
    for (int level = 1; level <= levels; ++level) {
      // Every level is named "d", so the relative path of level 3 is d/d/d. A null `lastKind`
      // leaves the deepest folder empty.
      t.add(folder, "d", "folder");
      folder += "/d";
    }
    if (lastKind) t.add(folder, "x", lastKind);
    // Returned by value without trouble, because `plan` builds its reader only afterwards, on the
    // tree in its final place.
    return t;
  };
  EXPECT_EQ(codeOf(chain(128, "file").plan()), "none") << "a file on level 129 plans";
  auto deep = chain(129, nullptr).plan();
  EXPECT_EQ(codeOf(deep), "TREE_LIMIT") << "an empty folder on level 129 is not read";
  // Starts at level 1 and appends 128 times, giving the 129 names of the folder that is refused.
  std::string level129 = "d";
  for (int level = 2; level <= 129; ++level) level129 += "/d";
  EXPECT_EQ(nextOf(deep), "Choose a smaller folder (up to 100,000 items and 128 nested levels). First item: \u201C" +
                              level129 + "\u201D.");
  // The extra folder sits on level 129 as well, so the limit is about folders: a file in the same
  // place passed above.
  EXPECT_EQ(codeOf(chain(128, "folder").plan()), "TREE_LIMIT");
}

TEST(TreePlan, DepthFirstInTheReadersOrderWithTheByteSum) {
  planTree t;
  t.folders["/s"].path = "/s";
  t.add("/s", "b", "folder");
  t.add("/s/b", "inner.txt", "file", 5);
  t.add("/s/b", "empty", "folder");
  t.add("/s", "a.txt", "file", 7);
  auto plan = t.plan();
  ASSERT_TRUE(plan);
  // A folder's contents follow it directly, before its next sibling, and nothing is sorted: b
  // stays ahead of a.txt as listed. A folder thus precedes everything that has to be put into it.
  EXPECT_EQ(planRelatives(*plan), (std::vector<std::string>{"b", "b/inner.txt", "b/empty", "a.txt"}));
  // 5 + 7; folders add neither to the bytes nor to the file count.
  EXPECT_EQ(plan->bytes, 12u);
  EXPECT_EQ(plan->files(), 2u);
  EXPECT_EQ(plan->items[1].source, "/s/b/inner.txt");
  // /s, /s/b and /s/b/empty: an empty folder is read too, since only its listing shows that it is
  // empty.
  EXPECT_EQ(t.reads, 3) << "one read per folder";
}

// Every refusal names the first item it is about, by its path below the
// source; FTP's name rule holds over FTP only.
TEST(TreePlan, RefusalsOfTheWalkNameTheirFirstItem) {
  // `shape` alters a common base tree of a.txt (1 byte) and the empty folder sub. An empty `next`
  // means that the advice is not compared.
  struct row {
    const char* name;
    treeNames names;
    std::function<void(planTree&)> shape;
    std::string code;
    std::string next;  // when it names something
  };
  const std::string namesIn = "Check the names in /s before transferring again. First item: ";
  const std::string namesInSub = "Check the names in /s/sub before transferring again. First item: ";
  const std::string redirect = "Select a regular folder instead of a link or redirected path. First item: \u201Csub\u201D.";
  const auto ftp = treeNames::ftp, sftp = treeNames::sftp;
  // Paths are compared as exact strings, so even a trailing slash counts as a redirect. Bytes that
  // are unprintable or not valid UTF-8, and the backslash, appear escaped in the advice, as in
  // \x09 for a tab. The duplicate row needs one added entry only, as a.txt is already in the base
  // tree.
  const row rows[] = {
      {"a listing of another path", ftp, [](planTree& t) { t.folders["/s/sub"].path = "/elsewhere"; },
       "TREE_REDIRECT", redirect},
      {"a listing of the folder's other spelling", ftp, [](planTree& t) { t.folders["/s/sub"].path = "/s/sub/"; },
       "TREE_REDIRECT", redirect},
      {"a duplicate name", sftp, [](planTree& t) { t.add("/s", "a.txt", "file"); }, "TREE_INVALID_NAME",
       namesIn + "\u201Ca.txt\u201D."},
      {"a path that is not the folder and the name", sftp,
       [](planTree& t) { t.add("/s", "c.txt", "file").path = "/s/other.txt"; }, "TREE_INVALID_NAME",
       namesIn + "\u201Cc.txt\u201D."},
      {"a backslash over FTP", ftp, [](planTree& t) { t.add("/s", "a\\b", "file"); }, "TREE_INVALID_NAME",
       namesIn + "\u201Ca\\x5Cb\u201D."},
      {"a backslash deeper over FTP, after a good name", ftp,
       [](planTree& t) {
         // The good name passes, x\y is the first bad one and z\w is never mentioned; the expected
         // text would differ if the walk reported the last.
         t.add("/s/sub", "fine", "file");
         t.add("/s/sub", "x\\y", "folder");
         t.add("/s/sub", "z\\w", "file");
       },
       "TREE_INVALID_NAME", namesInSub + "\u201Csub/x\\x5Cy\u201D."},
      {"a tab over FTP", ftp, [](planTree& t) { t.add("/s", "a\tb", "file"); }, "TREE_INVALID_NAME",
       namesIn + "\u201Ca\\x09b\u201D."},
      {"invalid UTF-8", sftp, [](planTree& t) { t.add("/s", "caf\xe9", "file"); }, "TREE_INVALID_NAME",
       namesIn + "\u201Ccaf\\xE9\u201D."},
      {"dot dot", sftp, [](planTree& t) { t.add("/s", "..", "folder"); }, "TREE_INVALID_NAME",
       namesIn + "\u201C..\u201D."},
      {"a backslash and a tab over SFTP", sftp,
       [](planTree& t) {
         // The same characters that FTP refuses above plan without complaint over SFTP, at the top
         // and one level down.
         t.add("/s", "a\\b", "file");
         t.add("/s/sub", "c\td", "file");
       },
       "none", ""},
      {"a link", sftp, [](planTree& t) { t.add("/s/sub", "link", "other"); }, "TREE_SPECIAL_FILE",
       "Copy regular files and folders only. Review: /s/sub/link"},
      {"a byte sum past 64 bits", ftp,
       [](planTree& t) {
         // a.txt has already added 1 byte, so this size would wrap the 64-bit sum to 0 and the
         // folder would look tiny. The item that causes the overflow is the one named.
         t.add("/s", "huge", "file", UINT64_MAX);
       },
       "TREE_LIMIT", "Choose a smaller folder. First item: \u201Chuge\u201D."},
      {"a reader's own problem", ftp, [](planTree& t) { t.folders.erase("/s/sub"); }, "NOT_IN_TABLE", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    planTree t;
    t.folders["/s"].path = "/s";
    t.add("/s", "a.txt", "file", 1);
    t.add("/s", "sub", "folder");
    r.shape(t);
    auto plan = t.plan(context(), r.names);
    EXPECT_EQ(codeOf(plan), r.code);
    if (!r.next.empty()) {
      EXPECT_EQ(nextOf(plan), r.next);
    }
    // Only the walk's own refusals carry this stage; a problem from the reader is passed on with
    // the reader's code.
    if (!plan && r.code.starts_with("TREE_")) {
      EXPECT_EQ(plan.failure().stage, "Transfer folder");
    }
  }
}

TEST(TreePlan, AStoppedContextEndsTheWalk) {
  planTree t;
  t.folders["/s"].path = "/s";
  context ctx;
  ctx.cancel();
  auto plan = t.plan(ctx);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.failure().stage, "Read source folder");
  // The context is looked at before the first read, so a stopped walk does not touch the source at
  // all.
  EXPECT_EQ(t.reads, 0);
}

// --- this computer ---------------------------------------------------------

class LocalTree : public ::testing::Test {
 protected:
  void write(const std::string& rel, std::string_view body = "x") { testing::writeFile(dir / rel, body); }
  // Makes one level only, so parents have to be created first. A failed assertion in this helper
  // leaves the helper, not the test that called it.
  void folder(const std::string& rel) { ASSERT_EQ(::mkdir((dir / rel).c_str(), 0755), 0); }
  tempFolder dir;
};

TEST_F(LocalTree, OneLevelInByteOrderWithKindsSizesAndTimes) {
  write("b.txt", "12345");
  write("B.txt");
  folder("a-folder");
  // The target is a regular file, yet the link must be reported as "other": entries are judged by
  // themselves and links are not followed.
  ASSERT_EQ(::symlink("b.txt", (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  auto l = readLocalTree(dir.path());
  ASSERT_TRUE(l) << l.failure().code;
  EXPECT_EQ(l->path, dir.path());
  EXPECT_EQ(l->parent, "");
  std::vector<std::string> names, kinds;
  for (const entry& e : l->entries) {
    names.push_back(e.name);
    kinds.push_back(e.kind);
    EXPECT_EQ(e.path, dir / e.name);
    EXPECT_EQ(e.sizeKnown, e.kind == "file") << e.name;
    EXPECT_GT(e.modified, 0) << e.name;
  }
  // Byte order puts capitals ahead of small letters, so B.txt comes before a-folder, whatever the
  // order in which they were created.
  EXPECT_EQ(names, (std::vector<std::string>{"B.txt", "a-folder", "b.txt", "link", "pipe"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"file", "folder", "file", "other", "other"}));
  // Index 2 is b.txt, whose five bytes were written above.
  EXPECT_EQ(l->entries[2].size, 5u);
}

TEST_F(LocalTree, ALinkAnywhereIsNamedAndALinkedSourceIsRefused) {
  folder("src");
  folder("src/deep");
  write("src/deep/file.txt");
  ASSERT_EQ(::symlink("/etc", (dir / "src/deep/etc").c_str()), 0);
  // The real reader is plugged into the same walk that the table tests use. The link lies two
  // levels down, so the refusal must come from the recursion and not from a check of the source.
  auto plan = planTreeFiltered(context(), dir / "src", readLocalTree, treeNames::ftp);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.failure().code, "TREE_SPECIAL_FILE");
  EXPECT_EQ(plan.failure().next, "Copy regular files and folders only. Review: " + (dir / "src/deep/etc"));

  // The link leads to an existing folder, so the refusal is about the link itself and not about a
  // broken target.
  ASSERT_EQ(::symlink("src", (dir / "linked").c_str()), 0);
  write("plain.txt");
  for (const std::string& source : {dir / "linked", dir / "plain.txt"}) {
    auto refused = readLocalTree(source);
    ASSERT_FALSE(refused) << source;
    EXPECT_EQ(refused.failure().code, "TREE_SPECIAL_FILE");
    EXPECT_EQ(refused.failure().title, "Select a regular folder");
    EXPECT_EQ(refused.failure().next, "Folder links are not followed.");
  }
  auto missing = readLocalTree(dir / "gone");
  ASSERT_FALSE(missing);
  // A source that is missing fails as a read, not as a wrong kind of folder.
  EXPECT_EQ(missing.failure().stage, "Read source folder");
}

}  // namespace
}  // namespace corvidel
