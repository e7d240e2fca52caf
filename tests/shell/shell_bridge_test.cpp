// The page bridge in the real shell with the real engine: the launcher count
// in the title and on the session bus, notifications only while the window
// is in the background and their click, the preview window, the folder
// picker, the appearance kept for the next start, and the page's own files
// saved through a save dialog.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "shell_fixture.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

class shellBridge : public shellWindow {
 protected:
  void SetUp() override {
    shellWindow::SetUp();
    ASSERT_EQ(::mkdir((root / "data").c_str(), 0700), 0);
  }

  // The X window title of the main window (its name as X has it).
  std::string windowTitle() {
    auto id = xdotool({"search", "--onlyvisible", "--name", "^Corvidel"});
    if (id.empty()) return "";
    auto name = xdotool({"getwindowname", id.substr(0, id.find('\n'))});
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
  }

  bool titleBecomes(const std::string& wanted) {
    auto until = std::chrono::steady_clock::now() + eventLimit;
    std::string seen;
    while (std::chrono::steady_clock::now() < until) {
      if ((seen = windowTitle()) == wanted) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the title stayed \"" << seen << "\", not \"" << wanted << "\"";
    return false;
  }

  // Posts `body` (JavaScript) to the page bridge's handler `name`, as the page would.
  void post(const std::string& name, const std::string& body) {
    ASSERT_TRUE(eval("window.webkit.messageHandlers." + name + ".postMessage(" + body + ");"));
  }

  // Another window takes the keyboard: Corvidel is in the background.
  void putInBackground() {
    beside({"/usr/bin/python3", shellTestFolder + "/file_manager.py", "window", "Elsewhere"}, "elsewhere.log");
    ASSERT_TRUE(helperEvent("elsewhere.log", "ready"));
    auto id = xdotool({"search", "--onlyvisible", "--name", "^Elsewhere$"});
    xdotool({"windowfocus", "--sync", id.substr(0, id.find('\n'))});
  }
};

std::string queuedJob(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"siteId":"","connectionId":"c-7","profile":{"host":"files.example.com","user":"ann","port":22,"key":""},)"
         R"("name":"file-)" + std::to_string(id) + R"(.txt","source":"/home/ann/file.txt","path":"/srv/in",)"
         R"("direction":"upload","kind":"file","status":"Waiting"})";
}

