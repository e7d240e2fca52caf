// The job registry, the name matcher and the two tree walks (search and
// folder size) on fake readers, so each limit is reached exactly: the
// 1001st match, the 50,001st name, depth 33, 500,001 entries, links that
// are never entered, and progress and cancel racing a walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/paths.hpp"
#include "tools/folder_size.hpp"
#include "tools/search.hpp"
#include "tools/search_registry.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

TEST(SearchRegistry, EarlyCancelsReuseAndBusy) {
  searchRegistry reg;
  int cancels = 0;
  auto counted = [&] { ++cancels; };

  // A cancel before the start stops the job the moment it starts.
  reg.cancel("early");
  auto op = reg.start("early", counted);
  ASSERT_TRUE(op);
  EXPECT_EQ(cancels, 1);
  // While it runs its id is BUSY for a second job.
  EXPECT_FALSE(reg.start("early", counted));
  // A stale finish after the id was reused keeps the new job.
  reg.finish("early", op);
  auto again = reg.start("early", counted);
  ASSERT_TRUE(again);
  EXPECT_EQ(cancels, 1);  // the early cancel was used up
  reg.finish("early", op);
  EXPECT_EQ(reg.find("early"), again);
  reg.cancel("early");
  EXPECT_EQ(cancels, 2);
  reg.finish("early", again);
  EXPECT_FALSE(reg.find("early"));

  // Only the newest 32 early cancels are kept: the 1st of 33 is forgotten.
  for (int i = 0; i < 33; ++i) reg.cancel("id-" + std::to_string(i));
  cancels = 0;
  auto first = reg.start("id-0", counted);
  EXPECT_EQ(cancels, 0);
  auto second = reg.start("id-1", counted);
  EXPECT_EQ(cancels, 1);
  auto last = reg.start("id-32", counted);
  EXPECT_EQ(cancels, 2);
}

TEST(SearchRegistry, IdPattern) {
  EXPECT_TRUE(validJobId("search-1700000000000-3"));
  EXPECT_TRUE(validJobId(std::string(128, 'a')));
  EXPECT_FALSE(validJobId(std::string(129, 'a')));
  EXPECT_FALSE(validJobId("a.b"));
  EXPECT_FALSE(validJobId(""));
}

TEST(SearchMatcher, Table) {
  struct row {
    const char* what;
    std::string pattern, mode;
    bool caseSensitive;
    std::string name;
    bool matches;
    std::string code = {};
  };
  const std::string e256 = [] {
    std::string s;
    for (int i = 0; i < 256; ++i) s += "é";
    return s;
  }();
  const row rows[] = {
      {"a leading space only matches names holding it", " b", "contains", false, "a b", true},
      {"a leading space is not trimmed", " b", "contains", false, "ab", false},
      {"*.php matches .PHP without case", "*.php", "glob", false, "INDEX.PHP", true},
      {"*.php with case does not", "*.php", "glob", true, "INDEX.PHP", false},
      {"*.php must end there", "*.php", "glob", false, "a.php.bak", false},
      {"? is one code point", "caf?", "glob", true, "café", true},
      {"a class with a range", "[a-c]x", "glob", true, "bx", true},
      {"a negated class", "[^a-c]x", "glob", true, "bx", false},
      {"a quoted star", "a\\*", "glob", true, "a*", true},
      {"an unclosed class", "[a-", "glob", false, "", false, "SEARCH_INVALID_PATTERN"},
      {"a trailing backslash", "a\\", "glob", false, "", false, "SEARCH_INVALID_PATTERN"},
      {"$ anchors the end", "\\.log$", "regex", false, "x.LOG", true},
      {"$ refuses a later end", "\\.log$", "regex", false, "x.log.1", false},
      {"unanchored matches anywhere", "og", "regex", false, "x.log.1", true},
      {"an unbalanced parenthesis", "(ab", "regex", false, "", false, "SEARCH_INVALID_REGEX"},
      {"É folds to é", "É", "contains", false, "café", true},
      {"É with case does not", "É", "contains", true, "café", false},
      {"256 multi-byte code points", e256, "contains", false, e256, true},
      {"257 are too long", e256 + "é", "contains", false, "", false, "SEARCH_PATTERN_TOO_LONG"},
      {"blank", "   ", "contains", false, "", false, "SEARCH_EMPTY"},
      {"a line break", "a\nb", "contains", false, "", false, "SEARCH_INVALID_PATTERN"},
      {"an unknown mode", "a", "fuzzy", false, "", false, "SEARCH_INVALID_MODE"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    auto m = searchMatcher(r.pattern, r.mode, r.caseSensitive);
    if (!r.code.empty()) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.failure().code, r.code);
      continue;
    }
    ASSERT_TRUE(m) << m.failure().code;
    EXPECT_EQ((*m)(r.name), r.matches);
  }
  auto bad = searchMatcher("(ab", "regex", true);
  EXPECT_NE(bad.failure().next.find("missing )"), std::string::npos) << bad.failure().next;
}

