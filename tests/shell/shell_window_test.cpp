// The desktop program itself, under Xvfb with its own session bus, with the
// real engine or with small stand-in engines that misbehave on purpose: its
// window, the engine process and the start's fatal alerts.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "shell_fixture.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

// The X screen shows the page's last frame a moment after WebKit drew it.
constexpr auto screenLimit = 15s;
constexpr auto screenPollInterval = 250ms;

// Distinct colours of a PNG, counted up to `enough`.
std::size_t colours(const std::string& png, std::size_t enough) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    g_clear_error(&error);
    return 0;
  }
  std::set<std::tuple<int, int, int>> seen;
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image) && seen.size() < enough; ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      seen.emplace(p[0], p[1], p[2]);
    }
  g_object_unref(image);
  return seen.size();
}

// Pixels per colour (0xRRGGBB) of an image.
using colourCounts = std::unordered_map<std::uint32_t, std::size_t>;

colourCounts pngColours(const std::string& png) {
  colourCounts counts;
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    ADD_FAILURE() << png << ": " << error->message;
    g_clear_error(&error);
    return counts;
  }
  int channels = gdk_pixbuf_get_n_channels(image), stride = gdk_pixbuf_get_rowstride(image);
  const guchar* pixels = gdk_pixbuf_read_pixels(image);
  for (int y = 0; y < gdk_pixbuf_get_height(image); ++y)
    for (int x = 0; x < gdk_pixbuf_get_width(image); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      ++counts[std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]];
    }
  g_object_unref(image);
  return counts;
}

// The colours of an X screen as `xwd` dumps it: a header of 25 big-endian
// 32-bit fields, the window's name, `ncolors` colour cells of 12 bytes, then
// the rows of pixels (ZPixmap), each pixel an integer of `bits_per_pixel`
// in `byte_order` split by the three colour masks. Only what a 24-bit
// screen gives is read, within `area`; anything else is a failure with its
// reason.
struct screenArea {
  std::uint32_t x = 0, y = 0, width = UINT32_MAX, height = UINT32_MAX;
};

std::optional<colourCounts> xwdColours(std::string_view file, std::string& why, screenArea area = {}) {
  enum field { headerSize, pixmapFormat = 2, width = 4, height, byteOrder = 7, bitsPerPixel = 11,
               bytesPerLine, redMask = 14, greenMask, blueMask, colourCells = 19, fieldCount = 25 };
  constexpr std::uint32_t zPixmap = 2, lsbFirst = 0;
  if (file.size() < fieldCount * 4) {
    why = "no XWD header";
    return std::nullopt;
  }
  auto byteAt = [&](std::uint64_t at) { return std::uint32_t(static_cast<unsigned char>(file[at])); };
  std::uint32_t h[fieldCount];
  for (int i = 0; i < fieldCount; ++i)
    h[i] = byteAt(i * 4) << 24 | byteAt(i * 4 + 1) << 16 | byteAt(i * 4 + 2) << 8 | byteAt(i * 4 + 3);
  const std::uint32_t bytes = h[bitsPerPixel] / 8;
  if (h[pixmapFormat] != zPixmap || (bytes != 3 && bytes != 4) || h[redMask] != 0xff0000 ||
      h[greenMask] != 0xff00 || h[blueMask] != 0xff || std::uint64_t(h[width]) * bytes > h[bytesPerLine]) {
    why = "not a 24-bit ZPixmap: format " + std::to_string(h[pixmapFormat]) + ", " +
          std::to_string(h[bitsPerPixel]) + " bits per pixel";
    return std::nullopt;
  }
  const std::uint64_t pixelsAt = std::uint64_t(h[headerSize]) + std::uint64_t(h[colourCells]) * 12;
  if (h[headerSize] < fieldCount * 4 || pixelsAt + std::uint64_t(h[bytesPerLine]) * h[height] > file.size()) {
    why = "the XWD file is shorter than its header says";
    return std::nullopt;
  }
  colourCounts counts;
  const std::uint32_t lastY = std::min<std::uint64_t>(h[height], std::uint64_t(area.y) + area.height);
  const std::uint32_t lastX = std::min<std::uint64_t>(h[width], std::uint64_t(area.x) + area.width);
  for (std::uint32_t y = area.y; y < lastY; ++y) {
    const std::uint64_t row = pixelsAt + std::uint64_t(y) * h[bytesPerLine];
    for (std::uint32_t x = area.x; x < lastX; ++x) {
      std::uint32_t v = 0;
      for (std::uint32_t i = 0; i < bytes; ++i)
        v |= byteAt(row + x * bytes + i) << 8 * (h[byteOrder] == lsbFirst ? i : bytes - 1 - i);
      ++counts[v & 0xffffff];
    }
  }
  return counts;
}

