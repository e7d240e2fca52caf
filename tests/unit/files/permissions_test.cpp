// The permission change's request check, its plan on fake readers (limits
// reached exactly, post-order, links left alone, redirected folders) and
// its run, stopped part-way.
#include "files/permissions.hpp"

#include <gtest/gtest.h>

#include "core/paths.hpp"

namespace corvidel {
namespace {

// A request that passes the check as it stands, so each table row has to spoil just one thing to
// show one rule.
chmodRequest base(std::string kind = "folder") {
  chmodRequest r;
  r.path = "/srv";
  r.name = "site";
  r.kind = std::move(kind);
  r.mode = 0755;
  return r;
}

TEST(ChmodCheck, Table) {
  struct row {
    const char* what;
    std::function<void(chmodRequest&)> change;
    std::string code;  // "" when accepted
  };
  // The bounds are tested one step outside: 07777 + 1 is 010000 and -1 lies below zero. 04755 is
  // within range but sets the setuid bit, so it passes only together with allowSpecial.
  const row rows[] = {
      {"a plain mode", [](chmodRequest&) {}, ""},
      {"no mode", [](chmodRequest& r) { r.mode.reset(); }, "INVALID_MODE"},
      {"above 7777", [](chmodRequest& r) { r.mode = 07777 + 1; }, "INVALID_MODE"},
      {"negative", [](chmodRequest& r) { r.mode = -1; }, "INVALID_MODE"},
      {"4755 unconfirmed", [](chmodRequest& r) { r.mode = 04755; }, "CHMOD_SPECIAL_BITS"},
      {"4755 confirmed", [](chmodRequest& r) { r.mode = 04755; r.allowSpecial = true; }, ""},
      {"an unknown applyTo, even when not recursive", [](chmodRequest& r) { r.applyTo = "links"; }, "INVALID_APPLY_TO"},
      {"recursive on a file", [](chmodRequest& r) { r.kind = "file"; r.recursive = true; }, "INVALID_ENTRY"},
      {"an unclean path", [](chmodRequest& r) { r.path = "/srv/../etc"; }, "INVALID_ENTRY"},
      {"a name with a slash", [](chmodRequest& r) { r.name = "a/b"; }, "INVALID_ENTRY"},
      {"a control character", [](chmodRequest& r) { r.name = "a\x85"; }, "INVALID_ENTRY"},
      {"another kind", [](chmodRequest& r) { r.kind = "link"; }, "INVALID_ENTRY"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // Each row starts from a fresh request; a shared one would carry the faults of earlier rows
    // along.
    chmodRequest req = base();
    r.change(req);
    auto mode = checkChmodRequest(req);
    EXPECT_EQ(mode ? "" : mode.failure().code, r.code);
    if (!mode) {
      EXPECT_EQ(mode.failure().stage, "Change permissions");
    }
  }
}

// The path is joined from folder and name, which the planner demands of an entry; a test that
// wants a mismatch overwrites it afterwards.
entry itemIn(const std::string& folder, const std::string& name, const std::string& kind, bool link = false) {
  entry e;
  e.name = name;
  e.path = joinPath(folder, name);
  e.kind = kind;
  e.linkItem = link;
  return e;
}

std::vector<std::string> paths(const chmodPlan& p) {
  std::vector<std::string> out;
  for (const auto& i : p.items) out.push_back(i.path);
  return out;
}

TEST(ChmodPlan, PostOrderAppliesToAndLinks) {
  // A small tree held in code: folders not named here list as empty. "ln" has the kind "folder"
  // and is also marked as a link, so a planner that went by kind alone would enter it.
  folderLister read = [](const std::string& folder) -> result<listing> {
    listing l;
    l.path = folder;
    if (folder == "/srv/site")
      l.entries = {itemIn(folder, "a", "folder"), itemIn(folder, "ln", "folder", true), itemIn(folder, "x", "file"),
                   itemIn(folder, "fifo", "other")};
    if (folder == "/srv/site/a") l.entries = {itemIn(folder, "y", "file")};
    return l;
  };
  chmodRequest req = base();
  req.recursive = true;
  struct row {
    std::string applyTo;
    std::vector<std::string> planned;
  };
  // Contents come before their folder: a/y, then a, then x, then the site itself. With the folder
  // first, a mode that takes away search permission could shut the run out of what lies below.
  for (const row& r : {row{"", {"/srv/site/a/y", "/srv/site/a", "/srv/site/x", "/srv/site"}},
                       row{"files", {"/srv/site/a/y", "/srv/site/x"}},
                       row{"folders", {"/srv/site/a", "/srv/site"}}}) {
    SCOPED_TRACE(r.applyTo);
    req.applyTo = r.applyTo;
    auto plan = planChmod(context(), req, 0750, read);
    ASSERT_TRUE(plan) << plan.failure().code;
    EXPECT_EQ(paths(*plan), r.planned);
    // The count stays 2 under each filter, so items left out by applyTo are not counted as
    // skipped.
    EXPECT_EQ(plan->skipped, 2);  // the link and the special item
  }
  // Not recursive: the item alone.
  req.recursive = false;
  // applyTo still holds "folders" from the last round, which the folder itself satisfies.
  auto one = planChmod(context(), req, 0750, read);
  EXPECT_EQ(paths(*one), std::vector<std::string>{"/srv/site"});
}

TEST(ChmodPlan, LimitsAndRedirects) {
  chmodRequest req = base();
  req.recursive = true;
  auto flat = [](int files) {
    return [=](const std::string& folder) -> result<listing> {
      listing l;
      l.path = folder;
      for (int i = 0; i < files; ++i) l.entries.push_back(itemIn(folder, "f" + std::to_string(i), "file"));
      return l;
    };
  };
  // The starting folder counts as well: 49999 files + 1 = 50000 items just fit, and 50000 files
  // make 50001.
  auto full = planChmod(context(), req, 0644, flat(49999));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->items.size(), 50000u);  // with the folder itself
  auto over = planChmod(context(), req, 0644, flat(50000));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.failure().code, "CHMOD_LIMIT");
  EXPECT_NE(over.failure().next.find("up to 50000 items"), std::string::npos);

