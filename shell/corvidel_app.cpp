#include "corvidel_app.hpp"

#include <glib-unix.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "about_texts.hpp"
#include "file_drag.hpp"
#include "file_drop.hpp"
#include "page_bridge.hpp"
#include "page_downloads.hpp"
#include "shell_defaults.hpp"
#include "shell_menu.hpp"
#include "test_hook.hpp"
#include "web_policy.hpp"
#include "web_renderer.hpp"
#include "window_setup.hpp"

extern char** environ;

namespace corvidel::shell {

namespace {

constexpr const char* applicationId = "app.corvidel.Corvidel";
constexpr const char* iconName = "corvidel";
constexpr const char* alertTitle = "Corvidel";
// The request for the page gives up when the engine has not answered in this
// time; the engine is on the loopback address, so only a hung one is slower.
constexpr guint pageRequestTimeoutSeconds = 60;
// One read of the engine's standard output. After the address line the
// engine has nothing more to say, but whatever it writes is read and dropped
// so that it can never block on a full pipe.
constexpr gsize engineReadSize = 64 * 1024;
// The signals a session sends when it ends (log-out, a closed terminal,
// Ctrl+C, `kill`): each ends the application the way closing its window
// does, so the engine is stopped too.
constexpr int quitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// What the engine gets when the shell is gone without stopping it.
constexpr int engineOrphanSignal = SIGTERM;

corvidelApp& of(gpointer self) { return *static_cast<corvidelApp*>(self); }

std::optional<std::string> ownExecutable() {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::vector<std::string> ownEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<const char*> cVector(const std::vector<std::string>& items) {
  std::vector<const char*> out;
  for (const auto& s : items) out.push_back(s.c_str());
  out.push_back(nullptr);
  return out;
}

std::optional<windowSize> mainScreen() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GListModel* monitors = gdk_display_get_monitors(display);
  if (g_list_model_get_n_items(monitors) == 0) return std::nullopt;
  g_autoptr(GdkMonitor) monitor = GDK_MONITOR(g_list_model_get_item(monitors, 0));
  GdkRectangle area{};
  gdk_monitor_get_geometry(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return windowSize{area.width, area.height};
}

// The window's own line while the page is not there yet, in the page's
// colours.
constexpr const char* startingClass = "corvidel-starting";

std::vector<std::string> languageNames() {
  std::vector<std::string> languages;
  for (const char* const* name = g_get_language_names(); name && *name; ++name) languages.emplace_back(*name);
  return languages;
}

void installBackground(GtkWindow* window) {
  g_autofree char* css = g_strdup_printf(
      "window.%s { background-color: rgb(%d, %d, %d); } label.%s { background-color: #17191b; color: #bdbec4; }",
      windowBackgroundClass, int(backgroundRed * 255 + 0.5), int(backgroundGreen * 255 + 0.5),
      int(backgroundBlue * 255 + 0.5), startingClass);
  g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1);
  gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(window)),
                                             GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_add_css_class(GTK_WIDGET(window), windowBackgroundClass);
}

// --- the web view's signals -------------------------------------------------

// Navigations: WebKitGTK asks about every frame's navigation under the same
// type and does not say which frame it is; a sub-frame's document is stopped
// at its response instead (below), so only the main frame ever shows one.
gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                      gpointer self) {
  auto& app = of(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      frameKind target =
          type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? frameKind::none : frameKind::main;
      if (app.loadingAsked && target == frameKind::main && uri && uri == loadingAddress) {
        app.loadingAsked = false;
        webkit_policy_decision_use(decision);
        return TRUE;
      }
      const char* page = webkit_web_view_get_uri(view);
      bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
      if (pageDownload(uri ? uri : "", target, clicked, page ? page : "", app.port)) {
        // A file the page made: saved where the user chooses, never shown.
        testHook::report("download-asked");
        webkit_policy_decision_download(decision);
        return TRUE;
      }
      bool allowed = navigationAllowed(uri ? uri : "", target, app.port);
      testHook::navigation(allowed, target == frameKind::none, uri ? uri : "");
      if (allowed) webkit_policy_decision_use(decision);
      else webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // A document for a sub-frame, or one the view cannot show (which
      // WebKitGTK would otherwise save as a download), is not shown.
      if (webkit_response_policy_decision_is_main_frame_main_resource(response) &&
          webkit_response_policy_decision_is_mime_type_supported(response))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

bool showsLoadingDocument(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && uri == loadingAddress;
}

void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto& app = of(self);
  // The loading document is the shell's own: it makes nothing ready.
  if (showsLoadingDocument(view)) {
    if (event == WEBKIT_LOAD_FINISHED) testHook::report("loading-shown");
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) {
    app.loadFailed = false;
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    app.stopLoadTimer();
    app.pageCommitted = true;
    if (app.starting) gtk_widget_set_visible(app.starting, FALSE);
  } else if (event == WEBKIT_LOAD_FINISHED) {
    app.stopLoadTimer();
    // The end of a loading document that the engine's page cut short.
    if (!app.pageCommitted) return;
    if (app.loadFailed) return;
    // Every finished navigation sets the flags again; they are never cleared.
    app.workspaceReady = true;
    enablePageCommands(app);
    // (Drag and drop with the file manager becomes ready here as well.)
    testHook::pageLoaded(app, webkit_web_view_get_uri(view));
  }
}

gboolean pageLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self) {
  // The loading document gives way to the engine's page.
  if (uri && uri == loadingAddress) return FALSE;
  of(self).loadFailed = true;
  return FALSE;
}

