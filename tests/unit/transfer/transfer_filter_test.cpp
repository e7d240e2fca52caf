// Transfer filters: the glob syntax of their own (not fnmatch's), the
// pattern rules and the two list checks, the list in force and its actions,
// the report of what was left out, and the folder walk with skip and pick
// patterns.
#include <gtest/gtest.h>

#include <map>

#include "api/actions/transfer.hpp"
#include "api/app.hpp"
#include "api/features.hpp"
#include "core/paths.hpp"
#include "store/settings.hpp"
#include "test_support.hpp"
#include "transfer/transfer_filter.hpp"
#include "transfer/tree_plan.hpp"

namespace corvidel {
namespace {

TEST(TransferFilter, globsMatchOneNameByTheirOwnRules) {
  // The match covers the whole name and minds upper and lower case. "?" takes one character, not
  // one byte, so it matches "é". Only "^" negates a set: "[!x]" means "!" or "x". An unclosed "["
  // matches nothing, not even itself, and "*" also matches an empty name.
  struct match {
    const char* glob;
    const char* name;
    bool matched;
  } cases[] = {
      {"*.log", "a.log", true},      {"*.log", "a.log.1", false},  {".DS_Store", ".ds_store", false},
      {"a?c", "abc", true},          {"a?c", "ac", false},          {"?", "é", true},
      {"[a-c]x", "bx", true},        {"[a-c]x", "dx", false},       {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},      {"[!x]", "!", true},           {"[!x]", "x", true},
      {"[!x]", "y", false},          {"*a*b", "xxaxxb", true},      {"*a*b", "xxbxxa", false},
      {"[", "[", false},             {"a[b", "a[b", false},         {"[]", "]", false},
      {"*", "", true},               {"**", "anything", true},
  };
  for (const match& c : cases) {
    SCOPED_TRACE(std::string(c.glob) + " ~ " + c.name);
    EXPECT_EQ(globMatch(c.glob, c.name), c.matched);
  }
}

TEST(TransferFilter, patternRulesAndTheTwoListChecks) {
  // One trailing slash is allowed and marks a folder pattern, while a slash elsewhere is refused
  // because patterns match a single name. 128 bytes is the longest pattern accepted.
  struct rule {
    std::string pattern;
    bool valid;
  } rules[] = {
      {"x/", true},   {"build/", true}, {"*.log", true}, {"a/b", false},          {"/", false},
      {"", false},    {"a\\b", false},  {"a\tb", false}, {"\xff", false},         {"\xef\xbf\xbd", false},
      {"[a", false},  {"a//", false},   {std::string(128, 'a'), true},           {std::string(129, 'a'), false},
      {"[^x]", true}, {"\xc2\x85", false},
  };
  for (const rule& r : rules) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(validTransferFilter(r.pattern), r.valid);
  }

  // The title shows 40 bytes of a long pattern; a character cut in two goes.
  const std::string long129 = std::string(39, 'a') + "é" + std::string(88, 'b');
  // The pattern has 39 + 2 + 88 = 129 bytes but only 128 characters, so its refusal shows that the
  // limit counts bytes. Cutting the title at 40 bytes splits the two-byte "é", which is then
  // dropped, leaving 39 letters before the ellipsis.
  ASSERT_EQ(long129.size(), 129u);
  auto refused = checkTransferFilters({long129});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.failure().code, "TRANSFER_FILTER_INVALID");
  EXPECT_EQ(refused.failure().title, "This filter pattern cannot be used: " + std::string(39, 'a') + "…");

  // Trimming comes before duplicates are removed: "  *.tmp " becomes "*.tmp" and then equals the
  // second entry. The order of the first appearances is kept.
  auto cleaned = checkTransferFilters({"  *.tmp ", "*.tmp", "build/"});
  ASSERT_TRUE(cleaned);
  EXPECT_EQ(*cleaned, (std::vector<std::string>{"*.tmp", "build/"}));
  // All 101 entries are the same, yet the list is refused, so the count is taken before duplicates
  // are dropped.
  auto many = checkTransferFilters(std::vector<std::string>(101, "x"));
  ASSERT_FALSE(many);
  EXPECT_EQ(many.failure().next, "Use at most 100 patterns, one per line.");
  EXPECT_TRUE(checkTransferFilters(std::vector<std::string>(100, "x")));

