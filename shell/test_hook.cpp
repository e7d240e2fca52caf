/*
 * Drives the shell from command files in a folder and records the outcome there as event lines. A
 * timer picks up the files and turns them into page scripts or window actions, whose results come
 * back through asynchronous callbacks that report them. Separately, the first page load starts a
 * chain of panels, snapshot and title that ends with "ready". `started` has to run before any
 * command can work, because it stores the application the commands act on and then adds the timer.
 */
#include "test_hook.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "corvidel_app.hpp"

namespace corvidel::shell::testHook {

namespace {

constexpr const char* hookVariable = "CORVIDEL_SHELL_TEST";
constexpr guint commandPollMilliseconds = 100;

// The environment is read at the first call and the result kept, so a later change to the variable
// has no effect. Unset and empty both give an empty path, which `active` takes as off.
const std::string& folder() {
  static const std::string path = [] {
    const char* value = std::getenv(hookVariable);
    return std::string(value ? value : "");
  }();
  return path;
}

bool active() { return !folder().empty(); }

std::string pathOf(const char* name) { return folder() + "/" + name; }

// The command file's text, removed once read; nothing when there is none.
std::optional<std::string> takeCommand(const char* name) {
  std::string path = pathOf(name);
  g_autofree char* text = nullptr;
  gsize size = 0;
  // With no error argument, a missing file and an unreadable one look the same: no command on this
  // poll.
  if (!g_file_get_contents(path.c_str(), &text, &size, nullptr)) return std::nullopt;
  ::unlink(path.c_str());
  // An empty file still yields an empty string, not nothing, so for "where" and "close" the file's
  // existence is enough.
  return std::string(text, size);
}

// Without a '#', `find` gives npos and `substr` takes the whole text. With one, "/a#b" becomes
// "/a".
std::string withoutFragment(std::string_view uri) { return std::string(uri.substr(0, uri.find('#'))); }

// Cleared by the first `pageLoaded`, so the snapshot chain runs once per process and later loads
// report only "loaded".
bool firstLoad = true;
corvidelApp* shell = nullptr;

// The key becomes a variable the script can read. Handing the value over as an argument rather
// than pasting it into the script means quotes in it need no escaping.
GVariant* oneString(const char* name, const std::string& value) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, name, "s", value.c_str());
  return g_variant_dict_end(&dict);
}

// The body runs as an async function, so it may use `await` and `return`. The -1 says it ends at
// its NUL.
void callPage(const char* body, GVariant* arguments, GAsyncReadyCallback done) {
  webkit_web_view_call_async_javascript_function(shell->viewer, body, -1, arguments, nullptr, nullptr,
                                                 nullptr, done, nullptr);
}

void reportFailure(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  // Only a failure is written here, since `navigate` has already reported that the request was
  // sent.
  if (!value) report("script-failed", error ? error->message : "");
}

// One navigation at a time: a page that asks for a second one at once
// drops the first before anyone decides about it.
void navigate(std::string line) {
  while (!line.empty() && line.back() == '\n') line.pop_back();
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. "go
  // /a" leaves "/a".
  if (line.rfind("go ", 0) == 0)
    callPage("location.assign(address)", oneString("address", line.substr(3)), reportFailure);
  else if (line.rfind("open ", 0) == 0)
    callPage("const link = document.createElement('a');"
             "link.href = address; link.target = '_blank';"
             "document.body.append(link); link.click(); link.remove();",
             oneString("address", line.substr(5)), reportFailure);
  // Says that the command was taken, not that the page moved: the script's result arrives later,
  // and the verdict is reported through `navigation`.
  report("navigate-sent");
}

void fileInputDone(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (!value) {
    report("file-input-error", error ? error->message : "");
    return;
  }
  g_autofree char* names = jsc_value_to_string(value);
  report("file-input", names ? names : "");
}

// The promise settles on the input's change or cancel event, so the report comes only after the
// chooser was answered. A cancel resolves with an empty string, which leaves the event word alone
// on its line.
void fileInput(const std::string& kind) {
  const char* body =
      "const input = document.createElement('input');"
      "input.type = 'file';"
      "input.multiple = kind.startsWith('multiple');"
      "document.body.append(input);"
      "return await new Promise(done => {"
      "  input.addEventListener('change', () => done(Array.from(input.files, f => f.name).join(',')));"
      "  input.addEventListener('cancel', () => done(''));"
      "  input.click();"
      "});";
  // The text may keep its trailing newline, because the script tests only how it starts.
  callPage(body, oneString("kind", kind), fileInputDone);
}

void evalDone(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_autofree char* text = value ? jsc_value_to_string(value) : nullptr;
  if (text) report("eval", std::string("ok ") + text);
  else report("eval", std::string("error ") + (error ? error->message : ""));
}