struct fileChooserRun {
  WebKitFileChooserRequest* request;
  GtkFileChooserNative* chooser;
};

void fileChooserAnswered(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* run = static_cast<fileChooserRun*>(data);
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    g_autoptr(GListModel) files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (guint i = 0; files && i < g_list_model_get_n_items(files); ++i) {
      g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, i));
      // Only files of this computer can be given to the page.
      if (g_autofree char* path = g_file_get_path(file)) paths.emplace_back(path);
    }
  }
  if (paths.empty()) {
    webkit_file_chooser_request_cancel(run->request);
  } else {
    auto list = cVector(paths);
    webkit_file_chooser_request_select_files(run->request, list.data());
  }
  testHook::report("file-chooser-answered", std::to_string(paths.size()));
  g_object_unref(run->request);
  g_object_unref(run->chooser);
  delete run;
}

// File inputs: WebKitGTK does not say which frame asks; the page shown must
// be the engine's own, and the engine's page allows no frames of any kind
// (its content security policy has default-src 'none' and
// frame-ancestors 'none'), so the asking frame is that page.
gboolean runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request, gpointer self) {
  auto& app = of(self);
  const char* page = webkit_web_view_get_uri(view);
  if (!fileInputAllowed(frameKind::main, page ? page : "", app.port, app.window != nullptr)) {
    webkit_file_chooser_request_cancel(request);
    testHook::report("file-chooser-refused");
    return TRUE;
  }
  fileChooserSetup setup = fileChooserFor(webkit_file_chooser_request_get_select_multiple(request));
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      nullptr, app.window, setup.folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      setup.acceptLabel, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), setup.multiple);
  auto* run = new fileChooserRun{WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)), chooser};
  g_signal_connect(chooser, "response", G_CALLBACK(fileChooserAnswered), run);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  testHook::fileChooserShown(chooser, std::string("accept=") + setup.acceptLabel +
                                          " multiple=" + (setup.multiple ? "1" : "0") +
                                          " action=" + (setup.folders ? "folder" : "open"));
  return TRUE;
}

// --- the engine's output and end ----------------------------------------

void engineRead(GObject* source, GAsyncResult* result, gpointer self) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(source), result, &error);
  if (!bytes) {
    // Cancelled at quit, or a read error, which ends the output like its end.
    return;
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  if (size == 0) return;  // end of file: the engine's end is seen by its wait
  auto& app = of(self);
  app.received(std::string_view(data, size));
  app.readEngine();
}

gboolean engineSpoke(gint, GIOCondition, gpointer self) {
  auto& app = of(self);
  if (app.readEngineErrors()) return G_SOURCE_CONTINUE;
  app.errorsWatch = 0;
  return G_SOURCE_REMOVE;
}

void engineEnded(GObject* source, GAsyncResult* result, gpointer self) {
  g_autoptr(GError) error = nullptr;
  if (!g_subprocess_wait_finish(G_SUBPROCESS(source), result, &error)) return;  // cancelled at quit
  auto& app = of(self);
  testHook::report("engine-ended");
  // Whatever the engine wrote before it ended is in the pipe by now; its
  // reading may just not have had its turn on the main loop yet.
  if (app.errorsWatch && !app.readEngineErrors()) {
    g_source_remove(app.errorsWatch);
    app.errorsWatch = 0;
  }
  // Without the engine the page is dead, whatever the reason. Only an engine
  // that ended before its address line for a reason the user can act on
  // (another Corvidel holds the data folder) has its own words shown. A
  // window out of sight gets no alert; the page reports the engine
  // unreachable on its next request instead.
  if (!app.window || !app.windowVisible()) return;
  std::optional<int> status;
  if (!app.port && g_subprocess_get_if_exited(G_SUBPROCESS(source)))
    status = g_subprocess_get_exit_status(G_SUBPROCESS(source));
  // The engine prints the folder's path as the system has it, which need
  // not be UTF-8; the alert shows text.
  g_autofree char* text = g_utf8_make_valid(earlyEndText(status, app.engineSaid).c_str(), -1);
  app.fail(text);
}

