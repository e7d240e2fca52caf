// The recursive folder scan through the engine's `compare-tree` action
// against one private sshd behind a relay: the walk and its names, links,
// the entry and depth limits on either side, roots that are or pass through
// links, the content check's budget and its digests, and a stop by id.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>

#include "compare/comparison.hpp"
#include "core/digest.hpp"
#include "relayed_engine.hpp"
#include "ssh/ssh.hpp"
#include "tree_testing.hpp"

namespace corvidel {
namespace {

using testing::codeOf;

void touchFiles(const std::string& folder, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = folder + "/f" + std::to_string(i);
    int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
  }
}

// A chain of `levels` folders named d below the root; the deepest path.
std::string chain(const std::string& root, int levels) {
  std::string path = root;
  for (int i = 0; i < levels; ++i) {
    path += "/d";
    EXPECT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
  }
  return path;
}

std::vector<std::string> namesOf(const listing& l) {
  std::vector<std::string> out;
  for (const entry& e : l.entries) out.push_back(e.name + ":" + e.kind);
  return out;
}

class compareTree : public testing::relayedEngineTest {
 protected:
  response scan(const std::string& local, const std::string& server, bool verify = false,
                const std::string& id = "scan-1") {
    request r;
    r.action = "compare-tree";
    r.path = local;
    r.source = server;
    r.comparisonId = id;
    r.profile = p;
    r.verifyContents = verify;
    return a.handle(context(), r);
  }
};

TEST_F(compareTree, walksBothTreesInListerOrderWithRelativeNamesAndNeverEntersLinks) {
  for (const std::string& root : {here.path(), there.path()}) {
    ASSERT_EQ(::mkdir((root + "/b").c_str(), 0755), 0);
    testing::writeFile(root + "/b/inner.txt", "in");
    testing::writeFile(root + "/a.txt", "abc");
    ASSERT_EQ(::mkdir((root + "/b/deep").c_str(), 0755), 0);
    testing::writeFile(root + "/b/deep/z", "");
    ASSERT_EQ(::symlink((root + "/b").c_str(), (root + "/c-link").c_str()), 0);
  }
  response r = scan(here.path(), there.path());
  ASSERT_EQ(codeOf(r.error), "none") << r.error->next;
  ASSERT_TRUE(r.comparison);
  const folderComparison& c = *r.comparison;
  // This computer lists names in byte order, the server folders first; each
  // folder's contents come right after it, and the link is one item only.
  EXPECT_EQ(namesOf(c.local), (std::vector<std::string>{"a.txt:file", "b:folder", "b/deep:folder",
                                                         "b/deep/z:file", "b/inner.txt:file", "c-link:other"}));
  EXPECT_EQ(namesOf(c.remote), (std::vector<std::string>{"b:folder", "b/deep:folder", "b/deep/z:file",
                                                          "b/inner.txt:file", "a.txt:file", "c-link:other"}));
  EXPECT_EQ(c.local.path, here.path());
  EXPECT_EQ(c.remote.path, there.path());
  EXPECT_EQ(c.local.entries[3].path, here.path() + "/b/deep/z");
  EXPECT_EQ(c.remote.entries[0].path, there.path() + "/b");
  EXPECT_EQ(c.local.entries[0].size, 3u);
  EXPECT_TRUE(c.remote.entries[4].sizeKnown);
  EXPECT_FALSE(c.contentChecked);
  EXPECT_FALSE(c.excluded);
  EXPECT_LE(c.started, c.ended);
  EXPECT_EQ(a.currentComparison.runningId(), "");

  // The answer as the page reads it: no hash, no internal link flag.
  std::string text = encodeResponse(r);
  EXPECT_EQ(text.find("sha256"), std::string::npos);
  EXPECT_EQ(text.find("linkItem"), std::string::npos);
}

// Every field the page reads of each entry, in order.
std::vector<std::string> recordsOf(const listing& l) {
  std::vector<std::string> out;
  for (const entry& e : l.entries)
    out.push_back(e.name + "|" + e.path + "|" + e.kind + "|" + std::to_string(e.size) + "|" +
                  std::to_string(e.sizeKnown) + "|" + std::to_string(e.modified) + "|" +
                  std::to_string(e.mode.value_or(0)));
  return out;
}

TEST_F(compareTree, readsServerFoldersAheadYetAnswersAsAWalkReadingOneFolderAtATime) {
  // 39 folders three levels deep, one of them too large for one READDIR
  // reply, links to folders that are never entered, and empty folders.
  testing::foldersOfFiles(there.path(), 3, 3, 2, 5);
  touchFiles(there / "d1/d2", 700);
  ASSERT_EQ(::symlink((there / "d0").c_str(), (there / "d2/back").c_str()), 0);
  ASSERT_EQ(::mkdir((there / "d2/d0/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "e").c_str(), 0755), 0);

  response r = scan(here.path(), there.path());
  ASSERT_EQ(codeOf(r.error), "none") << r.error->next;
  std::optional<listing> oneByOne;
  auto p = openSession(a.ssh, context(), this->p, std::chrono::seconds(30), false, [&](wire& w) -> std::optional<problem> {
    comparisonBudget budget;
    auto tree = scanComparison(context(), there.path(), false, budget,
                               [&](const std::string& folder) { return readComparisonSFTP(w, folder); });
    if (!tree) return tree.takeFailure();
    oneByOne = std::move(*tree);
    return std::nullopt;
  });
  ASSERT_EQ(codeOf(p), "none");
  ASSERT_TRUE(oneByOne);
  EXPECT_EQ(r.comparison->remote.entries.size(), 39u * 3 + 700 + 3);
  EXPECT_EQ(recordsOf(r.comparison->remote), recordsOf(*oneByOne));

  // The first failure in walk order is the answer, whatever was read ahead:
  // a bad name deep in the first folder, although the last folder, read
  // ahead of it, cannot be opened.
  testing::writeFile(there / "d0/d0/d0/bad\x01name", "");
  ::chmod((there / "e").c_str(), 0700);
  ASSERT_EQ(::chown((there / "e").c_str(), 0, 0), 0);
  response first = scan(here.path(), there.path());
  EXPECT_EQ(codeOf(first.error), "COMPARISON_INVALID_ENTRY");
  ::unlink((there / "d0/d0/d0/bad\x01name").c_str());
  response locked = scan(here.path(), there.path());
  ASSERT_TRUE(locked.error);
  EXPECT_EQ(locked.error->stage, "Scan server folder");
  EXPECT_FALSE(locked.comparison);
}

TEST_F(compareTree, leavesOutWhatTheTransferFiltersSkipUnlessTheScanTurnsThemOff) {
  for (const std::string& root : {here.path(), there.path()}) {
    ASSERT_EQ(::mkdir((root + "/.git").c_str(), 0755), 0);
    testing::writeFile(root + "/.git/config", "[core]");
    testing::writeFile(root + "/keep.txt", "k");
    testing::writeFile(root + "/draft.tmp", "t");
    testing::writeFile(root + "/notes.txt", "n");
  }
  // The filters in force (the defaults here) and the request's own pattern:
  // a skipped folder is not read, each item is reported once for both sides.
  request r;
  r.action = "compare-tree";
  r.path = here.path();
  r.source = there.path();
  r.comparisonId = "scan-f";
  r.profile = p;
  r.jobExclude = {"notes.txt"};
  response filtered = a.handle(context(), r);
  ASSERT_EQ(codeOf(filtered.error), "none") << filtered.error->next;
  EXPECT_EQ(namesOf(filtered.comparison->local), std::vector<std::string>{"keep.txt:file"});
  EXPECT_EQ(namesOf(filtered.comparison->remote), std::vector<std::string>{"keep.txt:file"});
  ASSERT_TRUE(filtered.comparison->excluded);
  EXPECT_EQ(filtered.comparison->excluded->count, 3);
  std::vector<std::string> left = filtered.comparison->excluded->items;
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".git/", "draft.tmp", "notes.txt"}));

  // A skipped folder the server's user may not open changes nothing.
  ::chmod((there / ".git").c_str(), 0700);
  ASSERT_EQ(::chown((there / ".git").c_str(), 0, 0), 0);
  response locked = a.handle(context(), r);
  ASSERT_EQ(codeOf(locked.error), "none") << locked.error->next;
  EXPECT_EQ(namesOf(locked.comparison->remote), std::vector<std::string>{"keep.txt:file"});
  ::chmod((there / ".git").c_str(), 0755);

  // Include patterns pick what a transfer copies; a scan still sees the rest.
  r.jobExclude.clear();
  r.jobInclude = {"*.md"};
  r.noFilters = true;
  response all = a.handle(context(), r);
  ASSERT_EQ(codeOf(all.error), "none") << all.error->next;
  EXPECT_EQ(all.comparison->local.entries.size(), 5u);
  EXPECT_EQ(all.comparison->remote.entries.size(), 5u);
  EXPECT_FALSE(all.comparison->excluded);
}

TEST_F(compareTree, holdsAtMostOneHundredThousandEntriesOfBothSidesTogether) {
  // 99,999 here and one on the server pass; one more on either side fails.
  testing::tempFolder big;
  touchFiles(big.path(), comparisonMaxItems - 1);
  testing::writeFile(there / "one", "1");
  response fits = scan(big.path(), there.path());
  ASSERT_EQ(codeOf(fits.error), "none") << fits.error->next;
  EXPECT_EQ(fits.comparison->local.entries.size() + fits.comparison->remote.entries.size(), comparisonMaxItems);

  testing::writeFile(there / "two", "2");
  response serverOver = scan(big.path(), there.path());
  EXPECT_EQ(codeOf(serverOver.error), "COMPARISON_LIMIT");
  EXPECT_EQ(serverOver.error->next, "Choose smaller folders with at most 100,000 combined entries.");
  EXPECT_FALSE(serverOver.comparison);

  ::unlink((there / "two").c_str());
  testing::writeFile(big / "extra", "");
  testing::writeFile(big / "extra2", "");
  response localOver = scan(big.path(), there.path());
  EXPECT_EQ(codeOf(localOver.error), "COMPARISON_LIMIT");
}

TEST_F(compareTree, readsAFolder128LevelsDownAndRefusesOneLevelMore) {
  std::string deepest = chain(there.path(), comparisonMaxDepth);
  response fits = scan(here.path(), there.path());
  ASSERT_EQ(codeOf(fits.error), "none") << fits.error->next;
  EXPECT_EQ(fits.comparison->remote.entries.size(), static_cast<std::size_t>(comparisonMaxDepth));

  // An empty folder 129 levels down is refused only because it exists.
  ASSERT_EQ(::mkdir((deepest + "/d").c_str(), 0755), 0);
  response over = scan(here.path(), there.path());
  EXPECT_EQ(codeOf(over.error), "COMPARISON_LIMIT");
  EXPECT_EQ(over.error->next,
            "Choose smaller folders (up to 100,000 combined entries and 128 nested levels).");

  // The same on this computer.
  chain(here.path(), comparisonMaxDepth + 1);
  ::rmdir((deepest + "/d").c_str());
  EXPECT_EQ(codeOf(scan(here.path(), there.path()).error), "COMPARISON_LIMIT");
}

TEST_F(compareTree, refusesRootsThatAreOrPassThroughLinks) {
  ASSERT_EQ(::mkdir((there / "real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((there / "real/sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((there / "real").c_str(), (there / "alias").c_str()), 0);
  ASSERT_EQ(::mkdir((here / "real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((here / "real").c_str(), (here / "alias").c_str()), 0);

  struct row {
    std::string local, server, code, title;
  } rows[] = {
      {here / "real", there / "alias", "COMPARISON_REDIRECT", "A folder is now a link or another file type"},
      {here / "real", there / "alias/sub", "COMPARISON_REDIRECT", "A folder points to another location"},
      {here / "alias", there / "real", "TREE_SPECIAL_FILE", "Select a regular folder"},
      {here / "real", there / "real", "none", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.local + " " + r.server);
    response answer = scan(r.local, r.server);
    EXPECT_EQ(codeOf(answer.error), r.code);
    if (answer.error) {
      EXPECT_EQ(answer.error->title, r.title);
    }
  }
}

TEST_F(compareTree, readsBothSidesAtOnceYetAnswersAsIfThisComputerWasReadFirst) {
  // A local problem is the answer although the server folder is missing too.
  chain(here.path(), comparisonMaxDepth + 1);
  response deep = scan(here.path(), there / "missing");
  EXPECT_EQ(codeOf(deep.error), "COMPARISON_LIMIT");
  EXPECT_EQ(deep.error->next, "Choose smaller folders (up to 100,000 combined entries and 128 nested levels).");

  // What the filters left out lists this computer's items first, each once.
  testing::tempFolder mine;
  testing::writeFile(mine / "both.tmp", "");
  testing::writeFile(mine / "local.tmp", "");
  testing::writeFile(there / "both.tmp", "");
  testing::writeFile(there / "server.tmp", "");
  testing::writeFile(there / "kept", "");
  response filtered = scan(mine.path(), there.path());
  ASSERT_EQ(codeOf(filtered.error), "none") << filtered.error->next;
  ASSERT_TRUE(filtered.comparison->excluded);
  EXPECT_EQ(filtered.comparison->excluded->items,
            (std::vector<std::string>{"both.tmp", "local.tmp", "server.tmp"}));
  EXPECT_EQ(namesOf(filtered.comparison->remote), std::vector<std::string>{"kept:file"});
}

TEST_F(compareTree, stopsOnlyTheScanItsIdNames) {
  testing::writeFile(here / "a", "a");
  relay->pause();  // the server side waits at the relay until the stop
  auto answer = std::async(std::launch::async, [&] { return scan(here.path(), there.path(), false, "mine"); });
  ASSERT_TRUE(testing::waitFor([&] { return a.currentComparison.runningId() == "mine"; }));
  for (const char* other : {"", "theirs"}) {
    request q;
    q.action = "cancel-comparison";
    q.comparisonId = other;
    EXPECT_EQ(encodeResponse(a.handle(context(), q)), "{}");
  }
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  request stop;
  stop.action = "cancel-comparison";
  stop.comparisonId = "mine";
  EXPECT_EQ(encodeResponse(a.handle(context(), stop)), "{}");
  response r = answer.get();
  relay->resume();
  EXPECT_EQ(codeOf(r.error), "COMPARISON_CANCELLED");
  EXPECT_EQ(r.error->title, "Folder scan stopped");
  EXPECT_FALSE(r.comparison);
  EXPECT_EQ(a.currentComparison.runningId(), "");
}

// The content check on a real session with digests the test supplies, so
// the pass itself is tested apart from the hashers it calls.
class contentCheck : public compareTree {
 protected:
  contentDigests wholeFile() {
    contentDigests d;
    d.local = [](const context&, const rooted& root, const entry& e) -> result<std::string> {
      auto fd = root.openAt(e.name, O_RDONLY | O_CLOEXEC);
      if (!fd) return explain("Compare folders", fd.failure());
      std::string bytes, chunk(65536, '\0');
      ssize_t n;
      while ((n = ::read(fd->get(), chunk.data(), chunk.size())) > 0) bytes.append(chunk.data(), n);
      return sha256Hex(bytes);
    };
    d.server = [](const context&, wire&, const std::string& root, const entry& e) -> result<std::string> {
      if (e.name == "refused") return issue("Compare folders", "CONTENT_CHANGED", "changed", "");
      return sha256Hex(testing::readFile(root + "/" + e.name));
    };
    return d;
  }

  std::optional<problem> verify(folderComparison& c, const contentDigests& d) {
    std::optional<problem> seen;
    auto p = openSession(a.ssh, context(), this->p, std::chrono::seconds(30), false, [&](wire& w) {
      seen = verifyComparisonContents(context(), c, w, d);
      return std::nullopt;
    });
    EXPECT_EQ(codeOf(p), "none");
    return seen;
  }

  folderComparison scanned() {
    response r = scan(here.path(), there.path());
    EXPECT_EQ(codeOf(r.error), "none");
    return r.comparison.value_or(folderComparison{});
  }
};

TEST_F(contentCheck, allowsFilesOfExactly64MiBAndRefusesOneByteMoreOrAnUnknownSize) {
  const off_t limit = static_cast<off_t>(contentMaxFileBytes);
  int fd = ::open((there / "big").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, limit), 0);
  folderComparison c = scanned();
  EXPECT_EQ(codeOf(verify(c, wholeFile())), "none");
  EXPECT_TRUE(c.contentChecked);
  ASSERT_EQ(c.remote.entries.size(), 1u);
  EXPECT_EQ(c.remote.entries[0].sha256, sha256Hex(std::string(contentMaxFileBytes, '\0')));

  ASSERT_EQ(::ftruncate(fd, limit + 1), 0);
  ::close(fd);
  c = scanned();
  auto over = verify(c, wholeFile());
  EXPECT_EQ(codeOf(over), "CONTENT_LIMIT");
  EXPECT_FALSE(c.contentChecked);

  ::unlink((there / "big").c_str());
  testing::writeFile(here / "small", "x");
  c = scanned();
  c.local.entries[0].sizeKnown = false;
  EXPECT_EQ(codeOf(verify(c, wholeFile())), "CONTENT_LIMIT");
}

TEST_F(contentCheck, publishesEveryDigestOrNone) {
  testing::writeFile(here / "same", "same bytes");
  testing::writeFile(there / "same", "same bytes");
  folderComparison c = scanned();
  ASSERT_EQ(codeOf(verify(c, wholeFile())), "none");
  EXPECT_EQ(c.local.entries[0].sha256, sha256Hex("same bytes"));
  EXPECT_EQ(c.remote.entries[0].sha256, c.local.entries[0].sha256);

  // A refusal on the last file leaves no hash of the files before it.
  testing::writeFile(there / "refused", "r");
  c = scanned();
  EXPECT_EQ(codeOf(verify(c, wholeFile())), "CONTENT_CHANGED");
  EXPECT_FALSE(c.contentChecked);
  for (const listing* l : {&c.local, &c.remote})
    for (const entry& e : l->entries) EXPECT_EQ(e.sha256, "") << e.name;

  // An entry that no longer lies below the local root is not hashed.
  c = scanned();
  testing::tempFolder other;
  c.local.path = other.path();
  EXPECT_EQ(codeOf(verify(c, wholeFile())), "CONTENT_CHANGED");
}

TEST_F(contentCheck, hashesBothSidesAsTheyAreSoEqualSizesWithOtherBytesDiffer) {
  testing::writeFile(here / "same", "same bytes");
  testing::writeFile(there / "same", "same bytes");
  testing::writeFile(here / "other", "abcdef");
  testing::writeFile(there / "other", "abcxef");
  response r = scan(here.path(), there.path(), true);
  ASSERT_EQ(codeOf(r.error), "none") << r.error->next;
  ASSERT_TRUE(r.comparison);
  EXPECT_TRUE(r.comparison->contentChecked);
  std::map<std::string, std::string> local, remote;
  for (const entry& e : r.comparison->local.entries) local[e.name] = e.sha256;
  for (const entry& e : r.comparison->remote.entries) remote[e.name] = e.sha256;
  EXPECT_EQ(local["same"], sha256Hex("same bytes"));
  EXPECT_EQ(remote["same"], local["same"]);
  EXPECT_EQ(local["other"], sha256Hex("abcdef"));
  EXPECT_EQ(remote["other"], sha256Hex("abcxef"));
}

TEST_F(contentCheck, answersThatVerificationIsUnavailableWhileNoHasherIsWired) {
  a.digests = {};
  testing::writeFile(here / "f", "f");
  response r = scan(here.path(), there.path(), true);
  EXPECT_EQ(codeOf(r.error), "CONTENT_UNAVAILABLE");
  EXPECT_FALSE(r.comparison);
}

}  // namespace
}  // namespace corvidel
