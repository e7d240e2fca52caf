#include "main_menu.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "about_texts.hpp"

namespace corvidel::shell {
namespace {

// Keys the page answers itself (its shortcuts, its file lists and its tab
// keys) and those the web view's text editing answers: the shell must never
// bind one, or the page would not see it.
const std::set<std::string> keysOfThePage = {
    "<Control>k", "<Shift><Control>p", "<Control>d", "<Control>j", "<Shift><Control>h", "<Shift><Control>n",
    "<Control>1", "<Control>2", "<Control>l", "<Control>comma", "F5", "F7", "<Control>r", "F2", "Delete",
    "<Control>BackSpace", "BackSpace", "<Control>Up", "Tab", "Return", "space", "<Control>t",
    "<Shift><Control>t", "<Control>w", "<Control>Tab", "<Control>Page_Up", "<Control>Page_Down",
    "<Control><Alt>Left", "<Control><Alt>Right",
    "<Control>z", "<Shift><Control>z", "<Control>x", "<Control>c", "<Control>v", "<Control>a"};

// What the page runs for each of its keys that the menu may show: the menu
// word of the same command, or "palette" for the command palette, which has
// no item. An item showing a key must run what the key runs.
const std::map<std::string, std::string> pageKeyRuns = {
    {"<Control>k", "palette"}, {"<Shift><Control>p", "palette"}, {"<Control>d", "bookmark"},
    {"<Control>j", "ai-toggle"}, {"<Shift><Control>h", "hidden"}, {"<Shift><Control>n", "new-folder"},
    {"<Control>1", "files"}, {"<Control>2", "transfers"}, {"<Control>l", "location"},
    {"<Control>comma", "settings"}, {"F5", "transfer"}, {"F7", "new-folder"}, {"<Control>r", "refresh"},
    {"F2", "rename"}, {"Delete", "delete"}, {"<Control>BackSpace", "delete"}};

// The command words the page runs.
const std::set<std::string> pageWords = {
    "settings", "servers", "new-server", "new-folder", "rename", "delete", "pick-folder", "disconnect",
    "files", "transfers", "refresh", "hidden", "compare", "theme", "back", "forward", "parent", "location",
    "transfer", "pause", "clear-finished", "help", "whats-new", "ai-toggle"};

TEST(MainMenu, TheMenusInOrderEachItemWithACommandThePageRuns) {
  std::vector<std::string> titles;
  std::set<std::string> sent;
  for (const auto& section : mainMenu()) {
    titles.emplace_back(section.title);
    ASSERT_FALSE(section.items.empty()) << section.title;
    EXPECT_NE(section.items.front().action, menuAction::separator) << section.title;
    EXPECT_NE(section.items.back().action, menuAction::separator) << section.title;
    for (const auto& item : section.items) {
      if (item.action != menuAction::pageCommand) continue;
      EXPECT_TRUE(pageWords.contains(std::string(item.word))) << item.word;
      sent.emplace(item.word);
      EXPECT_FALSE(item.title.find("...") != std::string_view::npos) << item.title << ": the ellipsis is one character";
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"File", "Edit", "View", "Go", "Transfer", "Help"}));
  EXPECT_EQ(sent, pageWords);
}

// GNOME's places: Quit ends File, Preferences ends Edit, About ends Help,
// and a menu of one item is no menu.
TEST(MainMenu, FollowsGnomesConventions) {
  std::map<std::string, std::string> last;
  for (const auto& section : mainMenu()) {
    last[std::string(section.title)] = std::string(section.items.back().title);
    auto items = std::count_if(section.items.begin(), section.items.end(),
                               [](const menuItem& i) { return i.action != menuAction::separator; });
    EXPECT_GT(items, 1) << section.title;
    for (const auto& item : section.items) {
      EXPECT_NE(item.title, "Settings…") << "GNOME calls it Preferences";
    }
  }
  EXPECT_EQ(last["File"], "Quit");
  EXPECT_EQ(last["Edit"], "Preferences");
  EXPECT_EQ(last["Help"], "About Corvidel");
}

TEST(MainMenu, EveryKeyHasOneHandler) {
  std::map<std::string, int> bound;
  for (const auto& key : shellBoundKeys()) {
    ++bound[std::string(key.accel)];
    EXPECT_FALSE(keysOfThePage.contains(std::string(key.accel))) << key.accel << " is the page's own";
  }
  for (const auto& [accel, count] : bound) EXPECT_EQ(count, 1) << accel << " is bound twice";

  // A shown key that the page answers is only shown; an unbound key that
  // nobody answers would be a promise the menu does not keep.
  for (const auto& section : mainMenu())
    for (const auto& item : section.items) {
      if (item.accel.empty()) continue;
      bool pages = keysOfThePage.contains(std::string(item.accel));
      EXPECT_EQ(item.owner == keyOwner::page || item.owner == keyOwner::view, pages) << item.title;
      if (item.owner != keyOwner::page) continue;
      auto runs = pageKeyRuns.find(std::string(item.accel));
      ASSERT_NE(runs, pageKeyRuns.end()) << item.title << ": the page has no such key";
      EXPECT_EQ(runs->second, item.word) << item.title << " shows " << item.accel << ", which the page uses otherwise";
    }
}

TEST(MainMenu, TheShellsKeysSendTheirCommandsAsKeys) {
  // The page commands the shell answers by key; `viaKey` is true for them.
  std::map<std::string, std::string> commands;
  std::set<std::string> own;
  for (const auto& key : shellBoundKeys()) {
    if (key.action == menuAction::pageCommand) commands[std::string(key.accel)] = std::string(key.word);
    else own.emplace(key.accel);
  }
  EXPECT_EQ(commands, (std::map<std::string, std::string>{{"<Control>n", "new-server"},
                                                          {"<Control>o", "pick-folder"},
                                                          {"<Alt>Left", "back"},
                                                          {"<Alt>Right", "forward"},
                                                          {"<Alt>Up", "parent"},
                                                          {"<Control>Return", "transfer"},
                                                          {"F1", "help"}}));
  EXPECT_EQ(own, (std::set<std::string>{"<Control>q", "F11"}));
}

struct aboutCase {
  const char* name;
  buildInfo build;
  std::vector<std::string> languages;
  const char* version;
  const char* buildLine;
  bool danish;
};

TEST(About, VersionBuildLineAndLanguage) {
  const aboutCase cases[] = {
      {"nothing known", {"0.18.0", "", ""}, {"C"}, "0.18.0", "Build: local", false},
      {"no version", {"", "", ""}, {}, "?", "Build: local", false},
      {"a commit", {"0.18.0", "1a2b3c4d", ""}, {"en_US.UTF-8", "en"}, "0.18.0 (1a2b3c4d)", "Build: 1a2b3c4d", false},
      {"both", {"0.18.0", "1a2b3c4d", "2025-06-01"}, {"en"}, "0.18.0 (1a2b3c4d)",
       "Build: 2025-06-01 \u00b7 1a2b3c4d", false},
      {"a date only", {"0.18.0", "", "2025-06-01"}, {"en"}, "0.18.0", "Build: 2025-06-01", false},
      {"Danish", {"0.18.0", "", ""}, {"da_DK.UTF-8", "da_DK", "da", "C"}, "0.18.0", "Build: lokal", true},
      {"Danish first", {"0.18.0", "", ""}, {"da", "en"}, "0.18.0", "Build: lokal", true},
      {"English in Denmark", {"0.18.0", "", ""}, {"en_DK.UTF-8", "da"}, "0.18.0", "Build: local", false},
  };
  for (const auto& c : cases) {
    auto about = aboutFor(c.build, c.languages);
    EXPECT_EQ(about.version, c.version) << c.name;
    EXPECT_EQ(about.danish, c.danish) << c.name;
    ASSERT_EQ(about.credits.size(), 7u) << c.name;
    EXPECT_EQ(about.credits[6], c.buildLine) << c.name;
    EXPECT_EQ(about.credits[1], "") << c.name;
    EXPECT_EQ(about.credits[5], "") << c.name;
    EXPECT_FALSE(about.copyright.empty()) << c.name;
    // Linux, never the Mac, in the lead and the passwords lines.
    EXPECT_NE(about.credits[0].find("Linux"), std::string::npos) << c.name;
    for (const auto& line : about.credits) EXPECT_EQ(line.find("mac"), std::string::npos) << line;
    // The hosted assistant is not set up in every build: no model is named.
    for (const auto& line : about.credits) EXPECT_EQ(line.find("Gemma"), std::string::npos) << line;
  }
  EXPECT_EQ(aboutFor({"1", "", ""}, {"en"}).credits[0], "Free file manager and FTP, FTPS and SFTP client for Linux.");
  EXPECT_EQ(aboutFor({"1", "", ""}, {"da"}).credits[0], "Gratis filh\u00e5ndtering og FTP-, FTPS- og SFTP-klient til Linux.");
  // One text, a line feed between the lines and none after the last.
  std::string text = creditsText(aboutFor({"1", "", ""}, {"en"}));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6);
  EXPECT_TRUE(text.ends_with("Build: local"));
}

}  // namespace
}  // namespace corvidel::shell
