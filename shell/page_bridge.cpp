/*
 * Turns what the page posts into desktop actions. registerBridge ties a route, the app and a
 * handler's name, to a signal for each handler; messageReceived then checks the page's address,
 * parses the body as JSON and picks the feature by that name. The features here read a typed value
 * from the body and do nothing when there is none. Answers travel back through callPage after a
 * file was picked and through workspaceCommand after a notification was clicked. They share the
 * app record, whose window and viewer may be null and are tested before use.
 */
#include "page_bridge.hpp"

#include <string>

#include "bridge_messages.hpp"
#include "corvidel_app.hpp"
#include "file_drag.hpp"
#include "page_calls.hpp"
#include "preview_window.hpp"
#include "quick_look.hpp"
#include "shell_defaults.hpp"
#include "shell_menu.hpp"
#include "test_hook.hpp"
#include "web_policy.hpp"
#include "window_setup.hpp"

namespace corvidel::shell {

namespace {

// The names kind and pathname are the ones picked gives its arguments, so a rename has to be made
// in both places.
constexpr const char* pickedScript = "window.corvidelPicked(kind, pathname)";
// The click on a notification.
constexpr const char* showTransfersAction = "show-transfers";
// Docks and task bars that show a launcher count (Ubuntu's dock, KDE
// Plasma, Dash to Dock) listen for this signal of the application's desktop
// entry.
constexpr const char* launcherInterface = "com.canonical.Unity.LauncherEntry";
constexpr const char* launcherPath = "/app/corvidel/Corvidel/LauncherEntry";
// Sent as the first value of the signal; it tells a listener whose launcher the count belongs to.
constexpr const char* launcherEntry = "application://app.corvidel.Corvidel.desktop";

// Lives on the heap for as long as its signal connection, which deletes it. The app is borrowed
// and must outlive the connection.
struct handlerRoute {
  corvidelApp* app;
  std::string name;
};

// --- the launcher count ---------------------------------------------------

void setBadge(corvidelApp& app, const bridgeBody& body) {
  // Without a count the title and the launcher stay as they were.
  auto count = badgeCount(body);
  if (!count) return;
  if (app.window) gtk_window_set_title(app.window, badgeTitle(*count).c_str());
  // The connection is null when the application is not on a session bus; the title is set by then
  // and just the launcher count is left out.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app.application))) {
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(*count));
    // A count of 0 is sent too, with count-visible false, so that a number shown earlier
    // disappears.
    g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(*count > 0));
    // g_variant_new uses up the builder and the emission takes the floating result, so neither is
    // freed here. The null destination makes the signal a broadcast.
    g_dbus_connection_emit_signal(bus, nullptr, launcherPath, launcherInterface, "Update",
                                  g_variant_new("(sa{sv})", launcherEntry, &properties), nullptr);
  }
  testHook::report("badge", std::to_string(*count));
}

// --- notifications --------------------------------------------------------

void notify(corvidelApp& app, const bridgeBody& body) {
  auto record = notifyRecord(body);
  if (!record) return;
  // In front of the user the queue speaks for itself; a notification that
  // comes then is dropped, not kept for later.
  if (!app.window || gtk_window_is_active(app.window)) {
    testHook::report("notify-dropped", record->title);
    return;
  }
  g_autoptr(GNotification) notification = g_notification_new(record->title.c_str());
  g_notification_set_body(notification, record->body.c_str());
  // The prefix "app." points at the application's own actions, where installBridgeActions puts
  // this one; the two must use the same name.
  g_notification_set_default_action(notification, (std::string("app.") + showTransfersAction).c_str());
  // A notification sent under an id already in use replaces the older one. Counting up gives
  // "transfers-1", then "transfers-2", so the second does not push out the first.
  std::string id = "transfers-" + std::to_string(++app.notificationsSent);
  g_application_send_notification(G_APPLICATION(app.application), id.c_str(), notification);
  testHook::report("notify", record->title);
}

void showTransfers(GSimpleAction*, GVariant*, gpointer self) {
  auto& app = *static_cast<corvidelApp*>(self);
  // The window comes forward even if the command is then dropped, which workspaceCommand does
  // until the workspace is ready.
  if (app.window) gtk_window_present(app.window);
  workspaceCommand(app, "transfers", false);
}

// --- the pickers ----------------------------------------------------------

struct pickRun {
  // Carries the page's kind from pick to picked, since the answer comes after pick has returned.
  corvidelApp* app;
  std::string kind;
};

// Ends one picker. Whatever the response, the chooser's reference and the run are released here,
// so neither may be used afterwards. Cancelling tells the page nothing.
void picked(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* run = static_cast<pickRun*>(data);
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autoptr(GFile) file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    g_autofree char* path = file ? g_file_get_path(file) : nullptr;
    // A chosen location without a local path gives null, and the viewer may have gone while the
    // dialog was open; in both cases nothing is sent.
    if (path && run->app->viewer) {
      pageArguments arguments;
      arguments.text("kind", run->kind).text("pathname", path);
      callPage(run->app->viewer, pickedScript, arguments.take());
      testHook::report("picked", run->kind);
    }
  }
  g_object_unref(dialog);
  delete run;
}

