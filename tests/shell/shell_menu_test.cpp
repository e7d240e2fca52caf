// The menu bar and the About dialog of the real shell, read and clicked
// through the accessibility bus as a screen reader user would, and their keys
// pressed through XTest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_fixture.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

const std::string probe = shellTestFolder + "/atspi_probe.py";

class shellMenu : public shellWindow {
 protected:
  // The probe's answer; null when it failed.
  json ask(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", probe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = inSession(argv, 60s);
    auto answer = json::parse(run.out, nullptr, false);
    if (run.status != 0 || answer.is_discarded()) {
      ADD_FAILURE() << "probe " << args[0] << ": " << run.out << run.err;
      return nullptr;
    }
    return answer;
  }

  json item(const json& items, const std::string& name) {
    for (const auto& i : items)
      if (i["name"] == name) return i;
    ADD_FAILURE() << "no item " << name << " in " << items.dump();
    return json::object();
  }

  void key(const std::string& keys) {
    xdotool({"key", keys});
  }
};

const std::vector<std::string> pageItemsOfFile = {"Saved Servers…", "New Server…", "New Folder…", "Rename…",
                                                   "Move to Trash…", "Open Local Folder…", "Disconnect"};

TEST_F(shellMenu, BeforeThePageHasLoadedOnlyTheShellsOwnItemsWork) {
  // An engine that never answers: the page never loads.
  start(shellWithEngine("#!/bin/sh\nexec sleep 600\n"), {}, {.accessibility = true});
  // The window is up and says that Corvidel is starting.
  ASSERT_TRUE(waitEvent("loading-shown"));
  // GNOME's menu bar: no application menu, no Window menu of one item.
  EXPECT_EQ(ask({"menubar"}), json({"File", "Edit", "View", "Go", "Transfer", "Help"}));
  auto file = ask({"menu", "File"});
  for (const auto& name : pageItemsOfFile) EXPECT_EQ(item(file, name)["enabled"], false) << name;
  EXPECT_EQ(item(file, "Close Window")["enabled"], true);
  EXPECT_EQ(file.back()["name"], "Quit");
  // Keys are shown, whoever answers them; Ctrl+K is the page's palette.
  EXPECT_EQ(item(file, "Saved Servers…")["key"], "");
  EXPECT_EQ(item(file, "New Server…")["key"], "Ctrl+N");
  EXPECT_EQ(item(file, "New Folder…")["key"], "F7");
  EXPECT_EQ(item(file, "Quit")["key"], "Ctrl+Q");
  key("Escape");
  auto edit = ask({"menu", "Edit"});
  EXPECT_EQ(edit.back()["name"], "Preferences");
  EXPECT_EQ(edit.back()["key"], "Ctrl+,");
  key("Escape");
  auto help = ask({"menu", "Help"});
  EXPECT_EQ(help.back()["name"], "About Corvidel");
  key("Escape");

  // The shell's own key for a page command does nothing yet; About works.
  key("ctrl+n");
  EXPECT_EQ(ask({"choose", "Help", "About Corvidel"})["enabled"], true);
  auto shown = waitEvent("about");
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->starts_with(CORVIDEL_VERSION)) << *shown;
  EXPECT_TRUE(allEvents("command").empty());
  auto texts = ask({"texts", "About Corvidel"});
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), *shown) != texts.end()) << texts.dump();
  bool lead = false;
  for (const auto& text : texts)
    lead = lead || text.get<std::string>().find("Free file manager and FTP, FTPS and SFTP client for Linux.") !=
                       std::string::npos;
  EXPECT_TRUE(lead) << texts.dump();
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellMenu, ItemsAndKeysReachThePageOnceLoaded) {
  start(shellProgram, {}, {.accessibility = true});
  ASSERT_TRUE(waitEvent("ready"));
  auto file = ask({"menu", "File"});
  for (const auto& name : pageItemsOfFile) EXPECT_EQ(item(file, name)["enabled"], true) << name;
  key("Escape");

  // A click sends its command as a click.
  ask({"choose", "View", "Transfers"});
  EXPECT_EQ(waitEvent("command"), "transfers click");
  EXPECT_TRUE(evalUntil("return document.querySelector('#transfers-nav').getAttribute('aria-current') === 'page';"));

  // Keys: the shell's own ones arrive as keys; the page's own ones reach the
  // page and never the shell.
  ASSERT_TRUE(eval("window.keysSeen = []; document.addEventListener('keydown', (e) => keysSeen.push(e.key));"));
  key("F5");
  key("ctrl+k");
  // Ctrl+K is the page's command palette; it closes before the next key.
  EXPECT_TRUE(evalUntil("return !!document.querySelector('#command-palette')?.open;"));
  key("Escape");
  EXPECT_TRUE(evalUntil("return !document.querySelector('#command-palette').open;"));
  key("ctrl+n");
  EXPECT_EQ(waitEvent("command"), "new-server key");
  EXPECT_TRUE(evalUntil("return !!document.querySelector('#connect-dialog')?.open;"));
  key("Escape");
  EXPECT_TRUE(evalUntil("return !document.querySelector('#connect-dialog').open;"));
  key("F1");
  EXPECT_EQ(waitEvent("command"), "help key");
  auto seen = eval("return keysSeen;");
  ASSERT_TRUE(seen);
  for (const char* pages : {"F5", "k", "Escape"})
    EXPECT_NE(std::find(seen->begin(), seen->end(), pages), seen->end()) << pages << " in " << seen->dump();
  for (const char* shells : {"n", "F1"})
    EXPECT_EQ(std::find(seen->begin(), seen->end(), shells), seen->end()) << shells << " in " << seen->dump();
  EXPECT_EQ(allEvents("command").size(), 3u) << "F5 or Ctrl+K went to the shell too";
  EXPECT_TRUE(evalUntil("return !!document.querySelector('#support-dialog')?.open;"));
  // The dialog closes a while after the page has seen the key; until then,
  // being modal, it keeps the focus from the filter below.
  key("Escape");
  EXPECT_TRUE(evalUntil("return !document.querySelector('#support-dialog').open;"));

  // Edit items run the view's editing commands in the focused field.
  ASSERT_TRUE(eval("document.querySelector('#files-nav').click(); const f = document.querySelector('#local-filter');"
                   " f.value = 'abc'; f.focus(); f.setSelectionRange(3, 3);"));
  ask({"choose", "Edit", "Select All"});
  EXPECT_TRUE(evalUntil("const f = document.activeElement; return f.id === 'local-filter' && f.selectionStart === 0 && f.selectionEnd === 3;"));

  // About shows the version the engine answers.
  auto about = api({{"action", "about"}});
  ASSERT_TRUE(about && (*about)["version"].is_string()) << (about ? about->dump() : "");
  auto version = (*about)["version"];
  ask({"choose", "Help", "About Corvidel"});
  auto shown = waitEvent("about");
  ASSERT_TRUE(shown);
  // Run from the build folder, the program finds its own icon.
  EXPECT_EQ(waitEvent("about-icon"), "found");
  EXPECT_TRUE(*shown == version.get<std::string>() || shown->starts_with(version.get<std::string>() + " ("))
      << *shown << " for " << version;
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

// Every key the menu shows does what its item says, whoever answers it.
TEST_F(shellMenu, EachShownKeyDoesWhatItsItemSays) {
  const std::string folder = root / "home/one/two";
  std::filesystem::create_directories(folder);
  start(shellProgram, {}, {.accessibility = true});
  ASSERT_TRUE(waitEvent("ready"));
  ASSERT_TRUE(evalUntil("return document.querySelector('#local-input').value !== '';"));
  ASSERT_TRUE(eval("const f = document.querySelector('#local-input'); f.value = " + json(folder).dump() +
                   "; f.form.requestSubmit(); return true;"));
  ASSERT_TRUE(evalUntil("return document.querySelector('#local-input').value === " + json(folder).dump() + ";"));
  ASSERT_TRUE(eval("document.querySelector('#local-list').focus(); return true;"));

  // Go > Enclosing Folder, Alt+Up: the folder above.
  key("alt+Up");
  EXPECT_EQ(waitEvent("command"), "parent key");
  EXPECT_TRUE(evalUntil("return document.querySelector('#local-input').value === " +
                        json(root / "home/one").dump() + ";"));
  // View > Transfers and Files, Ctrl+2 and Ctrl+1.
  key("ctrl+2");
  EXPECT_TRUE(evalUntil("return document.querySelector('#transfers-nav').getAttribute('aria-current') === 'page';"));
  key("ctrl+1");
  EXPECT_TRUE(evalUntil("return document.querySelector('#files-nav').getAttribute('aria-current') === 'page';"));
  // Edit > Preferences, Ctrl+,: the settings.
  key("ctrl+comma");
  EXPECT_TRUE(evalUntil("return document.querySelector('#settings-dialog').open;"));
  key("Escape");
  EXPECT_TRUE(evalUntil("return !document.querySelector('#settings-dialog').open;"));
  // Go > Go to Folder…, Ctrl+L: the path field.
  key("ctrl+l");
  EXPECT_TRUE(evalUntil("return document.activeElement.id === 'local-input';"));
  key("Escape");
  // File > Quit, Ctrl+Q: the program ends.
  key("ctrl+q");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(hasEvent("quit"));
}

}  // namespace
}  // namespace corvidel::testing