// Runs in the engine's process between fork and exec, so only
// async-signal-safe calls. The kernel sends the signal when the shell ends
// in any way, SIGKILL and crashes too; without it an engine outlives its
// shell for good.
void endWithShell(gpointer shellPid) {
  // The shell's own handler of the signal is still installed until exec; a
  // signal caught there would be lost.
  ::signal(engineOrphanSignal, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, engineOrphanSignal);
  // A shell that ended before the line above sends nothing: this process is
  // already another one's child.
  if (::getppid() != static_cast<pid_t>(GPOINTER_TO_INT(shellPid))) ::_exit(EXIT_FAILURE);
}

gboolean quitOnSignal(gpointer self) {
  auto& app = of(self);
  g_application_quit(G_APPLICATION(app.application));
  return G_SOURCE_CONTINUE;
}

// The engine's words on the shell's own standard error, as if it had that
// one itself. A standard error that takes no more at the moment (a full
// pipe nobody reads) loses them rather than holding the window still: each
// write is at most what a pipe that polls writable takes without waiting.
void passOnErrors(std::string_view said) {
  while (!said.empty()) {
    pollfd out{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&out, 1, 0) != 1 || !(out.revents & POLLOUT)) return;
    ssize_t n = ::write(STDERR_FILENO, said.data(), std::min<std::size_t>(said.size(), PIPE_BUF));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    said.remove_prefix(static_cast<std::size_t>(n));
  }
}

void alertAnswered(GtkDialog* dialog, int, gpointer self) {
  auto& app = of(self);
  app.alert = nullptr;
  gtk_window_destroy(GTK_WINDOW(dialog));
  g_application_quit(G_APPLICATION(app.application));
}

}  // namespace

// --- corvidelApp ------------------------------------------------------------