  // checkJobExclude returns a problem or nothing, so true means refused here, while
  // checkTransferFilters returns a result that is true on success.
  auto job = checkJobExclude(std::vector<std::string>(21, "x"));
  ASSERT_TRUE(job);
  EXPECT_EQ(job->code, "TRANSFER_FILTER_LIMIT");
  EXPECT_EQ(job->next, "Use at most 20 patterns for one transfer.");
  EXPECT_FALSE(checkJobExclude(std::vector<std::string>(20, "x")));
  auto blank = checkJobExclude({" *.bak"});
  ASSERT_TRUE(blank) << "a job's pattern is refused, never trimmed";
  EXPECT_EQ(blank->title, "This filter pattern cannot be used:  *.bak");
}

TEST(TransferFilter, skipRecordsEachPathOnceAndKeepsTwoHundred) {
  // With true as the second argument the stored list is left out and only the patterns given here
  // apply. The last argument holds the pick patterns, none in this case.
  auto f = transferFilterFor("", true, {"build/", "*.log"}, {});
  ASSERT_TRUE(f);
  // A pattern is held against the last element of the path, so "build/" finds the folder at any
  // depth.
  EXPECT_TRUE(f->skip("src/build", true));
  EXPECT_FALSE(f->skip("src/build2", true));
  EXPECT_FALSE(f->skip("build", false)) << "a file named build is kept";
  EXPECT_TRUE(f->skip("x.log", true)) << "a pattern without / skips folders too";
  // A repeated path is still skipped but recorded once, which keeps the count below at 2. Folders
  // are listed with a trailing slash.
  EXPECT_TRUE(f->skip("x.log", true));
  EXPECT_FALSE(f->skip("", true));
  EXPECT_EQ(f->excluded().count, 2);
  EXPECT_EQ(f->excluded().items, (std::vector<std::string>{"src/build/", "x.log/"}));

  auto many = transferFilterFor("", true, {"*.o"}, {});
  for (int i = 0; i < 250; ++i) EXPECT_TRUE(many->skip("d/" + std::to_string(i) + ".o", false));
  // The count goes on past the list's cap of 200, so a report can still give the true total. The
  // first 200 paths are the ones kept, in order, ending with "d/199.o".
  EXPECT_EQ(many->excluded().count, 250);
  ASSERT_EQ(many->excluded().items.size(), 200u);
  EXPECT_EQ(many->excluded().items[199], "d/199.o");

  // The result may be null, so callers must test it before use; a null filter means nothing is
  // left out.
  EXPECT_EQ(transferFilterFor("", true, {}, {}), nullptr) << "no pattern, no filter";
  EXPECT_EQ(transferFilterFor("", true, {" bad"}, {}), nullptr) << "invalid own patterns add nothing";
}

TEST(TransferFilter, theListInForceAndItsActions) {
  testing::tempFolder data;
  app a(data.path());
  ASSERT_EQ(startFeatures(a), std::nullopt);
  // The request is taken by value, so the same get or set request can be changed and sent again.
  auto call = [&](request r) { return a.handle(context(), r); };

  request get;
  get.action = "transfer-filters";
  response r = call(get);
  ASSERT_TRUE(r.transferFilters);
  EXPECT_TRUE(r.transferFilters->enabled);
  // No list has been stored in this new folder, so the defaults are in force and enabled.
  EXPECT_EQ(r.transferFilters->patterns, defaultTransferFilters());
  EXPECT_EQ(r.transferFilters->defaults, defaultTransferFilters());

  request set;
  set.action = "set-transfer-filters";
  EXPECT_EQ(call(set).error->title, "This filter pattern cannot be used: ") << "no filters at all";
  set.filters = transferFilterSettings{false, {" *.bak ", "*.bak", "cache/"}, {}};
  r = call(set);
  ASSERT_FALSE(r.error) << r.error->code;
  EXPECT_FALSE(r.transferFilters->enabled);
  EXPECT_EQ(r.transferFilters->patterns, (std::vector<std::string>{"*.bak", "cache/"}));
  auto stored = readSettingsValue(data.path(), transferFiltersKey);
  ASSERT_TRUE(stored);
  // The stored value holds the cleaned patterns without the defaults, which are only added to
  // answers.
  EXPECT_EQ(stored->dump(), R"({"enabled":false,"patterns":["*.bak","cache/"]})");

  // Off: only the request's own patterns apply, also with noFilters.
  EXPECT_EQ(transferFilterFor(data.path(), false, {}, {}), nullptr);
  auto own = transferFilterFor(data.path(), true, {"*.bak"}, {});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->skip("a.bak", false));
  EXPECT_FALSE(own->skip("cache", true));

  // A list edited by hand into something invalid: the defaults, enabled.
  ASSERT_FALSE(writeSettingsKey(data.path(), transferFiltersKey,
                                std::optional<json>(json{{"enabled", false}, {"patterns", {"a/b"}}})));
  // One invalid pattern discards the whole stored value. Its "enabled": false goes too, so
  // filtering is on again with the defaults.
  EXPECT_EQ(storedTransferFilters(data.path()).patterns, defaultTransferFilters());
  EXPECT_TRUE(storedTransferFilters(data.path()).enabled);

  // A request's own bad pattern is refused by any action past the first few.
  for (const char* action : {"local", "transfer", "sites", "no-such-action"}) {
    SCOPED_TRACE(action);
    request bad;
    bad.action = action;
    bad.jobInclude = {" x"};
    response answer = call(bad);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->code, "TRANSFER_FILTER_INVALID");
  }
}

