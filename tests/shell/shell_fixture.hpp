// The desktop program under Xvfb with its own session bus, as the shell
// tests run it: a folder of its own for the home, the data and the test
// hook (CORVIDEL_SHELL_TEST, see shell/test_hook.hpp), the hook's events
// waited for one after the other, commands handed to it, and helpers (the
// accessibility probe, xdotool, stand-in programs) run in the same X display
// and session bus.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.hpp"

namespace corvidel::testing {

using namespace std::chrono_literals;

// Safety limits for a shell that hangs; a working one is done in seconds.
inline constexpr auto eventLimit = 60s;
inline constexpr auto exitLimit = 30s;
inline constexpr auto pollInterval = 20ms;

inline const std::string shellProgram = CORVIDEL_SHELL_PROGRAM;
inline const std::string shellTestFolder = CORVIDEL_SHELL_TEST_DIR;

struct sessionOptions {
  // The accessibility bus is on (the probe reads the window through it);
  // off, GTK makes no accessibility objects at all.
  bool accessibility = false;
  // A stand-in notification server (python3-dbusmock) owns the session's
  // org.freedesktop.Notifications before the shell starts.
  bool notifications = false;
};

// A drag may go on from where an earlier one stopped without releasing.
struct dragSteps {
  bool press = true, release = true;
};

class shellWindow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Processes the shell leaves behind (the engine it stopped) become ours
    // when it ends, so their end can be seen and nothing is left a zombie.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  void SetUp() override {
    for (const char* folder : {"home", "home/.config", "home/.cache", "home/.local", "home/.local/share",
                               "hook", "bin"})
      ASSERT_EQ(::mkdir((root / folder).c_str(), 0755), 0) << folder;
    ASSERT_EQ(::mkdir((root / "run").c_str(), 0700), 0);
  }

  void TearDown() override {
    helpers_.clear();  // killed and reaped
    if (group_ > 0) {
      if (!shell_.reaped()) (void)shell_.waitFor(exitLimit);
      // Whatever of the run is left: Xvfb, the bus, a hung shell.
      ::kill(-group_, SIGKILL);
    }
    (void)shell_.waitFor(exitLimit);
    // Reap what was left to this process.
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // Starts `program` as a user would, with the hook on and `extra`
  // environment entries (which replace entries of the same name).
  void start(const std::string& program, std::vector<std::string> extra = {}, sessionOptions session = {}) {
    auto env = currentEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "HOME",
                             "CORVIDEL_DATA_DIR", "CORVIDEL_ASKPASS", "XAUTHORITY", "GTK_A11Y",
                             "WEBKIT_DISABLE_DMABUF_RENDERER", "LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      env = environmentWithout(std::move(env), name);
    std::vector<std::string> ours{
        "HOME=" + root / "home",
        "XDG_CONFIG_HOME=" + root / "home/.config",
        "XDG_CACHE_HOME=" + root / "home/.cache",
        "XDG_DATA_HOME=" + root / "home/.local/share",
        "XDG_RUNTIME_DIR=" + root / "run",
        "CORVIDEL_DATA_DIR=" + root / "data",
        "CORVIDEL_SHELL_TEST=" + root / "hook",
        "LANG=C.UTF-8",
    };
    if (!session.accessibility) ours.push_back("GTK_A11Y=none");
    if (session.notifications) ours.push_back("CORVIDEL_TEST_NOTIFICATIONS=1");
    ours.insert(ours.end(), extra.begin(), extra.end());
    for (const auto& entry : ours) {
      auto eq = entry.find('=');
      env = environmentWith(std::move(env), entry.substr(0, eq), entry.substr(eq + 1));
    }
    sessionEnv_ = env;
    log_.reset(::open((root / "shell.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(log_);
    spawnOptions options;
    options.environment = env;
    options.keep = {{log_.get(), 1}, {log_.get(), 2}};
    options.newProcessGroup = true;
    // The X authority file is ours so that the screen can be read from here.
    auto child = childProcess::spawn({"xvfb-run", "-a", "-f", xAuthority(), "-s", "-screen 0 1600x1200x24",
                                      "dbus-run-session", "--", shellTestFolder + "/session.sh", program},
                                     options);
    ASSERT_TRUE(child) << child.failure().message();
    shell_ = std::move(*child);
    group_ = shell_.pid();
  }

  // A copy of the shell in bin/ with a stand-in engine beside it (none when
  // `engineScript` is empty); the copy's path.
  std::string shellWithEngine(const std::string& engineScript) {
    std::string copy = root / "bin/corvidel";
    std::filesystem::copy_file(shellProgram, copy);
    ::chmod(copy.c_str(), 0755);
    if (!engineScript.empty()) writeFile(root / "bin/corvidel-engine", engineScript, 0755);
    return copy;
  }

  std::vector<std::string> events() const {
    std::vector<std::string> lines;
    std::string text = readFile(root / "hook/events");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text.substr(start, end - start));
    return lines;
  }

  // The detail of the next event `word` after those already waited for;
  // nothing when the shell ended or the limit passed without it.
  std::optional<std::string> waitEvent(std::string_view word, std::chrono::milliseconds limit = eventLimit) {
    return waitEventAfter(seen_, word, limit);
  }

  // The same with a place of its own in the events.
  std::optional<std::string> waitEventAfter(std::size_t& seen, std::string_view word,
                                            std::chrono::milliseconds limit = eventLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      bool ended = shell_.reaped();
      auto lines = events();
      for (std::size_t i = seen; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' ')) {
          seen = i + 1;
          return std::string(line.substr(std::min(line.size(), word.size() + 1)));
        }
      }
      if (ended || std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no event \"" << word << "\"; events:\n" << readFile(root / "hook/events")
                      << "shell log:\n" << readFile(root / "shell.log");
        return std::nullopt;
      }
      if (auto status = shell_.waitFor(pollInterval)) exitStatus_ = *status;
    }
  }

  bool hasEvent(const std::string& line) const {
    auto all = events();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

  // Events `word` from the first on, whether waited for or not.
  std::vector<std::string> allEvents(std::string_view word) const {
    std::vector<std::string> out;
    for (const auto& line : events())
      if (line == word || (line.starts_with(word) && line.size() > word.size() && line[word.size()] == ' '))
        out.push_back(line.substr(std::min(line.size(), word.size() + 1)));
    return out;
  }

  // A command for the hook, written whole before the shell can see it.
  void command(const std::string& name, const std::string& text = {}) {
    writeFile(root / ("hook/." + name), text);
    ASSERT_EQ(::rename((root / ("hook/." + name)).c_str(), (root / ("hook/" + name)).c_str()), 0);
  }

  // Runs `script` (the body of an async function) in the page; its answer,
  // or nothing when it failed. The page's own functions are out of reach
  // (its script is a module): the script sees the document and `window`.
  // Its answer has a place of its own among the events, so the events it
  // caused can still be waited for.
  std::optional<json> eval(const std::string& script) {
    command("eval", script);
    auto answer = waitEventAfter(evalSeen_, "eval");
    if (!answer) return std::nullopt;
    if (!answer->starts_with("ok ")) {
      ADD_FAILURE() << "the page's script failed: " << *answer << "\n" << script;
      return std::nullopt;
    }
    auto parsed = json::parse(answer->substr(3), nullptr, false);
    if (parsed.is_discarded()) {
      ADD_FAILURE() << "not JSON: " << *answer;
      return std::nullopt;
    }
    return parsed;
  }

  // Waits until `script` answers true in the page, asking again and again
  // until the event limit.
  bool evalUntil(const std::string& script) {
    auto until = std::chrono::steady_clock::now() + eventLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto answer = eval(script);
      if (!answer) return false;
      if (*answer == true) return true;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "the page never answered true to: " << script;
    return false;
  }

  // The program's exit status, or -1 when it did not end in time.
  int waitExit() {
    if (exitStatus_) return WIFEXITED(*exitStatus_) ? WEXITSTATUS(*exitStatus_) : -1;
    auto status = shell_.waitFor(exitLimit);
    if (!status) return -1;
    exitStatus_ = status;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }

  // Waits until the process `pid`, left to this one, has ended, at most
  // `limit`; its wait status when this process reaped it, nothing when
  // another one did.
  std::optional<int> waitGone(pid_t pid, bool& gone, std::chrono::milliseconds limit = exitLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    gone = false;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        gone = true;
        return status;
      }
      if (r < 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
        gone = true;
        return std::nullopt;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(pollInterval);
    }
  }

  // Waits for a file the stand-in engine writes; while the shell runs, or
  // after its end (for what the engine does when stopped).
  bool waitFile(const std::string& path) {
    auto until = std::chrono::steady_clock::now() + eventLimit;
    bool shellEnded = shell_.reaped();
    while (::access(path.c_str(), F_OK) != 0) {
      if ((!shellEnded && shell_.reaped()) || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(pollInterval);
    }
    return true;
  }

  std::string xAuthority() const { return root / "xauthority"; }

  // The environment of a helper in the shell's display and session bus,
  // known once the session has started.
  std::vector<std::string> helperEnvironment() {
    if (!waitFile(root / "hook/session")) {
      ADD_FAILURE() << "the session never started; shell log:\n" << readFile(root / "shell.log");
      return sessionEnv_;
    }
    std::string text = readFile(root / "hook/session");
    auto feed = text.find('\n');
    auto env = environmentWith(sessionEnv_, "DISPLAY", text.substr(0, feed));
    std::string bus = text.substr(feed + 1);
    while (!bus.empty() && bus.back() == '\n') bus.pop_back();
    env = environmentWith(std::move(env), "DBUS_SESSION_BUS_ADDRESS", bus);
    return environmentWith(std::move(env), "XAUTHORITY", xAuthority());
  }

  // Runs a helper to its end in the session.
  runResult inSession(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 30s) {
    return runProgram(argv, helperEnvironment(), {}, limit);
  }

  // Starts a helper that runs beside the shell until the test ends; its
  // output goes to `log` in the test's folder.
  childProcess& beside(const std::vector<std::string>& argv, const std::string& log) {
    static childProcess none;
    uniqueFd out(::open((root / log).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    spawnOptions options;
    options.environment = helperEnvironment();
    options.keep = {{out.get(), 1}, {out.get(), 2}};
    auto child = childProcess::spawn(argv, options);
    if (!child) {
      ADD_FAILURE() << argv[0] << ": " << child.failure().message();
      return none;
    }
    helpers_.push_back(std::move(*child));
    return helpers_.back();
  }

  // The next JSON line of the helper's log (see `beside`) whose "event" is
  // `event`, after those already taken; nothing when none came in time.
  std::optional<json> helperEvent(const std::string& log, const std::string& event,
                                  std::chrono::milliseconds limit = eventLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    std::size_t& taken = helperSeen_[log];
    for (;;) {
      std::string text = readFile(root / log);
      std::size_t start = 0, index = 0;
      for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++index) {
        if (index < taken) continue;
        auto line = json::parse(text.substr(start, end - start), nullptr, false);
        if (line.is_object() && line.value("event", "") == event) {
          taken = index + 1;
          return line;
        }
      }
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no " << event << " from " << log << ":\n" << text;
        return std::nullopt;
      }
      std::this_thread::sleep_for(pollInterval);
    }
  }

  // Waits until the text file `log` of the test's folder holds `wanted`
  // (after `from`, a place in it); where it ends, or npos.
  std::size_t waitText(const std::string& log, const std::string& wanted, std::size_t from = 0) {
    auto until = std::chrono::steady_clock::now() + eventLimit;
    for (;;) {
      std::string text = readFile(root / log);
      if (auto at = text.find(wanted, std::min(from, text.size())); at != std::string::npos) return at + wanted.size();
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no \"" << wanted << "\" in " << log << ":\n" << text.substr(std::min(from, text.size()));
        return std::string::npos;
      }
      std::this_thread::sleep_for(pollInterval);
    }
  }

  // The X window named exactly `title`: its id and its place on the screen.
  struct xWindow {
    std::string id;
    int x = 0, y = 0;
  };
  std::optional<xWindow> findWindow(const std::string& title) {
    auto until = std::chrono::steady_clock::now() + eventLimit;
    for (;;) {
      auto found = inSession({"xdotool", "search", "--onlyvisible", "--name", title});
      if (found.status == 0 && !found.out.empty()) {
        xWindow w{found.out.substr(0, found.out.find('\n'))};
        auto place = xdotool({"getwindowgeometry", "--shell", w.id});
        auto value = [&](const std::string& key) {
          auto at = place.find(key + "=");
          return at == std::string::npos ? 0 : std::atoi(place.c_str() + at + key.size() + 1);
        };
        w.x = value("X");
        w.y = value("Y");
        return w;
      }
      if (std::chrono::steady_clock::now() >= until) {
        ADD_FAILURE() << "no window " << title;
        return std::nullopt;
      }
      std::this_thread::sleep_for(100ms);
    }
  }

  // The screen point of a point of the page (CSS pixels at zoom 1).
  struct screenPoint {
    int x = 0, y = 0;
  };
  std::optional<screenPoint> onScreen(double pageX, double pageY) {
    auto window = findWindow("^Corvidel");
    command("where");
    auto view = waitEventAfter(whereSeen_, "view");
    if (!window || !view) return std::nullopt;
    int vx = 0, vy = 0;
    if (std::sscanf(view->c_str(), "%d %d", &vx, &vy) != 2) return std::nullopt;
    return screenPoint{window->x + vx + int(pageX), window->y + vy + int(pageY)};
  }

  // The screen point at the middle of the page's element `selector`.
  std::optional<screenPoint> middleOf(const std::string& selector) {
    auto box = eval("const r = document.querySelector(" + json(selector).dump() +
                    ").getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2];");
    if (!box || !box->is_array()) return std::nullopt;
    return onScreen((*box)[0].get<double>(), (*box)[1].get<double>());
  }

  // A drag with the left button, as a hand makes it: pressed, moved in
  // steps with pauses (so both sides see the motion), released; a drag may
  // go on from where an earlier one stopped without releasing.
  void dragAlong(screenPoint from, screenPoint to, dragSteps steps = {}) {
    if (steps.press) {
      xdotool({"mousemove", std::to_string(from.x), std::to_string(from.y)});
      xdotool({"mousedown", "1"});
    }
    constexpr int moves = 12;
    for (int i = 1; i <= moves; ++i) {
      int x = from.x + (to.x - from.x) * i / moves, y = from.y + (to.y - from.y) * i / moves;
      xdotool({"mousemove", std::to_string(x), std::to_string(y)});
      std::this_thread::sleep_for(60ms);
    }
    // The last motion again, after the page has answered where it is.
    std::this_thread::sleep_for(300ms);
    xdotool({"mousemove", std::to_string(to.x + 1), std::to_string(to.y + 1)});
    std::this_thread::sleep_for(300ms);
    if (steps.release) xdotool({"mouseup", "1"});
  }

  // xdotool in the shell's display; its output.
  std::string xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto run = inSession(args);
    EXPECT_EQ(run.status, 0) << "xdotool " << args[1] << ": " << run.err;
    return run.out;
  }

  // The engine's answer to an API request, sent from the page with its
  // token, as the page's own requests are.
  std::optional<json> api(const json& body) {
    return eval("const reply = await fetch('/api', {method: 'POST', headers: {'Content-Type': 'application/json',"
                " 'X-Corvidel-Token': sessionStorage.getItem('corvidel-token')}, body: " +
                json(body.dump()).dump() + "}); return await reply.json();");
  }

  tempFolder root;

 private:
  childProcess shell_;
  pid_t group_ = 0;
  uniqueFd log_;
  std::size_t seen_ = 0;
  std::size_t evalSeen_ = 0;
  std::size_t whereSeen_ = 0;
  std::optional<int> exitStatus_;
  std::vector<std::string> sessionEnv_;
  std::list<childProcess> helpers_;  // a list: references to them stay
  std::map<std::string, std::size_t> helperSeen_;
};

}  // namespace corvidel::testing