int corvidelApp::run(int argc, char** argv) {
  // WebKit reads the variable when it starts, and its web processes inherit
  // it from here; no other thread is running yet that could read the
  // environment while it changes.
  if (dmabufRendererToBeTurnedOff(std::getenv(dmabufRendererVariable.data()), std::string(renderNodeFolder))) {
    g_setenv(dmabufRendererVariable.data(), dmabufRendererOff.data(), FALSE);
    testHook::report("renderer", "dmabuf-off");
  }
  application = gtk_application_new(applicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_swapped(application, "activate", G_CALLBACK(+[](corvidelApp* app) { app->launch(); }),
                           this);
  g_signal_connect_swapped(application, "shutdown",
                           G_CALLBACK(+[](corvidelApp* app) { app->willTerminate(); }), this);
  std::vector<guint> signalSources;
  for (int sig : quitSignals) signalSources.push_back(g_unix_signal_add(sig, quitOnSignal, this));
  int status = g_application_run(G_APPLICATION(application), argc, argv);
  // A signal from now on ends the process at once, as by default.
  for (guint source : signalSources) g_source_remove(source);
  g_clear_object(&application);
  return status;
}

void corvidelApp::launch() {
  // A second start of the program in this session activates this one: one
  // window, one engine.
  if (window) {
    testHook::report("activated");
    gtk_window_present(window);
    return;
  }
  installMenu(*this);
  installBridgeActions(*this);
  dataFolder = engineDataFolder(std::getenv(dataFolderVariable.data()), g_get_user_config_dir());
  clearOldDragFolders(*this);
  createWindow();
  gtk_window_present(window);
  testHook::started(*this);
  startEngine();
}

void corvidelApp::createWindow() {
  // Run from the build folder or a prefix outside the desktop's data
  // folders, the icon is found beside the program.
  if (auto self = ownExecutable()) {
    GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
    for (const auto& folder : iconFolders(*self))
      if (g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR)) gtk_icon_theme_add_search_path(icons, folder.c_str());
  }
  gtk_window_set_default_icon_name(iconName);
  // The window always starts dark; the page turns it light once its script
  // reports a light choice.
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window = GTK_WINDOW(gtk_application_window_new(application));
  // The menu bar sits in the window itself, whatever the desktop would do.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), TRUE);
  auto screen = mainScreen();
  windowSize size = firstContentSize(screen);
  gtk_window_set_default_size(window, size.width, size.height);
  gtk_window_set_title(window, windowTitle);
  gtk_widget_set_size_request(GTK_WIDGET(window), minimumWidth, minimumHeight);
  installBackground(window);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string appearance = appearanceScript(appearanceTheme(storedAppearance()));
  WebKitUserScript* script = webkit_user_script_new(appearance.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                    nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  registerBridge(*this, content);

  // Nothing the page stores outlives the application: no cookies, caches or
  // browser storage on disk, an empty local storage at every start.
  WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
  watchDownloads(*this, session);

  viewer = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", session,
                                        "user-content-manager", content, nullptr));
  g_object_unref(session);
  g_object_unref(content);
  GdkRGBA background{float(backgroundRed), float(backgroundGreen), float(backgroundBlue), 1.0f};
  webkit_web_view_set_background_color(viewer, &background);
  g_signal_connect(viewer, "decide-policy", G_CALLBACK(decidePolicy), this);
  g_signal_connect(viewer, "load-changed", G_CALLBACK(loadChanged), this);
  g_signal_connect(viewer, "load-failed", G_CALLBACK(pageLoadFailed), this);
  g_signal_connect(viewer, "run-file-chooser", G_CALLBACK(runFileChooser), this);
  // The view's parent takes the file manager's drops ahead of the view.
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_hexpand(GTK_WIDGET(viewer), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(viewer), TRUE);
  // WebKit's web process takes seconds to start on a busy machine: until the
  // engine's page is in the view, the window says itself that Corvidel is
  // starting, from its first frame.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_widget_set_hexpand(overlay, TRUE);
  gtk_widget_set_vexpand(overlay, TRUE);
  gtk_overlay_set_child(GTK_OVERLAY(overlay), GTK_WIDGET(viewer));
  starting = gtk_label_new(std::string(loadingLine(danishFirst(languageNames()))).c_str());
  gtk_widget_add_css_class(starting, startingClass);
  gtk_widget_set_can_target(starting, FALSE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), starting);
  gtk_box_append(GTK_BOX(holder), overlay);
  acceptFileDrops(*this, holder);
  watchMouse(*this);
  gtk_window_set_child(window, holder);
  // Keys go to the page from the start, not to the menu bar.
  gtk_window_set_focus(window, GTK_WIDGET(viewer));
  showLoading(appearanceTheme(storedAppearance()));

  // The window covers its screen's work area at every start; the first size
  // above stands only when no screen is known.
  if (screen) gtk_window_maximize(window);
}

void corvidelApp::startEngine() {
  auto self = ownExecutable();
  std::vector<std::string> locations = self ? engineLocations(*self) : std::vector<std::string>();
  if (locations.empty()) {
    fail(engineMissingText);
    return;
  }
  std::vector<std::string> argv = engineArguments(chooseEngine(locations), std::getenv(dataFolderVariable.data()));
  std::vector<std::string> env = engineEnvironment(ownEnvironment());
  auto cArgs = cVector(argv);
  auto cEnv = cVector(env);

  // Standard input is the shell's own; standard output is the pipe of the
  // address line. Standard error is a pipe too, whose every byte passes on
  // to the shell's own standard error, so that the reason of an early end
  // can be shown as well. Its reading end is closed on exec: the web view's
  // processes never hold it.
  int errors[2];
  if (!g_unix_open_pipe(errors, FD_CLOEXEC, nullptr)) {
    fail(engineNotStartedText);
    return;
  }
  g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
      GSubprocessFlags(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_INHERIT));
  // The launcher owns the writing end from here and closes it when it goes,
  // so the pipe ends when the engine and its children have closed theirs.
  g_subprocess_launcher_take_stderr_fd(launcher, errors[1]);
  engineErrors = errors[0];
  g_unix_set_fd_nonblocking(engineErrors, TRUE, nullptr);
  g_subprocess_launcher_set_environ(launcher, const_cast<char**>(cEnv.data()));
  // The kernel ties the signal to the thread that forks: this is the main
  // loop's thread, which lasts as long as the shell.
  g_subprocess_launcher_set_child_setup(launcher, endWithShell, GINT_TO_POINTER(::getpid()), nullptr);
  g_autoptr(GError) error = nullptr;
  engine = g_subprocess_launcher_spawnv(launcher, cArgs.data(), &error);
  if (!engine) {
    ::close(engineErrors);
    engineErrors = -1;
    fail(engineNotStartedText);
    return;
  }
  // The identifier is gone once the child has ended and been reaped, which an
  // engine that fails at once can do before this line.
  if (const char* pid = g_subprocess_get_identifier(engine)) testHook::report("engine", pid);
  engineOut = g_subprocess_get_stdout_pipe(engine);
  reading = g_cancellable_new();
  watching = g_cancellable_new();
  readEngine();
  errorsWatch = g_unix_fd_add(engineErrors, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), engineSpoke, this);
  g_subprocess_wait_async(engine, watching, engineEnded, this);
}

