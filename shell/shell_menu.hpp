// The window's menu bar, its key bindings and the About dialog, built from
// the tables of main_menu.hpp.
#pragma once

#include <string_view>

namespace corvidel::shell {

struct corvidelApp;

// Adds the menu's actions and keys to the application and sets its menu
// bar; before the window exists. Page items stay disabled until
// `enablePageCommands`.
void installMenu(corvidelApp& app);
void enablePageCommands(corvidelApp& app);

// Sends a command word to the page, once it has loaded.
void workspaceCommand(corvidelApp& app, std::string_view word, bool viaKey);

void showAbout(corvidelApp& app);

}  // namespace corvidel::shell
