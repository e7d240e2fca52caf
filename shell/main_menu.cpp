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
  // GNOME's order for an application with a menu bar: Quit closes File,
  // Preferences closes Edit, About closes Help, and no menu holds a single
  // item (so no Window menu: the window manager minimizes). Ctrl+W stays
  // with the page, which closes a panel tab with it; Close Window therefore
  // shows no key. Ctrl+K is the page's command palette, so Saved Servers has
  // no key of its own.
  static const std::vector<menuSection> menu{
      {"File",
       {page("Saved Servers…", "servers"), page("New Server…", "new-server", "<Control>n", keyOwner::shell), line,
        page("New Folder…", "new-folder", "F7"), page("Rename…", "rename", "F2"),
        page("Move to Trash…", "delete", "Delete"),
        page("Open Local Folder…", "pick-folder", "<Control>o", keyOwner::shell), line,
        page("Disconnect", "disconnect"), line, own("Close Window", closeWindow),
        own("Quit", quit, "<Control>q")}},
      {"Edit",
       {edit("Undo", "Undo", "<Control>z"), edit("Redo", "Redo", "<Shift><Control>z"), line,
        edit("Cut", "Cut", "<Control>x"), edit("Copy", "Copy", "<Control>c"),
        edit("Paste", "Paste", "<Control>v"), edit("Select All", "SelectAll", "<Control>a"), line,
        page("Preferences", "settings", "<Control>comma")}},
      {"View",
       {page("Files", "files", "<Control>1"), page("Transfers", "transfers", "<Control>2"), line,
        page("Refresh Folder", "refresh", "<Control>r"),
        page("Show / Hide Hidden Files", "hidden", "<Shift><Control>h"), page("Compare Folders…", "compare"),
        line, page("Toggle Light / Dark Appearance", "theme"), own("Full Screen", fullScreen, "F11")}},
      {"Go",
       {page("Back", "back", "<Alt>Left", keyOwner::shell), page("Forward", "forward", "<Alt>Right", keyOwner::shell),
        page("Enclosing Folder", "parent", "<Alt>Up", keyOwner::shell), page("Go to Folder…", "location", "<Control>l")}},
      {"Transfer",
       {page("Transfer Selected", "transfer", "F5"), page("Pause / Resume Queue", "pause"),
        page("Clear Finished Transfers", "clear-finished")}},
      {"Help",
       {page("Corvidel Help", "help", "F1", keyOwner::shell), page("What's New in Corvidel", "whats-new"), line,
        page("Zivi AI", "ai-toggle", "<Control>j"), line, own("About Corvidel", about)}},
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