bool corvidelApp::readEngineErrors() {
  char chunk[engineReadSize];
  for (;;) {
    ssize_t n = ::read(engineErrors, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;  // its end, or an error that ends it as well
    std::string_view said(chunk, static_cast<std::size_t>(n));
    if (!port) engineSaid.feed(said);
    passOnErrors(said);
  }
}

void corvidelApp::readEngine() {
  g_input_stream_read_bytes_async(engineOut, engineReadSize, G_PRIORITY_DEFAULT, reading, engineRead, this);
}

void corvidelApp::received(std::string_view data) {
  if (port || data.empty()) return;
  switch (startLine.feed(data)) {
    case startLineReader::state::waiting:
      return;
    case startLineReader::state::tooLong:
      fail(startLineTooLongText);
      return;
    case startLineReader::state::complete:
      break;
  }
  auto address = acceptAddressLine(startLine.line());
  if (!address) {
    fail(addressRefusedText);
    return;
  }
  port = address->port;
  testHook::report("address-accepted", std::to_string(*port));
  loadPage(*address);
}

// From the window's first frame the view shows that Corvidel is starting,
// and its web process starts meanwhile, while the engine does.
void corvidelApp::showLoading(std::string_view theme) {
  std::string document = loadingDocument(theme, danishFirst(languageNames()));
  loadingAsked = true;
  webkit_web_view_load_html(viewer, document.c_str(), nullptr);
}

void corvidelApp::loadPage(const engineAddress& address) {
  if (!viewer) return;
  loadingAsked = false;
  // The token travels in the address fragment only; the shell never looks at it.
  webkit_web_view_load_uri(viewer, address.uri.c_str());
  stopLoadTimer();
  loadTimer = g_timeout_add_seconds(pageRequestTimeoutSeconds, +[](gpointer self) -> gboolean {
    auto& app = of(self);
    app.loadTimer = 0;
    if (app.viewer) webkit_web_view_stop_loading(app.viewer);
    return G_SOURCE_REMOVE;
  }, this);
}

void corvidelApp::fail(const char* message) {
  if (alert) return;  // one alert; the application ends when it is answered
  testHook::report("alert", message);
  GtkWidget* dialog = gtk_message_dialog_new(window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", alertTitle);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message);
  gtk_window_set_title(GTK_WINDOW(dialog), alertTitle);
  // Without a window the alert holds the application open until answered.
  if (!window) gtk_window_set_application(GTK_WINDOW(dialog), application);
  alert = GTK_WINDOW(dialog);
  g_signal_connect(dialog, "response", G_CALLBACK(alertAnswered), this);
  testHook::alertShown(alert);
  gtk_window_present(alert);
}

bool corvidelApp::windowVisible() const {
  if (!window || !gtk_widget_get_visible(GTK_WIDGET(window))) return false;
  GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
  return !surface || !GDK_IS_TOPLEVEL(surface) ||
         !(gdk_toplevel_get_state(GDK_TOPLEVEL(surface)) & GDK_TOPLEVEL_STATE_MINIMIZED);
}

void corvidelApp::willTerminate() {
  testHook::report("quit");
  if (reading) g_cancellable_cancel(reading);
  // Without its wait the engine's end raises no alert; a process that has
  // already ended is not signalled (GSubprocess knows it was reaped).
  if (watching) g_cancellable_cancel(watching);
  if (errorsWatch) g_source_remove(errorsWatch);
  errorsWatch = 0;
  if (engine) g_subprocess_send_signal(engine, SIGTERM);
  stopLoadTimer();
  // The engine has no shutdown sequence; the shell does not wait for it.
}

void corvidelApp::stopLoadTimer() {
  if (loadTimer) g_source_remove(loadTimer);
  loadTimer = 0;
}

}  // namespace corvidel::shell
