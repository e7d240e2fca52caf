// The window's menu bar as data: its menus and items in order, the command
// word each page item sends, and who answers each key. No GTK here; the
// shell builds its GMenu and its key bindings from these tables.
//
// One handler per key: a key the page (or the web view's own text editing)
// answers itself is only shown beside its item, never bound by the shell,
// because the shell's bindings are seen before the page and would take the
// key away from it. Every other key of the menu is bound by the shell, and
// sends its command with `viaKey` true.
#pragma once

#include <string_view>
#include <vector>

namespace corvidel::shell {

enum class menuAction {
  pageCommand,  // sends `word` to the page
  about,        // the About dialog
  quit,
  closeWindow,
  fullScreen,   // toggles
  editing,      // the web view's editing command named `word`
  separator,
};

enum class keyOwner {
  none,   // the item has no key
  page,   // the page answers the key; shown only
  view,   // the web view's text editing answers it; shown only
  shell,  // bound by the shell
};

struct menuItem {
  std::string_view title;
  menuAction action = menuAction::separator;
  std::string_view word;   // the command word or the editing command
  std::string_view accel;  // a GTK accelerator ("<Control>k", "F5"), or empty
  keyOwner owner = keyOwner::none;
};

struct menuSection {
  std::string_view title;
  std::vector<menuItem> items;
};

// The menus in order: "File", "Edit", "View", "Go", "Transfer", "Help".
const std::vector<menuSection>& mainMenu();

// Keys that send a command without a visible row of their own (a second key
// for an item's command).
struct hiddenKey {
  std::string_view word;
  std::string_view accel;
  keyOwner owner;
};
const std::vector<hiddenKey>& hiddenKeys();

// A command bound to a key the shell answers.
struct boundKey {
  std::string_view accel;
  menuAction action;
  std::string_view word;
};
// Every key the shell binds, from the menu and the hidden keys: page
// commands sent with `viaKey` true, and the shell's own actions.
std::vector<boundKey> shellBoundKeys();

}  // namespace corvidel::shell