// A tree as a table: folder path → listing.
struct fakeTree {
  std::map<std::string, listing> folders;
  void add(const std::string& folder, const std::string& name, const std::string& kind) {
    // This reference stays valid when a subfolder is added below, since inserting into a std::map
    // does not move its other elements.
    listing& l = folders[folder];
    l.path = folder;
    entry e;
    e.name = name;
    e.path = joinPath(folder, name);
    e.kind = kind;
    e.sizeKnown = kind == "file";
    l.entries.push_back(e);
    // Every folder gets a listing of its own at once, even an empty one, so that the reader finds
    // it when the walk enters.
    if (kind == "folder") folders[e.path].path = e.path;
  }
  folderReader reader() {
    // The reader holds a pointer to this tree, which must outlive it. at() throws for a folder
    // that was never added, so a walk into a wrong path cannot pass as an empty folder.
    return [this](const std::string& folder) -> result<listing> { return folders.at(folder); };
  }
};

std::vector<std::string> relatives(const treePlan& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.relative);
  return out;
}

TEST(TransferFilter, theWalkSkipsAndPicks) {
  fakeTree t;
  t.add("/s", "a.txt", "file");
  t.add("/s", "b.jpg", "file");
  t.add("/s", "docs", "folder");
  t.add("/s/docs", "c.txt", "file");
  t.add("/s/docs", "x.jpg", "file");
  t.add("/s", "empty", "folder");
  t.add("/s", "link", "other");
  t.add("/s", "pics", "folder");
  t.add("/s/pics", "d.jpg", "file");

  // A skipped link is no fault; what is skipped is never entered.
  auto skip = transferFilterFor("", true, {"link", "pics"}, {});
  // The filter is lent as a plain pointer and records what it skips during the walk, so it must
  // outlive the call and is read afterwards.
  auto plan = planTreeFiltered(context(), "/s", t.reader(), treeNames::ftp, skip.get());
  ASSERT_TRUE(plan) << plan.failure().code << " " << plan.failure().next;
  EXPECT_EQ(relatives(*plan), (std::vector<std::string>{"a.txt", "b.jpg", "docs", "docs/c.txt", "docs/x.jpg", "empty"}));
  // "pics" is reported as one entry and its d.jpg does not appear, because the walk never read
  // that folder.
  EXPECT_EQ(skip->excluded().items, (std::vector<std::string>{"link", "pics/"}));

  auto pick = transferFilterFor("", true, {"link"}, {"*.txt"});
  plan = planTreeFiltered(context(), "/s", t.reader(), treeNames::ftp, pick.get());
  ASSERT_TRUE(plan);
  // With a pick pattern a folder is kept only when something in it is picked: "docs" stays for
  // c.txt, while "pics" and "empty" go.
  EXPECT_EQ(relatives(*plan), (std::vector<std::string>{"a.txt", "docs", "docs/c.txt"}));
  // "pics" was entered in search of matches, so its file is counted and not the folder. "empty"
  // has no file to report and is counted itself.
  EXPECT_EQ(pick->excluded().count, 5);
  EXPECT_EQ(pick->excluded().items,
            (std::vector<std::string>{"b.jpg", "docs/x.jpg", "empty/", "link", "pics/d.jpg"}));

  // A picked folder is taken whole.
  auto whole = transferFilterFor("", true, {"link"}, {"docs/"});
  plan = planTreeFiltered(context(), "/s", t.reader(), treeNames::ftp, whole.get());
  ASSERT_TRUE(plan);
  // "x.jpg" comes along although it matches no pattern, because its folder was picked. The a.txt
  // beside that folder is left out.
  EXPECT_EQ(relatives(*plan), (std::vector<std::string>{"docs", "docs/c.txt", "docs/x.jpg"}));

  // Without a filter the entry of kind "other" makes the whole plan fail, which is why each filter
  // above skips "link".
  auto unfiltered = planTreeFiltered(context(), "/s", t.reader(), treeNames::ftp, nullptr);
  ASSERT_FALSE(unfiltered);
  EXPECT_EQ(unfiltered.failure().code, "TREE_SPECIAL_FILE");
}

}  // namespace
}  // namespace corvidel