// The colours of the X screen `display` as the X server holds them: what
// the user sees, whatever WebKit believes it drew.
std::optional<colourCounts> screenColours(const std::string& display, const std::string& xAuthority,
                                          screenArea area = {}) {
  auto dump = runProgram({"xwd", "-root", "-silent", "-display", display},
                         environmentWith(currentEnvironment(), "XAUTHORITY", xAuthority));
  if (dump.status != 0) {
    ADD_FAILURE() << "xwd failed: " << dump.err;
    return std::nullopt;
  }
  std::string why;
  auto counts = xwdColours(dump.out, why, area);
  if (!counts) ADD_FAILURE() << why;
  return counts;
}

// Pixels of a colour whose every channel is at least `least`.
std::size_t brightPixels(const colourCounts& counts, unsigned least) {
  std::size_t n = 0;
  for (const auto& [colour, count] : counts)
    if ((colour >> 16 & 0xff) >= least && (colour >> 8 & 0xff) >= least && (colour & 0xff) >= least) n += count;
  return n;
}

TEST_F(shellWindow, ShowsTheEnginesPageStaysOnItAndStopsTheEngineWhenClosed) {
  // Set in the shell's environment, the variable would turn the engine into
  // OpenSSH's password helper: the engine must start all the same.
  start(shellProgram, {"CORVIDEL_ASKPASS=1"});
  auto engine = waitEvent("engine");
  auto port = waitEvent("address-accepted");
  ASSERT_TRUE(engine && port);
  const std::string origin = "http://127.0.0.1:" + *port;
  // The page is drawn: both panels, this computer's with rows.
  auto panels = waitEvent("panels");
  ASSERT_TRUE(panels);
  EXPECT_EQ(panels->substr(panels->find(' ')), " 1") << *panels;
  EXPECT_GT(std::atoi(panels->c_str()), 0) << *panels;
  ASSERT_TRUE(waitEvent("ready"));
  EXPECT_TRUE(hasEvent("loaded " + origin + "/"));
  EXPECT_TRUE(hasEvent("title Corvidel"));
  // The snapshot shows text on the background, not one blank colour.
  ASSERT_TRUE(hasEvent("snapshot " + root / "hook/page.png"));
  EXPECT_GE(colours(root / "hook/page.png", 8), 8u);
  // The engine made the data folder the environment named.
  struct stat st {};
  ASSERT_EQ(::stat((root / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const int other = std::stoi(*port) + 1;
  const std::pair<std::string, std::string> refused[] = {
      {"go http://127.0.0.1:" + std::to_string(other) + "/", "http://127.0.0.1:" + std::to_string(other) + "/"},
      {"go http://localhost:" + *port + "/", "http://localhost:" + *port + "/"},
      {"go https://127.0.0.1:" + *port + "/", "https://127.0.0.1:" + *port + "/"},
      {"go about:blank", "about:blank"},
      {"go data:text/html,page", "data:text/html,page"},
      {"open " + origin + "/", "new-window " + origin + "/"},
      {"open http://example.com/", "new-window http://example.com/"},
  };
  for (const auto& [navigation, uri] : refused) {
    command("navigate", navigation);
    EXPECT_EQ(waitEvent("refuse"), uri) << navigation;
  }
  command("close");
  // Still the engine's page after all of it.
  EXPECT_EQ(waitEvent("closing"), origin + "/");
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(hasEvent("quit"));
  EXPECT_FALSE(hasEvent("alert " + std::string("The local Corvidel engine stopped. Open Corvidel again.")));

  bool gone = false;
  auto status = waitGone(std::stoi(*engine), gone);
  EXPECT_TRUE(gone) << "the engine still runs after the window closed";
  if (status) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  }
}

// WebKit's snapshot is drawn apart from the window; the X screen is what the
// user sees. Without a GPU the page is to be there as WebKit drew it, not
// the window's own background (darker than the page's), nor a frame that
// comes late and drawn another way.
TEST_F(shellWindow, ThePageIsOnTheScreenNotOnlyInItsSnapshot) {
  start(shellProgram);
  auto display = waitEvent("display");
  ASSERT_TRUE(display && waitEvent("ready"));
  ASSERT_TRUE(hasEvent("snapshot " + root / "hook/page.png"));
  // The page's colours that cover more than a few letters: its background,
  // panels, borders, buttons and text.
  constexpr std::size_t markPixels = 100;
  std::vector<std::uint32_t> marks;
  for (const auto& [colour, pixels] : pngColours(root / "hook/page.png"))
    if (pixels >= markPixels) marks.push_back(colour);
  ASSERT_GE(marks.size(), 8u);

  std::size_t shown = 0;
  auto until = std::chrono::steady_clock::now() + screenLimit;
  for (;;) {
    auto screen = screenColours(*display, xAuthority());
    ASSERT_TRUE(screen);
    shown = std::count_if(marks.begin(), marks.end(), [&](std::uint32_t c) { return screen->contains(c); });
    // One colour in twenty may be missed (a caret that blinked away).
    if (shown * 20 >= marks.size() * 19 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(screenPollInterval);
  }
  EXPECT_GE(shown * 20, marks.size() * 19) << "only " << shown << " of the page's " << marks.size()
                                           << " colours are on the X screen";
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

// From its first frames the window says that Corvidel is starting, on the
// page's background, long before the engine has answered (this one never
// does): not a blank window.
TEST_F(shellWindow, SaysItIsStartingBeforeTheEngineAnswers) {
  start(shellWithEngine("#!/bin/sh\nexec sleep 600\n"));
  auto display = waitEvent("display");
  ASSERT_TRUE(display);
  ASSERT_TRUE(waitEvent("loading-shown")) << "the view never showed that Corvidel is starting";
  auto window = findWindow("^Corvidel");
  ASSERT_TRUE(window);
  // Below the menu bar: the page's dark background and the letters on it.
  constexpr std::uint32_t pageBackground = 0x17191b;
  const screenArea view{std::uint32_t(window->x), std::uint32_t(window->y) + 40, 1200, 700};
  std::size_t seen = 0;
  bool background = false;
  auto until = std::chrono::steady_clock::now() + screenLimit;
  for (;;) {
    auto screen = screenColours(*display, xAuthority(), view);
    ASSERT_TRUE(screen);
    seen = screen->size();
    background = screen->contains(pageBackground);
    if ((background && seen >= 8) || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(screenPollInterval);
  }
  EXPECT_TRUE(background) << "the page's background is not on the screen";
  EXPECT_GE(seen, 8u) << "only " << seen << " colours in the window: nothing written on it";
  EXPECT_FALSE(hasEvent("ready"));
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

// WebKitGTK rings its own checkboxes in white whatever the colour scheme;
// in the dark theme a checkbox that is off is a dark box on the screen.
TEST_F(shellWindow, CheckboxesFollowTheDarkTheme) {
  start(shellProgram);
  auto display = waitEvent("display");
  ASSERT_TRUE(display && waitEvent("ready"));
  ASSERT_TRUE(eval("document.querySelector('#settings-open').click(); return true;"));
  ASSERT_TRUE(evalUntil("return document.querySelector('#settings-dialog').open;"));
  const std::string box = "#settings-dialog input[type=checkbox]:not(:checked)";
  ASSERT_TRUE(evalUntil("const b = document.querySelector('" + box + "'); return !!b && b.getBoundingClientRect().width > 0;"));
  auto middle = middleOf(box);
  ASSERT_TRUE(middle);
  const screenArea around{std::uint32_t(middle->x - 10), std::uint32_t(middle->y - 10), 21, 21};
  std::size_t bright = 0;
  auto until = std::chrono::steady_clock::now() + screenLimit;
  for (;;) {
    auto screen = screenColours(*display, xAuthority(), around);
    ASSERT_TRUE(screen);
    bright = brightPixels(*screen, 200);
    if (bright == 0 || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(screenPollInterval);
  }
  EXPECT_EQ(bright, 0u) << "the checkbox that is off has " << bright << " near-white pixels";
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellWindow, FileInputsGetTheImportChooser) {
  start(shellProgram);
  ASSERT_TRUE(waitEvent("ready"));
  // Cancelled: the input receives nothing.
  command("file-input", "single");
  EXPECT_EQ(waitEvent("file-chooser"), "accept=Import multiple=0 action=open");
  EXPECT_EQ(waitEvent("file-input"), "");
  // Chosen: the page receives the file.
  writeFile(root / "pick me.txt", "x");
  command("choose", root / "pick me.txt");
  command("file-input", "multiple");
  EXPECT_EQ(waitEvent("file-chooser"), "accept=Import multiple=1 action=open");
  EXPECT_EQ(waitEvent("file-input"), "pick me.txt");
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

TEST_F(shellWindow, EngineThatStopsLaterGivesTheAlert) {
  start(shellProgram);
  auto engine = waitEvent("engine");
  ASSERT_TRUE(engine && waitEvent("ready"));
  ASSERT_EQ(::kill(std::stoi(*engine), SIGKILL), 0);
  EXPECT_EQ(waitEvent("alert"), "The local Corvidel engine stopped. Open Corvidel again.");
  EXPECT_TRUE(waitEvent("alert-shown"));
  command("close");
  EXPECT_TRUE(waitEvent("alert-answered"));
  EXPECT_EQ(waitExit(), 0);
}

// A second start of the desktop program in the same session starts no
// second engine: it hands its start to the running program, whose window
// comes forward, and ends.
TEST_F(shellWindow, ASecondStartBringsTheRunningWindowForward) {
  start(shellProgram);
  auto engine = waitEvent("engine");
  ASSERT_TRUE(engine && waitEvent("ready"));
  auto second = inSession({shellProgram}, 60s);
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_TRUE(waitEvent("activated"));
  EXPECT_EQ(allEvents("engine"), std::vector<std::string>{*engine}) << "a second engine was started";
  EXPECT_EQ(readFile(root / "data/engine.lock"), *engine + "\n");
  command("close");
  EXPECT_EQ(waitExit(), 0);
}

// A Corvidel already runs on the data folder (started outside this desktop
// session, so its single instance cannot bring it forward): the alert is the
// engine's own reason, naming the folder and the process that holds it, and
// the Corvidel that holds it goes on serving.
TEST_F(shellWindow, DataFolderHeldByAnotherEngineGivesItsReason) {
  engineProcess holder(root / "data");
  ASSERT_TRUE(holder.started()) << holder.firstLine();
  start(shellProgram);
  EXPECT_EQ(waitEvent("alert"), "Corvidel is already running with the data folder " + root / "data" + " (process " +
                                    std::to_string(holder.pid()) +
                                    "). Use that Corvidel, or quit it before starting another.");
  EXPECT_TRUE(waitEvent("alert-shown"));
  EXPECT_FALSE(hasEvent("address-accepted"));
  command("close");
  EXPECT_TRUE(waitEvent("alert-answered"));
  EXPECT_EQ(waitExit(), 0);
  EXPECT_NE(readFile(root / "shell.log").find("Corvidel is already running"), std::string::npos)
      << "the engine's words did not reach the shell's standard error";
  EXPECT_EQ(holder.api(json{{"action", "heartbeat"}}), json::object());
}

struct endCase {
  const char* name;
  int signal;      // sent to the shell's process
  bool shutdown;   // the shell can see it and quits as when its window closes
};

void PrintTo(const endCase& c, std::ostream* out) { *out << c.name; }

const endCase endCases[] = {
    {"Terminate", SIGTERM, true},
    {"Interrupt", SIGINT, true},
    {"HangUp", SIGHUP, true},
    {"Kill", SIGKILL, false},
};

class shellEnd : public shellWindow, public ::testing::WithParamInterface<endCase> {};

// However the shell ends, its engine ends with it: an engine left behind
// keeps serving the page's token and the user's files, and nothing else
// would ever end it. Its end is waited for as any process's (on a loaded
// machine a signal can take seconds to end a process busy on the disk).
TEST_P(shellEnd, LeavesNoEngineBehind) {
  const endCase& c = GetParam();
  start(shellProgram);
  auto shell = waitEvent("shell");
  auto engine = waitEvent("engine");
  ASSERT_TRUE(shell && engine && waitEvent("address-accepted"));
  ASSERT_EQ(::kill(std::stoi(*shell), c.signal), 0);

  bool gone = false;
  auto status = waitGone(std::stoi(*engine), gone);
  EXPECT_TRUE(gone) << "the engine still runs after the shell got signal " << c.signal;
  if (status) {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << "wait status " << *status;
  }
  if (c.shutdown) {
    EXPECT_EQ(waitExit(), 0);
    EXPECT_TRUE(hasEvent("quit")) << "the shell ended without its shutdown";
  }
}

INSTANTIATE_TEST_SUITE_P(Signal, shellEnd, ::testing::ValuesIn(endCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct alertCase {
  const char* name;
  const char* engine;  // the stand-in engine's script; empty: no engine at all
  const char* text;
  bool keepsRunning;   // the stand-in is still there when the alert shows
};

void PrintTo(const alertCase& c, std::ostream* out) { *out << c.name; }

// A stand-in that stays after its output records whether it got SIGTERM.
#define STAY_AND_RECORD_TERM \
  "trap 'echo TERM > \"$FAKE/term\"; kill $!; exit 0' TERM\nsleep 600 &\nwait $!\n"

const alertCase alertCases[] = {
    {"ExitsBeforeItsLine", "#!/bin/sh\necho 'the engine could not start' >&2\nexit 1\n",
     "The local Corvidel engine stopped. Open Corvidel again.", false},
    {"NoLineFeedIn2049Bytes", "#!/bin/sh\nhead -c 2049 /dev/zero | tr '\\0' a\n" STAY_AND_RECORD_TERM,
     "Corvidel could not read its startup response.", true},
    {"HttpsAddress", "#!/bin/sh\necho 'https://127.0.0.1:4711/#token'\n" STAY_AND_RECORD_TERM,
     "Corvidel could not open its local workspace.", true},
    {"LocalhostAddress", "#!/bin/sh\necho 'http://localhost:4711/#token'\n" STAY_AND_RECORD_TERM,
     "Corvidel could not open its local workspace.", true},
    {"NoEngine", "", "Corvidel could not start its local engine.", false},
};

class fatalAlert : public shellWindow, public ::testing::WithParamInterface<alertCase> {};

TEST_P(fatalAlert, EndsTheApplication) {
  const alertCase& c = GetParam();
  start(shellWithEngine(c.engine), {"FAKE=" + root.path()});
  EXPECT_EQ(waitEvent("alert"), c.text);
  EXPECT_TRUE(waitEvent("alert-shown"));
  EXPECT_FALSE(hasEvent("address-accepted")) << "no page address was taken";
  command("close");
  EXPECT_TRUE(waitEvent("alert-answered"));
  EXPECT_EQ(waitExit(), 0);
  if (c.keepsRunning) {
    // The alert ends the application, and the application's end the engine.
    EXPECT_TRUE(waitFile(root / "term"));
    EXPECT_EQ(readFile(root / "term"), "TERM\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Start, fatalAlert, ::testing::ValuesIn(alertCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(shellWindow, EngineGetsItsArgumentsAndEnvironmentAndIsNeverBlockedOnItsOutput) {
  // The stand-in prints its address line and then a mebibyte more, far beyond
  // what a pipe holds: it only finishes writing when the shell goes on
  // reading. The later lines name another address the shell must not take.
  const char* engine =
      "#!/bin/sh\n"
      "printf '%s\\n' \"$@\" > \"$FAKE/args\"\n"
      "env > \"$FAKE/env\"\n"
      "echo 'http://127.0.0.1:1/#first'\n"
      "yes 'http://127.0.0.1:2/#later' | head -c 1048576\n"
      "yes 'the engine says' | head -c 1048576 >&2\n"
      "touch \"$FAKE/drained\"\n" STAY_AND_RECORD_TERM;
  std::string data = root / "data folder";
  start(shellWithEngine(engine), {"FAKE=" + root.path(), "CORVIDEL_DATA_DIR=" + data, "CORVIDEL_ASKPASS=1",
                                  "PATH=/corvidel-test-path:" + std::string(std::getenv("PATH"))});
  EXPECT_EQ(waitEvent("address-accepted"), "1");
  EXPECT_TRUE(waitFile(root / "drained")) << "the engine blocked writing its output";
  // What it says on standard error reaches the shell's own.
  EXPECT_NE(readFile(root / "shell.log").find("the engine says\n"), std::string::npos);

  EXPECT_EQ(readFile(root / "args"), "-no-open\n-data\n" + data + "\n");
  std::string env = "\n" + readFile(root / "env");
  EXPECT_NE(env.find("\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nCORVIDEL_ASKPASS="), std::string::npos) << env;
  EXPECT_NE(env.find("\nFAKE=" + root.path() + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nCORVIDEL_DATA_DIR=" + data + "\n"), std::string::npos) << env;

  command("close");
  EXPECT_TRUE(waitEvent("closing"));
  EXPECT_EQ(waitExit(), 0);
  EXPECT_TRUE(waitFile(root / "term"));
  EXPECT_EQ(readFile(root / "term"), "TERM\n");
  auto all = events();
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& l) { return l.starts_with("address-accepted"); }),
            1);
}

}  // namespace
}  // namespace corvidel::testing
