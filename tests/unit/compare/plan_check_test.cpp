// The checks of an update plan before it runs, one table: each row breaks
// one rule of an otherwise good plan and names the exact answer, and the
// first failing rule wins.
#include <gtest/gtest.h>

#include <functional>

#include "compare/update_plan.hpp"

namespace corvidel {
namespace {

// Builds one good update plan, lets a table row change it and compares the first problem that
// checkPlanRequest reports, down to the advice text. file(), folder() and item() make the parts,
// goodPlan() puts them together and check() passes them on. Because the first broken rule wins,
// the expected answers also fix the order of the checks: confirmations come after the rules on the
// plan itself, and the protocol after the confirmations. The last test covers quoteName, whose
// output appears in those advice texts.
planSnapshot file(std::int64_t size = 3) { return {"file", size, true, 1700000000, ""}; }
// A folder has no known size and no digest; a digest on a folder makes its item invalid.
planSnapshot folder() { return {"folder", 0, false, 1700000000, ""}; }

// The target is what is there now. A create has none, a replace needs one, and a delete passes {}
// as its source and describes only the target.
planItem item(std::string name, std::string action, planSnapshot source, std::optional<planSnapshot> target = {}) {
  return planItem{std::move(name), std::move(action), std::move(source), std::move(target)};
}

// The defaults belong to the plan from goodPlan(): replace confirms its one replacement and remove
// is empty as nothing is deleted. A row that adds or drops such an item has to adjust these lists
// too, or it ends in PLAN_UNCONFIRMED.
struct planCase {
  std::optional<updatePlan> plan;
  std::string planId = "1700000000000-1";
  std::vector<std::string> replace{"docs/a.txt"};
  std::vector<std::string> remove;
  profile server;
};

planCase goodPlan() {
  planCase c;
  c.plan = updatePlan{"upload", "/home/me/site", "/var/www", {}};
  // The folder comes before the two files in it, as the order rule asks. Rows reach these items by
  // index: 0 is the folder, 1 the replacement, 2 the new file.
  c.plan->items = {item("docs", "create-folder", folder()), item("docs/a.txt", "replace", file(), file(4)),
                   item("docs/b.txt", "create-file", file())};
  return c;
}

std::optional<problem> check(const planCase& c) {
  // The values are matched by position, and replace and remove have the same type, so swapping
  // them would still compile.
  return checkPlanRequest({c.plan, c.planId, c.replace, c.remove, c.server});
}

TEST(planCheck, refusesEveryMalformedPlanWithTheFirstRuleItBreaks) {
  const std::string invalid = "PLAN_INVALID";
  // An empty plan, a bad name and the like give PLAN_INVALID, while next tells them apart. The
  // longest name allowed is "docs/" + 200 + "/" + 3890 = 4096 bytes, and one more fails. Its
  // parent folder is not in the plan, yet it passes: a parent has to come first only if the plan
  // lists it. If the plan lists that parent as a file, as with "docs/b.txt/c", it is refused.
  struct row {
    std::string what;
    std::function<void(planCase&)> change;
    std::string code, next;
  } rows[] = {
      {"a good plan", [](planCase&) {}, "none", ""},
      {"no plan", [](planCase& c) { c.plan.reset(); }, invalid,
       "Compare the folders again to build a new update plan."},
      {"no id", [](planCase& c) { c.planId.clear(); }, invalid, "The plan has no valid id. Compare the folders again."},
      {"id of 129 bytes", [](planCase& c) { c.planId = std::string(129, 'x'); }, invalid,
       "The plan has no valid id. Compare the folders again."},
      {"id of 128 bytes", [](planCase& c) { c.planId = std::string(128, 'x'); }, "none", ""},
      {"id with a tab", [](planCase& c) { c.planId = "a\tb"; }, invalid,
       "The plan has no valid id. Compare the folders again."},
      {"id with DEL", [](planCase& c) { c.planId = "a\x7f"; }, invalid,
       "The plan has no valid id. Compare the folders again."},
      {"no direction", [](planCase& c) { c.plan->direction = "sideways"; }, invalid,
       "Choose whether to update the server or this computer."},
      {"unclean local root", [](planCase& c) { c.plan->localRoot = "/home/me/../me"; }, invalid,
       "Open a local folder and a server folder by their full paths, then compare again."},
      {"relative server root", [](planCase& c) { c.plan->remoteRoot = "www"; }, invalid,
       "Open a local folder and a server folder by their full paths, then compare again."},
      {"server root with a line break", [](planCase& c) { c.plan->remoteRoot = "/www\n"; }, invalid,
       "Open a local folder and a server folder by their full paths, then compare again."},
      {"no items", [](planCase& c) { c.plan->items.clear(); }, invalid, "The plan has nothing to update."},
      {"10,000 items",
       [](planCase& c) {
         // The replacement goes away with the old items, so its confirmation has to go as well.
         c.replace.clear();
         c.plan->items.clear();
         for (int i = 0; i < 10000; ++i) c.plan->items.push_back(item("f" + std::to_string(i), "create-file", file()));
       },
       "none", ""},
      {"10,001 items",
       [](planCase& c) {
         // The three items of the good plan stay, and 3 + 9998 = 10001.
         for (int i = 0; i < 9998; ++i) c.plan->items.push_back(item("f" + std::to_string(i), "create-file", file()));
       },
       invalid, "A plan can hold at most 10000 items. Choose smaller folders."},
      {"a name of 4096 bytes",
       [](planCase& c) { c.plan->items[2].name = "docs/" + std::string(200, 'n') + "/" + std::string(3890, 'm'); },
       "none", ""},
      {"a name of 4097 bytes",
       [](planCase& c) { c.plan->items[2].name = "docs/" + std::string(200, 'n') + "/" + std::string(3891, 'm'); },
       invalid, "A name in the plan is not a safe relative path: an item"},
      {"two slashes", [](planCase& c) { c.plan->items[2].name = "a//b"; }, invalid,
       "A name in the plan is not a safe relative path: \"a//b\""},
      {"a trailing slash", [](planCase& c) { c.plan->items[2].name = "docs/"; }, invalid,
       "A name in the plan is not a safe relative path: \"docs/\""},
      {"a parent element", [](planCase& c) { c.plan->items[2].name = "docs/../x"; }, invalid,
       "A name in the plan is not a safe relative path: \"docs/../x\""},
      {"an absolute name", [](planCase& c) { c.plan->items[2].name = "/etc"; }, invalid,
       "A name in the plan is not a safe relative path: \"/etc\""},
      {"a backslash", [](planCase& c) { c.plan->items[2].name = "a\\b"; }, invalid,
       "A name in the plan is not a safe relative path: \"a\\\\b\""},
      {"a control character", [](planCase& c) { c.plan->items[2].name = "a\nb"; }, invalid,
       "A name in the plan is not a safe relative path: \"a\\nb\""},
      {"a name twice", [](planCase& c) { c.plan->items[2].name = "docs/a.txt"; }, invalid,
       "The plan lists \"docs/a.txt\" twice."},
      {"a bad name after a repeated one",
       [](planCase& c) {
         // The repeated name is item 2 and the malformed one item 3. Names are checked for form
         // and for repeats in one walk through the items, so the earlier item decides; a separate
         // pass for form would report "x//y" first.
         c.plan->items[2].name = "docs/a.txt";
         c.plan->items.push_back(item("x//y", "create-file", file()));
       },
       invalid, "The plan lists \"docs/a.txt\" twice."},
      {"a replace without its target", [](planCase& c) { c.plan->items[1].target.reset(); }, invalid,
       "The plan describes \"docs/a.txt\" incorrectly."},
      {"a file snapshot of unknown size", [](planCase& c) { c.plan->items[2].source.sizeKnown = false; }, invalid,
       "The plan describes \"docs/b.txt\" incorrectly."},
      {"a bad digest", [](planCase& c) { c.plan->items[2].source.sha256 = std::string(64, 'A'); }, invalid,
       "The plan describes \"docs/b.txt\" incorrectly."},
      {"a folder with a digest", [](planCase& c) { c.plan->items[0].source.sha256 = std::string(64, 'a'); },
       invalid, "The plan describes \"docs\" incorrectly."},
      {"a create with a target", [](planCase& c) { c.plan->items[2].target = file(); }, invalid,
       "The plan describes \"docs/b.txt\" incorrectly."},
      {"an unknown action", [](planCase& c) { c.plan->items[2].action = "move"; }, invalid,
       "The plan contains an unknown action for \"docs/b.txt\"."},
      {"a file before its folder",
       [](planCase& c) { std::swap(c.plan->items[0], c.plan->items[2]); }, invalid,
       "The folder \"docs\" must be created before \"docs/b.txt\"."},
      {"a file under a file of the plan",
       [](planCase& c) { c.plan->items.push_back(item("docs/b.txt/c", "create-file", file())); }, invalid,
       "The folder \"docs/b.txt\" must be created before \"docs/b.txt/c\"."},
      {"deletions deepest first",
       [](planCase& c) {
         // Both deletions are confirmed, and the child stands before its folder, the reverse of
         // the order for creating.
         c.remove = {"old/x", "old"};
         c.plan->items.push_back(item("old/x", "delete", {}, file()));
         c.plan->items.push_back(item("old", "delete", {}, folder()));
       },
       "none", ""},
      {"a folder deleted before its child",
       [](planCase& c) {
         // The confirmations are the same as in the row before, so the order of the items alone
         // makes the difference.
         c.remove = {"old/x", "old"};
         c.plan->items.push_back(item("old", "delete", {}, folder()));
         c.plan->items.push_back(item("old/x", "delete", {}, file()));
       },
       invalid, "\"old/x\" must be deleted before the folder \"old\"."},
      {"a delete under a file deletion",
       [](planCase& c) {
         c.remove = {"old/x", "old"};
         c.plan->items.push_back(item("old/x", "delete", {}, file()));
         // The parent is described as a file here, which nothing can lie under. The child does
         // come first, but the answer is the same as for a wrong order.
         c.plan->items.push_back(item("old", "delete", {}, file()));
       },
       invalid, "\"old/x\" must be deleted before the folder \"old\"."},
      {"a delete with a source",
       [](planCase& c) {
         c.remove = {"old"};
         // Otherwise a good, confirmed deletion: the source snapshot alone is what makes it
         // invalid.
         c.plan->items.push_back(item("old", "delete", file(), file()));
       },
       invalid, "The plan describes \"old\" incorrectly."},
      {"a create after a delete",
       [](planCase& c) {
         c.remove = {"old"};
         // Position 2 lies before "docs/b.txt", so a create follows the deletion.
         c.plan->items.insert(c.plan->items.begin() + 2, item("old", "delete", {}, file()));
       },
       invalid, "Deletions must come after every other item in the plan."},
      {"a replacement not confirmed", [](planCase& c) { c.replace.clear(); }, "PLAN_UNCONFIRMED",
       "Review the list of replaced files and confirm it again. Nothing was changed."},
      {"a replacement confirmed twice", [](planCase& c) { c.replace.push_back("docs/a.txt"); }, "PLAN_UNCONFIRMED",
       "Review the list of replaced files and confirm it again. Nothing was changed."},
      {"a confirmation of no item", [](planCase& c) { c.replace.push_back("docs/b.txt"); }, "PLAN_UNCONFIRMED",
       "Review the list of replaced files and confirm it again. Nothing was changed."},
      {"a deletion not confirmed",
       [](planCase& c) { c.plan->items.push_back(item("old", "delete", {}, folder())); }, "PLAN_UNCONFIRMED",
       "Review the list of items to delete and confirm it again. Nothing was changed."},
      {"a deletion confirmed twice",
       [](planCase& c) {
         // One deletion confirmed twice is refused, so the list must match the items one to one
         // and not merely contain them.
         c.remove = {"old", "old"};
         c.plan->items.push_back(item("old", "delete", {}, folder()));
       },
       "PLAN_UNCONFIRMED", "Review the list of items to delete and confirm it again. Nothing was changed."},
      {"FTP", [](planCase& c) { c.server.protocol = "ftps"; }, "PLAN_UNAVAILABLE",
       "Update plans need SFTP to keep the original of each replaced file until the new one is verified. FTP "
       "and FTPS are not supported."},
      {"FTP and an unconfirmed replacement",
       [](planCase& c) {
         // Two rules are broken at once; the answer shows that confirmations are checked before
         // the protocol.
         c.server.protocol = "ftp";
         c.replace.clear();
       },
       "PLAN_UNCONFIRMED", "Review the list of replaced files and confirm it again. Nothing was changed."},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh plan for each row, so a change cannot carry over to the next.
    planCase c = goodPlan();
    r.change(c);
    auto p = check(c);
    EXPECT_EQ(p ? p->code : "none", r.code);
    if (!p) continue;
    EXPECT_EQ(p->next, r.next);
    // The stage is the same whichever rule fails.
    EXPECT_EQ(p->stage, "Update files");
  }
}

// Quotes, tabs and control characters come out escaped, so a name cannot break up the message it
// stands in. Printable text beyond ASCII stays readable.
TEST(planCheck, quotesNamesForMessagesAsTheyAreOrAsAnItem) {
  EXPECT_EQ(quoteName("plain.txt"), "\"plain.txt\"");
  EXPECT_EQ(quoteName("say \"hi\""), "\"say \\\"hi\\\"\"");
  EXPECT_EQ(quoteName("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(quoteName("bell\x01"), "\"bell\\x01\"");
  // The two bytes C2 85 are one character, U+0085, a control character beyond ASCII, and are
  // escaped as one.
  EXPECT_EQ(quoteName("c1\xc2\x85"), "\"c1\\u0085\"");
  EXPECT_EQ(quoteName("æøå"), "\"æøå\"");
  // A name that is not valid UTF-8 cannot be shown, so a neutral phrase without quotes takes its
  // place.
  EXPECT_EQ(quoteName("bad\xff"), "an item");
  EXPECT_EQ(quoteName(std::string(200, 'a')), "\"" + std::string(200, 'a') + "\"");
  // Names over 200 bytes are not quoted at all. The row with a name of 4097 bytes therefore
  // expects "an item" in its advice.
  EXPECT_EQ(quoteName(std::string(201, 'a')), "an item");
}

}  // namespace
}  // namespace corvidel