entry fileIn(const std::string& folder, const std::string& name, std::uint64_t size = 1) {
  entry e;
  e.name = name;
  e.path = joinPath(folder, name);
  e.kind = "file";
  e.size = size;
  e.sizeKnown = true;
  return e;
}

entry folderIn(const std::string& folder, const std::string& name) {
  entry e = fileIn(folder, name);
  e.kind = "folder";
  e.sizeKnown = false;
  return e;
}

// A tree of `files` files per folder in a chain of folders `depth` deep.
treeReader chain(int depth, int files, std::atomic<int>* reads = nullptr) {
  return [=](const std::string& folder) -> result<listing> {
    if (reads) ++*reads;
    listing l;
    l.path = folder;
    const int level = folder == "/root" ? 0 : static_cast<int>(std::count(folder.begin(), folder.end(), '/')) - 1;
    if (level < depth) l.entries.push_back(folderIn(folder, "d"));
    for (int i = 0; i < files; ++i) l.entries.push_back(fileIn(folder, "f" + std::to_string(i) + ".txt"));
    return l;
  };
}

const nameMatcher everything = [](std::string_view) { return true; };
const nameMatcher nothing = [](std::string_view) { return false; };

TEST(SearchWalk, Limits) {
  // 1,001 matching names: exactly 1,000 come back.
  auto many = searchTree(context(), "/root", everything, nullptr, chain(0, 1001));
  ASSERT_TRUE(many);
  EXPECT_EQ(many->matches->size(), 1000u);
  EXPECT_EQ(many->reason, "matches");

  // The 50,001st name is never counted.
  auto scanned = searchTree(context(), "/root", nothing, nullptr, chain(0, 50001));
  ASSERT_TRUE(scanned);
  EXPECT_EQ(scanned->scanned, 50000);
  EXPECT_EQ(scanned->reason, "scanned");
  EXPECT_TRUE(scanned->matches && scanned->matches->empty());

  // A folder 33 levels down is not read, but its name still matches.
  std::atomic<int> reads = 0;
  auto deep = searchTree(context(), "/root", [](std::string_view n) { return n == "d"; }, nullptr,
                         chain(40, 0, &reads));
  ASSERT_TRUE(deep);
  EXPECT_EQ(reads, 33);
  EXPECT_EQ(deep->matches->size(), 33u);
  EXPECT_EQ(deep->reason, "depth");
}

TEST(SearchWalk, LinksUnreadableFoldersAndTheRoot) {
  std::vector<std::string> read;
  treeReader reader = [&](const std::string& folder) -> result<listing> {
    read.push_back(folder);
    if (folder == "/root/locked") return issue("Search server folder", "DENIED", "t", "n");
    listing l;
    l.path = folder;
    if (folder == "/root") {
      entry link = folderIn(folder, "loop");
      link.linkItem = true;
      l.entries = {folderIn(folder, "locked"), link, fileIn(folder, "")};
    }
    return l;
  };
  auto r = searchTree(context(), "/root", everything, nullptr, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(read, (std::vector<std::string>{"/root", "/root/locked"}));
  EXPECT_EQ(r->skipped, 1);
  EXPECT_EQ(r->scanned, 2);  // the empty name is passed over
  EXPECT_EQ(r->matches->size(), 2u);
  // A fatal problem ends the search with it.
  auto lost = searchTree(context(), "/root", everything, nullptr, reader, [](const problem&) { return true; });
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.failure().code, "DENIED");
  // An unreadable root is the answer.
  auto root = searchTree(context(), "/root/locked", everything, nullptr, reader);
  ASSERT_FALSE(root);
}