// The script's answer as one line of JSON.
void evaluate(std::string script) {
  // The newline after the script keeps a closing line comment in it from swallowing the wrapper's
  // end. `undefined` is turned into null because JSON.stringify would give no text for it: "return
  // 1 + 1" is reported as "ok 2", an empty script as "ok null".
  std::string body = "const answer = await (async () => {\n" + script + "\n})();\n"
                     "return JSON.stringify(answer === undefined ? null : answer);";
  webkit_web_view_call_async_javascript_function(shell->viewer, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                 nullptr, evalDone, nullptr);
}

// Where the view's top left corner lies in the window's surface, which is
// the X window the screen shows.
void where() {
  graphene_point_t origin = GRAPHENE_POINT_INIT(0, 0), at;
  if (!shell->window || !gtk_widget_compute_point(GTK_WIDGET(shell->viewer), GTK_WIDGET(shell->window), &origin, &at)) {
    report("view", "unknown");
    return;
  }
  // The window widget need not start at its surface's corner, for example when a shadow is drawn
  // around it. A view at 0,40 in the window with an offset of 20,20 is reported as "20 60".
  double dx = 0, dy = 0;
  gtk_native_get_surface_transform(GTK_NATIVE(shell->window), &dx, &dy);
  report("view", std::to_string(int(at.x + dx)) + " " + std::to_string(int(at.y + dy)));
}

// An open alert uses up the command, so closing the window behind it takes a second "close" file.
// Both events are written before the action, so the line is there even if the action ends the
// process.
void close() {
  if (shell->alert) {
    report("alert-answered");
    gtk_dialog_response(GTK_DIALOG(shell->alert), GTK_RESPONSE_OK);
    return;
  }
  const char* uri = shell->viewer ? webkit_web_view_get_uri(shell->viewer) : nullptr;
  report("closing", withoutFragment(uri ? uri : ""));
  if (shell->window) gtk_window_close(shell->window);
}

gboolean pollCommands(gpointer) {
  // Until the workspace is ready these files stay unread in the folder and are picked up by a
  // later poll. "close" is outside the condition, so it works without a page.
  if (shell->viewer && shell->workspaceReady) {
    if (auto line = takeCommand("navigate")) navigate(*line);
    if (auto kind = takeCommand("file-input")) fileInput(*kind);
    if (auto script = takeCommand("eval")) evaluate(*script);
    if (takeCommand("where")) where();
  }
  if (takeCommand("close")) close();
  return G_SOURCE_CONTINUE;
}

void titleRead(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_autofree char* title = value ? jsc_value_to_string(value) : nullptr;
  report("title", title ? title : "");
  // Written whether or not the title could be read, so that whoever waits for the chain's end does
  // not wait in vain.
  report("ready");
}

void snapshotTaken(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GdkTexture) texture = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
  std::string path = pathOf("page.png");
  // `error` belongs to the snapshot call, so when only the saving fails the detail is empty.
  if (texture && gdk_texture_save_to_png(texture, path.c_str())) report("snapshot", path);
  else report("snapshot-failed", error ? error->message : "");
  const char* script = "document.title";
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script, -1, nullptr, nullptr, nullptr,
                                      titleRead, nullptr);
}

// Resolves with "<local rows> <server panel>" once the local panel lists
// rows, or after about ten seconds with what there is.
constexpr const char* panelsDrawn = R"js(
  for (let i = 0; i < 200; i++) {
    const local = document.querySelectorAll('#local-list > li').length;
    const remote = document.querySelector('#remote-list') ? 1 : 0;
    if (local > 0 && remote) return local + ' ' + remote;
    await new Promise((done) => setTimeout(done, 50));
  }
  return document.querySelectorAll('#local-list > li').length + ' ' + (document.querySelector('#remote-list') ? 1 : 0);
)js";

// The snapshot follows even when the script failed; the error message then stands where the counts
// would.
void panelsRead(GObject* view, GAsyncResult* result, gpointer) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(JSCValue) value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  g_autofree char* text = value ? jsc_value_to_string(value) : nullptr;
  report("panels", text ? text : (error ? error->message : ""));
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr, snapshotTaken, nullptr);
}

// How long the chooser may take to show the file it was given, in polls.
constexpr int chooserPolls = 200;
// 200 polls of 50 ms give the chooser about ten seconds.
constexpr guint chooserPollMilliseconds = 50;

// One pending answer, made by `answerChooser` and freed by `acceptWhenSelected` on its last poll.
// It owns a reference to `wanted` but none to `chooser`, which must therefore outlive the polling.
struct chooserAnswer {
  GtkFileChooserNative* chooser;
  GFile* wanted;
  int pollsLeft;
};