  auto chainOf = [](int depth) {
    return [=](const std::string& folder) -> result<listing> {
      listing l;
      l.path = folder;
      // "/srv/site" has two slashes and so counts as level 0, and each "/d" adds one. With depth 1
      // the site lists one folder and that folder lists nothing. 128 levels below the start are
      // therefore accepted and 129 are not.
      if (std::count(folder.begin(), folder.end(), '/') - 2 < depth) l.entries.push_back(itemIn(folder, "d", "folder"));
      return l;
    };
  };
  EXPECT_TRUE(planChmod(context(), req, 0755, chainOf(128)));
  EXPECT_EQ(planChmod(context(), req, 0755, chainOf(129)).failure().code, "CHMOD_LIMIT");

  // A listing that reports another path, or the same folder twice.
  folderLister elsewhere = [](const std::string& folder) -> result<listing> {
    listing l;
    // The start reports its own path and only the folder below it answers from somewhere else, so
    // the check has to be made for each listing and not just the first.
    l.path = folder == "/srv/site" ? folder : "/elsewhere";
    if (folder == "/srv/site") l.entries = {itemIn(folder, "d", "folder")};
    return l;
  };
  EXPECT_EQ(planChmod(context(), req, 0755, elsewhere).failure().code, "TREE_REDIRECT");
  folderLister again = [](const std::string& folder) -> result<listing> {
    listing l;
    // The subfolder answers with its parent's path, as a folder that leads back up would;
    // following it would never end.
    l.path = folder == "/srv/site/d" ? "/srv/site" : folder;
    if (folder == "/srv/site") l.entries = {itemIn(folder, "d", "folder")};
    return l;
  };
  EXPECT_EQ(planChmod(context(), req, 0755, again).failure().code, "TREE_REDIRECT");
  folderLister badName = [](const std::string& folder) -> result<listing> {
    listing l;
    l.path = folder;
    entry e = itemIn(folder, "x", "file");
    // The listing's own path is right here and only the entry's path does not match folder and
    // name, which gets a code of its own.
    e.path = "/other/x";
    l.entries = {e};
    return l;
  };
  EXPECT_EQ(planChmod(context(), req, 0755, badName).failure().code, "TREE_INVALID_NAME");
}

TEST(ChmodRun, StopsAtTheFirstFailureAndSaysHowFar) {
  chmodPlan plan;
  for (int i = 0; i < 10; ++i) plan.items.push_back({"/srv/f" + std::to_string(i), "file", 0644});
  int calls = 0;
  chmodRequest req = base();
  auto answer = runChmod(context(), req, plan, [&](const chmodItem&) -> std::optional<problem> {
    // The third call fails, so two items are done. Had the run gone on after the failure, the
    // count below would be 9.
    if (++calls == 3) return issue("Change permissions", "DENIED", "t", "Ask the owner.");
    return std::nullopt;
  });
  // A run that stops part-way gives back both the result so far and the fault.
  ASSERT_TRUE(answer.result && answer.fault);
  EXPECT_EQ(answer.result->changed, 2);
  EXPECT_EQ(answer.result->total, 10);
  EXPECT_EQ(answer.fault->next, "2 of 10 items were changed before this stopped. Ask the owner.");

  // A single item keeps the failure's own next step; a dry run changes nothing.
  chmodPlan one{{plan.items[0]}, 0};
  auto single = runChmod(context(), req, one, [](const chmodItem&) {
    return std::optional<problem>(issue("Change permissions", "DENIED", "t", "Ask the owner."));
  });
  // With one item in the plan there is no progress to report, so the count is not put in front.
  EXPECT_EQ(single.fault->next, "Ask the owner.");
  req.dryRun = true;
  auto dry = runChmod(context(), req, plan, [&](const chmodItem&) -> std::optional<problem> {
    ADD_FAILURE() << "a dry run changed an item";
    return std::nullopt;
  });
  // A dry run still returns the full list of planned items, without calling the change function
  // once.
  EXPECT_EQ(dry.result->items.size(), 10u);
  EXPECT_TRUE(dry.result->dryRun);
  EXPECT_FALSE(dry.fault);
}

}  // namespace
}  // namespace corvidel