TEST(SearchWalk, ProgressAndCancelRacingAWalk) {
  searchRegistry reg;
  context job;
  auto op = reg.start("race", [job] { job.cancel(); });
  ASSERT_TRUE(op);
  std::atomic<bool> started = false;
  std::atomic<int> reads = 0;
  treeReader endless = [&](const std::string& folder) -> result<listing> {
    started = true;
    // Every read after the first waits (bounded) for the cancel, so the walk
    // cannot reach its depth or name limit first on a fast machine.
    if (reads++ > 0) {
      for (int i = 0; i < 10000 && !job.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    listing l;
    l.path = folder;
    for (int i = 0; i < 100; ++i) l.entries.push_back(folderIn(folder, "d" + std::to_string(i)));
    return l;
  };
  std::optional<result<searchResult>> answer;
  std::thread walker([&] { answer = searchTree(job, "/r", nothing, op.get(), endless); });
  // Progress reads the count without the registry's lock while the walk writes it.
  std::int64_t seen = 0;
  while (!started || seen == 0) {
    if (auto found = reg.find("race")) seen = found->scanned.load();
  }
  reg.cancel("race");
  walker.join();
  reg.finish("race", op);
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->reason, "stopped");
  EXPECT_TRUE((*answer)->truncated);
}

// The local walk reads kinds from the folder records and looks up only the
// matches: they still carry their size, time and real kind, and a link
// (to a folder or not) is a match of its own that is never entered.
TEST(SearchLocal, MatchesCarryTheirDetailsAndLinksAreNeverEntered) {
  testing::tempFolder here;
  const std::string root = here / "root";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((here / "outside").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/logs").c_str(), 0755), 0);
  testing::writeFile(root + "/a.log", "12345");
  testing::writeFile(root + "/readme", "x");
  testing::writeFile(root + "/logs/b.LOG", "123");
  testing::writeFile(here / "outside/x.log", "1");
  ASSERT_EQ(::symlink((here / "outside").c_str(), (root + "/link.log").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/fifo.log").c_str(), 0644), 0);
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/a.log").c_str(), times, 0), 0);

  auto match = searchMatcher("log", "contains", false);
  ASSERT_TRUE(match);
  auto r = searchLocal(context(), root, *match, nullptr);
  ASSERT_TRUE(r) << r.failure().code;
  EXPECT_EQ(r->scanned, 6u);
  EXPECT_EQ(r->skipped, 0u);
  EXPECT_FALSE(r->truncated);
  struct want {
    std::string path, kind;
    std::uint64_t size;
    bool sizeKnown;
  };
  const std::vector<want> wanted = {{root + "/a.log", "file", 5, true},
                                    {root + "/fifo.log", "other", 0, false},
                                    {root + "/link.log", "other", (here / "outside").size(), false},
                                    {root + "/logs", "folder", 0, false},
                                    {root + "/logs/b.LOG", "file", 3, true}};
  ASSERT_EQ(r->matches->size(), wanted.size());
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const entry& e = (*r->matches)[i];
    EXPECT_EQ(e.path, wanted[i].path);
    EXPECT_EQ(e.name, baseName(wanted[i].path));
    EXPECT_EQ(e.kind, wanted[i].kind) << e.path;
    EXPECT_EQ(e.sizeKnown, wanted[i].sizeKnown) << e.path;
    if (wanted[i].kind != "folder") {
      EXPECT_EQ(e.size, wanted[i].size) << e.path;
    }
    EXPECT_GT(e.modified, 0) << e.path;
  }
  EXPECT_EQ((*r->matches)[0].modified, 1000000000);
}

TEST(FolderSize, CountsLinksAndTheItemLimit) {
  treeReader reader = [](const std::string& folder) -> result<listing> {
    listing l;
    l.path = folder;
    if (folder == "/root") {
      entry link = folderIn(folder, "link");
      link.linkItem = true;
      entry unsized = fileIn(folder, "unsized");
      unsized.sizeKnown = false;
      entry pipe = fileIn(folder, "pipe");
      pipe.kind = "other";
      l.entries = {folderIn(folder, "sub"), link, fileIn(folder, "a", 10), unsized, pipe};
    } else if (folder == "/root/sub") {
      l.entries = {fileIn(folder, "b", 5)};
    }
    return l;
  };
  auto r = measureTree(context(), "/root", nullptr, reader);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bytes, 15u);
  EXPECT_EQ(r->files, 3);
  EXPECT_EQ(r->folders, 1);
  EXPECT_EQ(r->skipped, 2);
  EXPECT_EQ(r->unknownSizes, 1);
  EXPECT_FALSE(r->truncated);

  // 500,001 entries: the last is never counted.
  auto big = measureTree(context(), "/root", nullptr, chain(0, 500001));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->files, 500000);
  EXPECT_EQ(big->reason, "items");
  EXPECT_TRUE(big->truncated);

  // A folder without end (a server's endless tree) is read 128 levels down,
  // as deep as a transfer goes; the folders below are counted, not read.
  std::atomic<int> reads = 0;
  auto deep = measureTree(context(), "/root", nullptr, chain(1000, 1, &reads));
  ASSERT_TRUE(deep);
  EXPECT_EQ(reads, 129);
  EXPECT_EQ(deep->folders, 129);
  EXPECT_EQ(deep->files, 129);
  EXPECT_TRUE(deep->truncated);
  EXPECT_EQ(deep->reason, "depth");

  // A cancelled job answers what it has, marked stopped.
  context stopped;
  stopped.cancel();
  auto none = measureTree(stopped, "/root", nullptr, reader);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->reason, "stopped");
}

}  // namespace
}  // namespace corvidel