TEST_F(shellBridge, TheQueueCountShowsInTheTitleAndReachesTheDock) {
  // Three jobs that wait for their server.
  writeFile(root / "data/queue.json", "[" + queuedJob(1) + "," + queuedJob(2) + "," + queuedJob(3) + "]", 0600);
  start(shellProgram);
  beside({"dbus-monitor", "type='signal',interface='com.canonical.Unity.LauncherEntry'"}, "launcher.log");
  EXPECT_EQ(waitEvent("badge"), "3");
  EXPECT_TRUE(titleBecomes("Corvidel (3)"));
  // The monitor is listening once it reports its own start.
  ASSERT_NE(waitText("launcher.log", "NameAcquired"), std::string::npos);

  ASSERT_TRUE(eval("document.querySelector('#transfers-nav').click();"
                   "document.querySelector('#history .job[data-id=\"1\"] button[data-role=\"cancel\"]').click();"));
  EXPECT_EQ(waitEvent("badge"), "2");
  auto at = waitText("launcher.log", "string \"application://app.corvidel.Corvidel.desktop\"");
  at = waitText("launcher.log", "int64 2", at);
  waitText("launcher.log", "boolean true", at);
  ASSERT_TRUE(eval("for (const id of ['2', '3']) document.querySelector(`#history .job[data-id=\"${id}\"] "
                   "button[data-role=\"cancel\"]`).click();"));
  EXPECT_EQ(waitEvent("badge"), "1");
  EXPECT_EQ(waitEvent("badge"), "0");
  EXPECT_TRUE(titleBecomes("Corvidel"));
  at = waitText("launcher.log", "int64 0", at);
  waitText("launcher.log", "boolean false", at);
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellBridge, NotificationsComeOnlyFromTheBackgroundAndTheirClickShowsTransfers) {
  start(shellProgram, {}, {.notifications = true});
  beside({"dbus-monitor", "interface='org.freedesktop.Notifications'"}, "notifications.log");
  ASSERT_TRUE(waitEvent("ready"));
  ASSERT_NE(waitText("notifications.log", "NameAcquired"), std::string::npos);

  // In front of the user: dropped.
  post("corvidelNotify", "{title: 'Transfer failed', body: 'notes.txt on files.example.com'}");
  EXPECT_EQ(waitEvent("notify-dropped"), "Transfer failed");
  // Bodies the shell refuses change nothing.
  post("corvidelNotify", "{title: '', body: 'x'}");
  post("corvidelNotify", "{title: 'x'.repeat(201), body: ''}");

  putInBackground();
  post("corvidelNotify", "{title: 'Transfers finished', body: '2 transfers complete.'}");
  EXPECT_EQ(waitEvent("notify"), "Transfers finished");
  auto at = waitText("notifications.log", "member=Notify");
  at = waitText("notifications.log", "string \"Transfers finished\"", at);
  waitText("notifications.log", "string \"2 transfers complete.\"", at);
  // One notification went out; the stand-in server numbers them from 1.
  std::string log = readFile(root / "notifications.log");
  EXPECT_EQ(log.find("member=Notify"), log.rfind("member=Notify"));
  EXPECT_EQ(log.find("Transfer failed"), std::string::npos) << "a dropped notification was sent";

  // Its click: the window comes forward on the Transfers page.
  auto click = inSession({"gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                          "/org/freedesktop/Notifications", "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                          "org.freedesktop.Notifications", "ActionInvoked", "us",
                          "[<uint32 1>, <'default'>]"});
  ASSERT_EQ(click.status, 0) << click.err;
  EXPECT_EQ(waitEvent("command"), "transfers click");
  EXPECT_TRUE(evalUntil("return document.querySelector('#transfers-nav').getAttribute('aria-current') === 'page';"));
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellBridge, PreviewPickerAppearanceAndThePagesOwnFiles) {
  ASSERT_EQ(::mkdir((root / "files").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root / "elsewhere").c_str(), 0755), 0);
  writeFile(root / "files/notes.txt", "first line\nsecond line\n");
  writeFile(root / "elsewhere/far.txt", "far\n");
  ASSERT_EQ(::symlink((root / "elsewhere/far.txt").c_str(), (root / "files/far-link").c_str()), 0);
  GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(image, 0x2080c0ff);
  ASSERT_TRUE(gdk_pixbuf_save(image, (root / "files/dot.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(image);

  start(shellProgram);
  ASSERT_TRUE(waitEvent("ready"));

  // The preview: a text, then an image in the same window; a link out of
  // its folder shows nothing.
  post("corvidelQuickLook", json(root / "files/notes.txt").dump());
  EXPECT_EQ(waitEvent("preview"), "text notes.txt");
  post("corvidelQuickLook", json(root / "files/far-link").dump());
  post("corvidelQuickLook", json(root / "files/dot.png").dump());
  EXPECT_EQ(waitEvent("preview"), "image dot.png");
  EXPECT_EQ(allEvents("preview").size(), 2u);

  // The folder picker opens the chosen folder in the local panel.
  command("choose", root / "files");
  post("corvidelPick", "'Folder'");  // not a picker's word
  post("corvidelPick", "'folder'");
  EXPECT_EQ(waitEvent("file-chooser"), "accept=Open folder multiple=0 action=folder");
  EXPECT_EQ(waitEvent("picked"), "folder");
  EXPECT_TRUE(evalUntil("return document.querySelector('#local-input').value === " + json(root / "files").dump() + ";"));

  // The appearance is kept for the next start.
  ASSERT_TRUE(eval("document.querySelector('#theme-toggle').click();"));
  EXPECT_EQ(waitEvent("appearance"), "light");
  EXPECT_NE(readFile(root / "home/.config/Corvidel/shell.ini").find("CorvidelAppearance=light"), std::string::npos);

  // A file the page made is saved where the user says; cancelled, nothing.
  const std::string saveCSV =
      "const link = document.createElement('a');"
      "link.href = URL.createObjectURL(new Blob(['when,name\\n1,notes.txt\\n'], {type: 'text/csv'}));"
      "link.download = 'history.csv'; document.body.append(link); link.click(); link.remove();";
  command("choose", root / "saved.csv");
  ASSERT_TRUE(eval(saveCSV));
  EXPECT_EQ(waitEvent("download-asked"), "");
  EXPECT_EQ(waitEvent("file-chooser"), "accept=Save multiple=0 action=save name=history.csv");
  EXPECT_EQ(waitEvent("download-saved"), root / "saved.csv");
  EXPECT_EQ(readFile(root / "saved.csv"), "when,name\n1,notes.txt\n");
  ASSERT_TRUE(eval(saveCSV));
  EXPECT_EQ(waitEvent("file-chooser"), "accept=Save multiple=0 action=save name=history.csv");
  EXPECT_TRUE(waitEvent("download-failed"));
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

}  // namespace
}  // namespace corvidel::testing
