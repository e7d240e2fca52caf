/*
 * Builds the menu bar and its key bindings from the tables and carries out what the user chooses.
 * Page commands come in through two actions, one for clicks and one for keys, and meet in
 * workspaceCommand, which calls the page. Editing commands go to the web view, and the remaining
 * items act on the application or its window. installMenu creates the page actions disabled, and
 * enablePageCommands has to be called before they work.
 */
#include "shell_menu.hpp"

#include <string>
#include <vector>

#include "about_texts.hpp"
#include "corvidel_app.hpp"
#include "main_menu.hpp"
#include "page_calls.hpp"
#include "test_hook.hpp"

namespace corvidel::shell {

namespace {

// Page items clicked in the menu, and the same commands by the shell's keys.
constexpr const char* clickAction = "command";
constexpr const char* keyAction = "key";
constexpr const char* editAction = "edit";
// viaKey arrives as the text "true" or "false". The comparison is needed because any text that is
// not empty, "false" included, counts as true in a script.
constexpr const char* commandScript = "return window.corvidelCommand(command, viaKey === 'true')";

corvidelApp& of(gpointer self) { return *static_cast<corvidelApp*>(self); }

// A menu that closes leaves the keyboard in the menu bar; what the user
// chose concerns the page, so its keys go back there. After the menu has
// closed, which follows the item's action.
void focusPage(corvidelApp& app) {
  g_idle_add_once([](gpointer self) {
    // Runs later from the main loop, so the window and the view are tested here and not when the
    // idle call is queued. The app must still exist by then.
    auto& app = of(self);
    if (app.viewer && app.window && gtk_window_get_focus(app.window) != GTK_WIDGET(app.viewer))
      gtk_widget_grab_focus(GTK_WIDGET(app.viewer));
  }, &app);
}

// The menu items, the key bindings and the registered actions all take their names from here. Page
// commands, editing commands and separators give null, which must not reach the callers, as they
// append the name to a string.
const char* ownActionName(menuAction action) {
  switch (action) {
    case menuAction::about: return "about";
    case menuAction::quit: return "quit";
    case menuAction::closeWindow: return "close-window";
    case menuAction::fullScreen: return "full-screen";
    default: return nullptr;
  }
}

void runOwnAction(corvidelApp& app, menuAction action) {
  switch (action) {
    case menuAction::about:
      showAbout(app);
      break;
    case menuAction::quit:
      g_application_quit(G_APPLICATION(app.application));
      break;
    case menuAction::closeWindow:
      // Asks the window to close as its close button does, so a close-request handler still has
      // its say.
      if (app.window) gtk_window_close(app.window);
      break;
    case menuAction::fullScreen:
      if (!app.window) break;
      if (gtk_window_is_fullscreen(app.window)) gtk_window_unfullscreen(app.window);
      else gtk_window_fullscreen(app.window);
      break;
    default:
      break;
  }
}

// The returned pointer is borrowed: it is valid while the application keeps the action.
GSimpleAction* addAction(corvidelApp& app, const char* name, const GVariantType* parameter,
                         void (*activated)(GSimpleAction*, GVariant*, gpointer)) {
  GSimpleAction* action = g_simple_action_new(name, parameter);
  g_signal_connect(action, "activate", G_CALLBACK(activated), &app);
  g_action_map_add_action(G_ACTION_MAP(app.application), G_ACTION(action));
  g_object_unref(action);  // the application holds it
  return action;
}

void bindKey(corvidelApp& app, const std::string& detailedAction, std::string_view accel) {
  std::string key(accel);
  // GTK reads the list up to the null entry.
  const char* keys[] = {key.c_str(), nullptr};
  gtk_application_set_accels_for_action(app.application, detailedAction.c_str(), keys);
}

// Joins an action and its word into one name: "key" with "reload" gives "app.key::reload". This
// lets a single action serve many keys, each with its own word.
std::string detailed(const char* action, std::string_view word) {
  std::string target(word);
  g_autofree char* name = g_action_print_detailed_name(
      (std::string("app.") + action).c_str(), g_variant_new_string(target.c_str()));
  return name;
}

GMenuItem* itemFor(const menuItem& item) {
  GMenuItem* entry = g_menu_item_new(std::string(item.title).c_str(), nullptr);
  std::string word(item.word);
  switch (item.action) {
    case menuAction::pageCommand:
      // A clicked item uses the click action even if its key is bound through the key action; that
      // is how the page can tell the two apart.
      g_menu_item_set_action_and_target_value(entry, (std::string("app.") + clickAction).c_str(),
                                              g_variant_new_string(word.c_str()));
      break;
    case menuAction::editing:
      g_menu_item_set_action_and_target_value(entry, (std::string("app.") + editAction).c_str(),
                                              g_variant_new_string(word.c_str()));
      break;
    default:
      // Reached by the application's own actions; menuFor takes separators out before, and they
      // would have no name here.
      g_menu_item_set_detailed_action(entry, (std::string("app.") + ownActionName(item.action)).c_str());
      break;
  }
  // Shown beside the item; bound or not, see installMenu.
  if (!item.accel.empty()) g_menu_item_set_attribute(entry, "accel", "s", std::string(item.accel).c_str());
  return entry;
}

// Turns a flat list with separators into sections, between which GTK draws the lines: A, B,
// separator, C becomes one section with A and B and another with C.
GMenu* menuFor(const menuSection& section) {
  GMenu* menu = g_menu_new();
  GMenu* part = g_menu_new();
  auto closePart = [&] {
    // An empty part is not added, so a separator at either end, or two in a row, leaves no empty
    // section.
    if (g_menu_model_get_n_items(G_MENU_MODEL(part)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(part));
    g_object_unref(part);
    part = g_menu_new();
  };
  for (const auto& item : section.items) {
    if (item.action == menuAction::separator) {
      closePart();
      continue;
    }
    GMenuItem* entry = itemFor(item);
    g_menu_append_item(part, entry);
    g_object_unref(entry);
  }
  closePart();
  // closePart leaves a fresh, empty part behind, which is released here.
  g_object_unref(part);
  return menu;
}

void commandClicked(GSimpleAction*, GVariant* word, gpointer self) {
  // The focus moves in a later idle call, so the command below is sent first.
  focusPage(of(self));
  workspaceCommand(of(self), g_variant_get_string(word, nullptr), false);
}

// Unlike a click, a key leaves the focus where it is.
void commandKeyed(GSimpleAction*, GVariant* word, gpointer self) {
  workspaceCommand(of(self), g_variant_get_string(word, nullptr), true);
}

// Runs once the page has the keyboard again: an editing command acts on the
// focused field of the focused view.
void editingChosen(GSimpleAction*, GVariant* command, gpointer self) {
  auto& app = of(self);
  // Has to come before the idle call below: both have the same priority and run in the order they
  // were queued, so the page has the focus when the command runs.
  focusPage(app);
  struct editing {
    corvidelApp* app;
    std::string command;
  };
  // The word is copied into the record because the action's parameter may be gone when this runs.
  // The record is deleted there, with or without a view.
  g_idle_add_once([](gpointer data) {
    auto* run = static_cast<editing*>(data);
    if (run->app->viewer) webkit_web_view_execute_editing_command(run->app->viewer, run->command.c_str());
    delete run;
  }, new editing{&app, g_variant_get_string(command, nullptr)});
}

// Makes a separate callback for each action, so the user data can stay the plain app pointer.
template <menuAction action>
void ownChosen(GSimpleAction*, GVariant*, gpointer self) {
  runOwnAction(of(self), action);
}

}  // namespace

void installMenu(corvidelApp& app) {
  // Both pointers are kept for enablePageCommands; the application owns the actions.
  app.commandAction = addAction(app, clickAction, G_VARIANT_TYPE_STRING, commandClicked);
  app.keyAction = addAction(app, keyAction, G_VARIANT_TYPE_STRING, commandKeyed);
  // Nothing reaches the page before it has loaded.
  g_simple_action_set_enabled(app.commandAction, FALSE);
  g_simple_action_set_enabled(app.keyAction, FALSE);
  addAction(app, editAction, G_VARIANT_TYPE_STRING, editingChosen);
  addAction(app, ownActionName(menuAction::about), nullptr, ownChosen<menuAction::about>);
  addAction(app, ownActionName(menuAction::quit), nullptr, ownChosen<menuAction::quit>);
  addAction(app, ownActionName(menuAction::closeWindow), nullptr, ownChosen<menuAction::closeWindow>);
  addAction(app, ownActionName(menuAction::fullScreen), nullptr, ownChosen<menuAction::fullScreen>);

  // The keys the shell answers; all others are the page's or the view's
  // and only shown.
  for (const auto& key : shellBoundKeys()) {
    // Page commands share the key action and differ by word, while the others are bound by name.
    // An editing command must not be among these keys, since it has no such name.
    if (key.action == menuAction::pageCommand) bindKey(app, detailed(keyAction, key.word), key.accel);
    else bindKey(app, std::string("app.") + ownActionName(key.action), key.accel);
  }

  GMenu* bar = g_menu_new();
  for (const auto& section : mainMenu()) {
    GMenu* menu = menuFor(section);
    g_menu_append_submenu(bar, std::string(section.title).c_str(), G_MENU_MODEL(menu));
    g_object_unref(menu);
  }
  // The application takes its own reference, so the one held here is dropped next.
  gtk_application_set_menubar(app.application, G_MENU_MODEL(bar));
  g_object_unref(bar);
}

void enablePageCommands(corvidelApp& app) {
  // An action that has not been created is skipped. Enabling is repeatable, and a second call
  // changes nothing.
  if (app.commandAction) g_simple_action_set_enabled(app.commandAction, TRUE);
  if (app.keyAction) g_simple_action_set_enabled(app.keyAction, TRUE);
}

void workspaceCommand(corvidelApp& app, std::string_view word, bool viaKey) {
  // A second gate beside the disabled actions, needed because a notification's click calls this
  // directly. A command that fails it is dropped, not kept for later.
  if (!app.workspaceReady || word.empty() || !app.viewer) return;
  testHook::report("command", std::string(word) + (viaKey ? " key" : " click"));
  pageArguments arguments;
  // The argument names must match those in commandScript. The word "transfers" from a click
  // becomes corvidelCommand("transfers", false) in the page.
  arguments.text("command", word).json("viaKey", viaKey ? "true" : "false");
  callPage(app.viewer, commandScript, arguments.take());
}

void showAbout(corvidelApp& app) {
  // The dialog is built once and shown again after that, so its texts and language stay those of
  // the first opening.
  if (app.about) {
    testHook::report("about", gtk_about_dialog_get_version(GTK_ABOUT_DIALOG(app.about)));
    gtk_window_present(app.about);
    return;
  }
  std::vector<std::string> languages;
  // GLib's list ends with null and has the preferred language first; the order is kept for
  // aboutFor.
  for (const char* const* name = g_get_language_names(); name && *name; ++name) languages.emplace_back(*name);
  aboutTexts texts = aboutFor(thisBuild(), languages);
  std::string credits = creditsText(texts);

  GtkWidget* dialog = gtk_about_dialog_new();
  auto* about = GTK_ABOUT_DIALOG(dialog);
  gtk_about_dialog_set_program_name(about, "Corvidel");
  gtk_about_dialog_set_version(about, texts.version.c_str());
  gtk_about_dialog_set_comments(about, credits.c_str());
  gtk_about_dialog_set_copyright(about, texts.copyright.c_str());
  gtk_about_dialog_set_logo_icon_name(about, "corvidel");
  gtk_window_set_title(GTK_WINDOW(dialog), texts.danish ? "Om Corvidel" : "About Corvidel");
  // Closing must hide the dialog and not destroy it, as app.about goes on pointing to it.
  gtk_window_set_hide_on_close(GTK_WINDOW(dialog), TRUE);
  if (app.window) gtk_window_set_transient_for(GTK_WINDOW(dialog), app.window);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  app.about = GTK_WINDOW(dialog);
  testHook::report("about", texts.version);
  testHook::report("about-icon", gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gtk_widget_get_display(dialog)),
                                                         "corvidel")
                                     ? "found"
                                     : "missing");
  gtk_window_present(app.about);
}

}  // namespace corvidel::shell