// The chooser selects a given file once it has read its folder; the answer
// waits for that, as a user would. Until then it may hold another file: a
// folder chooser that has moved to the parent folder but not yet selected
// the folder in it holds the parent.
gboolean acceptWhenSelected(gpointer data) {
  auto* answer = static_cast<chooserAnswer*>(data);
  g_autoptr(GListModel) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(answer->chooser));
  // `g_list_model_get_item` returns a new reference, which `held` releases on every poll.
  g_autoptr(GFile) held =
      files && g_list_model_get_n_items(files) == 1 ? G_FILE(g_list_model_get_item(files, 0)) : nullptr;
  bool selected = held && g_file_equal(held, answer->wanted);
  // The count drops only while the file is not selected. Starting from 200, the 200th unsuccessful
  // poll reaches 0 and falls through to the cancel.
  if (!selected && --answer->pollsLeft > 0) return G_SOURCE_CONTINUE;
  if (!selected) report("chooser-unanswered");
  // Emitting the signal runs the connected handlers as a user's response would. `answer` is needed
  // up to here and freed just below, so the timer has to be removed with it.
  g_signal_emit_by_name(answer->chooser, "response", selected ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
  g_object_unref(answer->wanted);
  delete answer;
  return G_SOURCE_REMOVE;
}

void answerChooser(GtkFileChooserNative* chooser) {
  auto path = takeCommand("choose");
  if (!path) {
    g_signal_emit_by_name(chooser, "response", GTK_RESPONSE_CANCEL);
    return;
  }
  while (!path->empty() && path->back() == '\n') path->pop_back();
  g_autoptr(GFile) file = g_file_new_for_path(path->c_str());
  if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(chooser)) == GTK_FILE_CHOOSER_ACTION_SAVE) {
    // A name that does not exist yet is typed into the folder.
    g_autoptr(GFile) folder = g_file_get_parent(file);
    // For "/tmp/a/b.csv" the folder is "/tmp/a" and the typed name "b.csv".
    g_autofree char* name = g_file_get_basename(file);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder, nullptr);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), name);
  } else {
    gtk_file_chooser_set_file(GTK_FILE_CHOOSER(chooser), file, nullptr);
  }
  // `file` is released when this function returns, so the timer's data takes a reference of its
  // own.
  g_timeout_add(chooserPollMilliseconds, acceptWhenSelected,
                new chooserAnswer{chooser, G_FILE(g_object_ref(file)), chooserPolls});
}

}  // namespace

// The file is opened, written and closed for each event, so a reader sees a line as soon as it
// happened.
void report(std::string_view event, std::string_view detail) {
  if (!active()) return;
  std::string line(event);
  if (!detail.empty()) line += " " + std::string(detail);
  line += "\n";
  std::string path = pathOf("events");
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A folder that cannot be written to loses the event but does not disturb the shell.
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

void started(corvidelApp& app) {
  if (!active()) return;
  shell = &app;
  // Who to signal, and where to look for the window as the screen shows it.
  report("shell", std::to_string(::getpid()));
  if (GdkDisplay* display = gdk_display_get_default()) report("display", gdk_display_get_name(display));
  g_timeout_add(commandPollMilliseconds, pollCommands, nullptr);
}

void navigation(bool allowed, bool newWindow, std::string_view uri) {
  if (!active()) return;
  report(allowed ? "allow" : "refuse", std::string(newWindow ? "new-window " : "") + withoutFragment(uri));
}

void pageLoaded(corvidelApp& app, const char* uri) {
  if (!active()) return;
  report("loaded", withoutFragment(uri ? uri : ""));
  if (!firstLoad) return;
  firstLoad = false;
  // The snapshot waits until the page has drawn both panels, this
  // computer's with its first rows, so it shows the working window.
  webkit_web_view_call_async_javascript_function(app.viewer, panelsDrawn, -1, nullptr, nullptr, nullptr,
                                                 nullptr, panelsRead, app.viewer);
}

// Waits for the "map" signal, so the event means the alert is on display. It has to be called
// before the alert is shown, or the signal has already passed.
void alertShown(GtkWindow* alert) {
  if (!active()) return;
  g_signal_connect(alert, "map", G_CALLBACK(+[](GtkWidget*, gpointer) { report("alert-shown"); }), nullptr);
}

// The idle callback runs once control is back in the main loop, after the caller has finished
// showing the chooser. No reference is taken, so the chooser must live until then.
void fileChooserShown(GtkFileChooserNative* chooser, const std::string& description) {
  if (!active()) return;
  report("file-chooser", description);
  // The user's answer comes a moment later, as it would.
  g_idle_add_once([](gpointer data) { answerChooser(static_cast<GtkFileChooserNative*>(data)); }, chooser);
}

}  // namespace corvidel::shell::testHook
