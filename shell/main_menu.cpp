#include "main_menu.hpp"

namespace corvidel::shell {

namespace {

using enum menuAction;

menuItem page(std::string_view title, std::string_view word, std::string_view accel = {},
              keyOwner owner = keyOwner::page) {
  return {title, pageCommand, word, accel, accel.empty() ? keyOwner::none : owner};
}

menuItem own(std::string_view title, menuAction action, std::string_view accel = {}) {
  return {title, action, {}, accel, accel.empty() ? keyOwner::none : keyOwner::shell};
}

menuItem edit(std::string_view title, std::string_view command, std::string_view accel) {
  return {title, editing, command, accel, keyOwner::view};
}

const menuItem line{};

}  // namespace

const std::vector<menuSection>& mainMenu() {
  // Ctrl stands where the Mac has Command. Left out as Linux has no such
  // thing: Services, Hide Corvidel, Hide Others, Show All, Zoom and Bring
  // All to Front. Ctrl+W stays with the page, which closes a panel tab with
  // it; Close Window therefore shows no key.
  static const std::vector<menuSection> menu{
      {"Corvidel",
       {own("About Corvidel", about), line, page("Settings…", "settings", "<Control>comma"), line,
        own("Quit Corvidel", quit, "<Control>q")}},
      {"File",
       {page("Saved Servers…", "servers", "<Control>k"),
        page("New Server…", "new-server", "<Control>n", keyOwner::shell), line,
        page("New Folder…", "new-folder", "F7"), page("Rename…", "rename", "F2"),
        page("Move to Trash…", "delete", "<Control>BackSpace"),
        page("Open Local Folder…", "pick-folder", "<Control>o", keyOwner::shell), line,
        page("Disconnect", "disconnect"), line, own("Close Window", closeWindow)}},
      {"Edit",
       {edit("Undo", "Undo", "<Control>z"), edit("Redo", "Redo", "<Shift><Control>z"),
        edit("Cut", "Cut", "<Control>x"), edit("Copy", "Copy", "<Control>c"),
        edit("Paste", "Paste", "<Control>v"), edit("Select All", "SelectAll", "<Control>a")}},
      {"View",
       {page("Files", "files", "<Control>1"), page("Transfers", "transfers", "<Control>2"), line,
        page("Refresh Folder", "refresh", "<Control>r"),
        page("Show / Hide Hidden Files", "hidden", "<Shift><Control>h"), page("Compare Folders…", "compare"),
        line, page("Toggle Light / Dark Appearance", "theme"), own("Enter Full Screen", fullScreen, "F11")}},
      {"Go",
       {page("Back", "back", "<Alt>Left", keyOwner::shell), page("Forward", "forward", "<Alt>Right", keyOwner::shell),
        page("Enclosing Folder", "parent", "<Control>Up"), page("Go to Folder…", "location", "<Control>l")}},
      {"Transfer",
       {page("Transfer Selected", "transfer", "F5"), page("Pause / Resume Queue", "pause"),
        page("Clear Finished Transfers", "clear-finished")}},
      {"Window", {own("Minimize", minimize, "<Control>m")}},
      {"Help",
       {page("Corvidel Help", "help", "F1", keyOwner::shell), page("What's New in Corvidel", "whats-new"), line,
        page("Zivi AI", "ai-toggle", "<Control>j")}},
  };
  return menu;
}

const std::vector<hiddenKey>& hiddenKeys() {
  static const std::vector<hiddenKey> keys{
      // The page answers Ctrl+Shift+N itself; Ctrl+Return it does not.
      {"new-folder", "<Shift><Control>n", keyOwner::page},
      {"transfer", "<Control>Return", keyOwner::shell},
  };
  return keys;
}

std::vector<boundKey> shellBoundKeys() {
  std::vector<boundKey> keys;
  for (const auto& section : mainMenu())
    for (const auto& item : section.items)
      if (item.owner == keyOwner::shell) keys.push_back({item.accel, item.action, item.word});
  for (const auto& key : hiddenKeys())
    if (key.owner == keyOwner::shell) keys.push_back({key.accel, pageCommand, key.word});
  return keys;
}

}  // namespace corvidel::shell