void pick(corvidelApp& app, const bridgeBody& body) {
  auto setup = pickFor(body);
  if (!setup || !app.window || !app.viewer) return;
  // The parent window does not own a native chooser. The reference made here keeps it alive while
  // it is shown, until picked drops it.
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, app.window, setup->folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      setup->acceptLabel, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  auto* run = new pickRun{&app, setup->kind};
  g_signal_connect(chooser, "response", G_CALLBACK(picked), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  testHook::fileChooserShown(chooser, std::string("accept=") + setup->acceptLabel + " multiple=0 action=" +
                                          (setup->folder ? "folder" : "open"));
}

// --- appearance -----------------------------------------------------------

void appearance(corvidelApp& app, const bridgeBody& body) {
  // The word is kept for the next start and applied to the window now; a body without one changes
  // neither.
  auto word = appearanceWord(body);
  if (!word) return;
  storeAppearance(*word);
  applyAppearance(app, word->c_str());
  testHook::report("appearance", *word);
}

// --- the guard and the dispatch -------------------------------------------

void messageReceived(WebKitUserContentManager*, JSCValue* value, gpointer data) {
  auto* route = static_cast<handlerRoute*>(data);
  corvidelApp& app = *route->app;
  // Asked anew for each message, because the view can have moved to another address since the
  // handlers were registered. Without a view the guard is given an empty address.
  const char* page = app.viewer ? webkit_web_view_get_uri(app.viewer) : nullptr;
  if (!bridgeMessageAllowed(page ? page : "", app.port)) {
    testHook::report("message-refused", route->name);
    return;
  }
  // The conversion can return null, for undefined for instance; empty text is parsed then.
  g_autofree char* text = value ? jsc_value_to_json(value, 0) : nullptr;
  bridgeBody body = bodyFromJSON(text ? text : "");
  const std::string& name = route->name;
  // The order matters: the names up to the string test take the body in whatever shape it has,
  // while appearance and pick come after it and get strings only.
  if (name == "corvidelBadge") setBadge(app, body);
  else if (name == "corvidelNotify") notify(app, body);
  else if (name == "corvidelQuickLook") {
    // The braces around this inner test keep the next else with the chain of names.
    if (auto path = quickLookTarget(body)) showPreview(app, *path);
  } else if (name == "corvidelDragOut") {
    if (app.viewer) beginFileDrag(app, body);
  } else if (name == "corvidelDragDone") {
    if (app.viewer) promiseDone(app, body);
  } else if (!body.is_string()) return;
  else if (name == "corvidelAppearance") appearance(app, body);
  else if (name == "corvidelPick") pick(app, body);
}

}  // namespace

void registerBridge(corvidelApp& app, WebKitUserContentManager* content) {
  for (const char* name : bridgeHandlers) {
    webkit_user_content_manager_register_script_message_handler(content, name, nullptr);
    // The detail after "::" limits the connection to the messages of this one handler.
    std::string signal = std::string("script-message-received::") + name;
    g_signal_connect_data(content, signal.c_str(), G_CALLBACK(messageReceived), new handlerRoute{&app, name},
                          +[](gpointer data, GClosure*) { delete static_cast<handlerRoute*>(data); },
                          GConnectFlags(0));
  }
}

void installBridgeActions(corvidelApp& app) {
  GSimpleAction* action = g_simple_action_new(showTransfersAction, nullptr);
  g_signal_connect(action, "activate", G_CALLBACK(showTransfers), &app);
  g_action_map_add_action(G_ACTION_MAP(app.application), G_ACTION(action));
  g_object_unref(action);
}

void applyAppearance(corvidelApp& app, const char* word) {
  // The word must not be null, since a string_view is built from it.
  bool light = std::string_view(word) == "light";
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", light ? FALSE : TRUE, nullptr);
  // The theme preference can be set before there is a window; the window's class and the view's
  // colour then need another call once it exists.
  if (!app.window) return;
  // Dark: the page's own background behind the page; light: the system's.
  if (light) gtk_widget_remove_css_class(GTK_WIDGET(app.window), windowBackgroundClass);
  else gtk_widget_add_css_class(GTK_WIDGET(app.window), windowBackgroundClass);
  if (app.viewer) {
    GdkRGBA background = light ? GdkRGBA{1, 1, 1, 1}
                               : GdkRGBA{float(backgroundRed), float(backgroundGreen), float(backgroundBlue), 1};
    webkit_web_view_set_background_color(app.viewer, &background);
  }
}

}  // namespace corvidel::shell
