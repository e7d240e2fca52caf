// The engine's entry point: the password helper or the engine itself.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "api/features.hpp"
#include "api/routes.hpp"
#include "core/paths.hpp"
#include "ftp/ftps_trust.hpp"
#include "http/http_server.hpp"
#include "http/launch.hpp"
#include "servers/sites.hpp"
#include "store/settings.hpp"
#include "sync/sync_profiles.hpp"
#include "ssh/askpass.hpp"
#include "system/child_process.hpp"
#include "system/file_io.hpp"
#include "system/file_lock.hpp"
#include "system/runtime_folder.hpp"
#include "system/store_file.hpp"
#include "transfer/history.hpp"
#include "transfer/saved_queue.hpp"

using namespace corvidel;

namespace {

constexpr std::chrono::seconds launchCodeLifetime{60};
// The exit status of an engine whose data folder another engine holds: a
// caller (the desktop program) can tell it from a failure to start (1) and
// a bad command line (2).
constexpr int folderInUseStatus = 3;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(1);
}

// The holder's number is 0 when it could not be read.
[[noreturn]] void folderInUse(const std::string& folder, pid_t holder) {
  if (holder > 0)
    std::fprintf(stderr,
                 "Corvidel is already running with the data folder %s (process %d). Use that Corvidel, or quit "
                 "it before starting another.\n",
                 folder.c_str(), static_cast<int>(holder));
  else
    std::fprintf(stderr,
                 "Corvidel is already running with the data folder %s. Use that Corvidel, or quit it before "
                 "starting another.\n",
                 folder.c_str());
  std::exit(folderInUseStatus);
}

const char* usage =
    "Usage of corvidel-engine:\n"
    "  -data string\n"
    "    \tOverride the local trust folder\n"
    "  -no-open\n"
    "    \tPrint the private local URL without opening a browser\n"
    "Exit status: 1 when it cannot start, 2 for a bad flag, 3 when another engine uses the data folder.\n";

struct flags {
  bool noOpen = false;
  std::string data;
};

// The standard flag syntax: one or two dashes, the value after a blank or
// "=". Parsing stops at the first argument that is not a flag, or at "--".
flags parseFlags(int argc, char** argv) {
  flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n%s", arg.c_str(), usage);
      std::exit(2);
    }
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      std::fputs(usage, stderr);
      std::exit(0);
    }
    if (name == "no-open") {
      if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" ||
          *value == "TRUE" || *value == "True") {
        f.noOpen = true;
      } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" ||
                 *value == "FALSE" || *value == "False") {
        f.noOpen = false;
      } else {
        std::fprintf(stderr, "invalid boolean value \"%s\" for -no-open: parse error\n%s",
                     value->c_str(), usage);
        std::exit(2);
      }
    } else if (name == "data") {
      if (!value) {
        if (i + 1 >= argc) {
          std::fprintf(stderr, "flag needs an argument: -data\n%s", usage);
          std::exit(2);
        }
        value = argv[++i];
      }
      f.data = *value;
    } else {
      std::fprintf(stderr, "flag provided but not defined: -%s\n%s", name.c_str(), usage);
      std::exit(2);
    }
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // A page or a child that goes away must give EPIPE, never end the engine.
  ::signal(SIGPIPE, SIG_IGN);

  if (const char* helper = std::getenv("CORVIDEL_ASKPASS"); helper && *helper) {
    std::vector<std::string> args(argv, argv + argc);
    return askpassMain(args);
  }

  flags f = parseFlags(argc, argv);

  std::string folder = f.data;
  if (folder.empty()) {
    auto config = userConfigFolder();
    if (!config) fail(config.failure().message());
    folder = *config + "/Corvidel";
  }
  auto absolute = absolutePath(folder);
  if (!absolute) fail(absolute.failure().message());
  folder = *absolute;

  if (auto e = makeFolders(folder, 0700))
    fail("Corvidel could not create its settings folder " + folder + ": " + e->message());
  // The folder holds trust pins: one that someone else owns or may change
  // could have its pins replaced, so the engine refuses to use it.
  if (auto e = checkPrivateFolder(folder)) fail(e->message());
  // One engine per data folder: two would each write their own saved
  // servers and queue over the other's. Held until the process ends, by
  // the kernel, however it ends; nothing is swept, read or served before.
  auto held = holdDataFolder(folder);
  // A read-only data folder without its lock file cannot be written by any
  // engine: there is nothing to keep apart, and the engine serves it as it is.
  if (!held && held.failure().is(EROFS)) held = folderHold{};
  if (!held) fail("Corvidel could not lock its data folder " + folder + ": " + held.failure().message());
  if (held->holder) folderInUse(folder, *held->holder);
  const uniqueFd folderLock = std::move(held->lock);
  // A write cut short by a crash leaves its temporary file behind; one old
  // enough cannot belong to a write still running.
  (void)sweepStoreTemporaries(folder,
                              {settingsTemporary, sitesTemporary, queueTemporary, syncProfilesTemporary,
                               historyTemporary, ftpsPinTemporary},
                              std::time(nullptr));

  auto token = randomToken();
  if (!token) fail(token.failure().message());

  auto server = httpServer::listenLoopback();
  if (!server) fail("Corvidel could not start its local server: " + server.failure().message());

  static app engine(folder);  // lives for the whole process
  engine.token = *token;
  engine.origin = "http://" + (*server)->address();
  if (auto twice = startFeatures(engine)) fail("Corvidel has two handlers for one action: " + *twice);

  std::string line = engine.origin + "/#" + engine.token + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  std::optional<context> launchPageLife;
  context::hook launchPageRemoval;
  if (!f.noOpen) {
    engine.launch = std::make_unique<launchCode>();
    auto code = engine.launch->issue(launchCodeLifetime);
    if (!code) fail(code.failure().message());
    // A browser that cannot be started is not an error: the address is
    // printed. The launch page goes once its code has expired.
    auto folder = runtimeFolder();
    auto page = folder ? writeLaunchPage(*folder, engine.origin + "/launch?code=" + *code)
                       : fallible<std::string>(folder.failure());
    // Without a desktop session (or without xdg-open) no browser can show
    // the page; the user is told once, in words, what to do with the
    // printed address.
    auto hasDesktop = [] {
      for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* v = std::getenv(name); v && *v) return true;
      return false;
    };
    bool started = page && !runLauncher({"xdg-open", *page});
    if (!started || !hasDesktop())
      std::fputs("No browser can be opened from here: open the address printed above in a browser on this "
                 "computer.\n",
                 stderr);
    if (page) {
      launchPageLife = context().withTimeout(launchCodeLifetime);
      launchPageRemoval = launchPageLife->onDone([path = *page] { (void)unlinkPath(path); });
    }
  }

  auto e = (*server)->serve(routes(engine, (*server)->address()));
  if (e) fail(e->message());
  return 0;
}
