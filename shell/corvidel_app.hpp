// The desktop shell's one application record: the window with the web view
// that shows the engine's page, the engine as a child process and its
// first-line handshake, the web view's navigation policy and file inputs,
// the fatal alert, the end on the session's signals (SIGTERM, SIGINT,
// SIGHUP) as on the window's close, and the stop of the engine on quit or
// whenever the shell's process ends.
//
// The menu and About dialog (shell_menu.cpp) attach to this record; the page
// bridge's message handlers and the drag and drop with the file manager too,
// where corvidel_app.cpp marks them.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdint>
#include <optional>
#include <string>

#include "engine_start.hpp"
#include "finder_drag.hpp"

namespace corvidel::shell {

struct corvidelApp {
  GtkApplication* application = nullptr;
  GSubprocess* engine = nullptr;      // the engine child process
  GInputStream* engineOut = nullptr;  // its standard output, read on the main loop
  GCancellable* reading = nullptr;    // stops the reads of `engineOut`
  GCancellable* watching = nullptr;   // stops the wait for the engine's end
  startLineReader startLine;          // the engine's output before its first line feed
  int engineErrors = -1;              // the reading end of its standard error, non-blocking
  guint errorsWatch = 0;              // the main loop's watch on it, while it is open
  startErrors engineSaid;             // what it said there before its address line
  GtkWindow* window = nullptr;        // the one main window
  WebKitWebView* viewer = nullptr;    // the web view showing the page
  GtkWidget* starting = nullptr;      // the window's own line over the view until the page commits
  // The engine's port, set once when its address line is accepted.
  std::optional<std::uint16_t> port;
  // True once the page has finished loading; never false again.
  bool workspaceReady = false;
  // The shell has asked for its loading document and the view has not yet
  // decided on it: the one navigation outside the engine's origin that is
  // let through, once, and never after the engine's page was asked for.
  bool loadingAsked = false;
  // A document of the engine's has been committed to the view.
  bool pageCommitted = false;
  // The alert is up: the application ends when it is answered.
  GtkWindow* alert = nullptr;
  // The menu's page items: clicked, and by the shell's keys.
  GSimpleAction* commandAction = nullptr;
  GSimpleAction* keyAction = nullptr;
  // The About dialog, once shown; hidden when closed.
  GtkWindow* about = nullptr;
  // The preview window, once shown, and the file it shows while open.
  GtkWindow* preview = nullptr;
  std::optional<std::string> quickLookItem;
  // Notifications sent, for their ids.
  unsigned notificationsSent = 0;
  // A drag from the file manager over the window: the page's last answer for
  // the panel under it ("local", "remote" or empty), and the number of the
  // last question, so that a late answer to an older one is ignored.
  std::string dropSide;
  long dropQuery = 0;
  // The window's own drag of panel rows while it runs, the pointer of the
  // view's last press or motion (where such a drag starts), and the
  // downloads promised to the file manager.
  GdkDrag* outDrag = nullptr;
  GdkDevice* mouseDevice = nullptr;
  GdkSurface* mouseSurface = nullptr;
  finderDrag::promises promised;
  // The engine's data folder, as the shell starts it.
  std::string dataFolder;

  // Runs the application to its end; the exit status.
  int run(int argc, char** argv);

  // The first-line handshake with the bytes just read from the engine.
  void received(std::string_view data);
  // The fatal alert with `message`, then the end of the application.
  void fail(const char* message);
  // The window is shown and not minimized.
  bool windowVisible() const;

  // GApplication's activate and shutdown.
  void launch();
  void willTerminate();

  // The next read of the engine's standard output.
  void readEngine();
  // Reads what the engine's standard error holds now and passes it on; false
  // once it has ended.
  bool readEngineErrors();
  // The last load of the web view failed (its "finished" follows a failure too).
  bool loadFailed = false;
  // Ends a page request that got no answer in time.
  guint loadTimer = 0;
  void stopLoadTimer();

 private:
  void createWindow();
  void startEngine();
  void loadPage(const engineAddress& address);
  void showLoading(std::string_view theme);
};

}  // namespace corvidel::shell
