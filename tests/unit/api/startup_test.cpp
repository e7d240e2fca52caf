// The engine as a process: its one line of output, its flags and its folder.
#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "crash_testing.hpp"
#include "missing_peer.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

std::vector<std::string> envWithHome(const std::string& home) {
  auto env = environmentWithout(currentEnvironment(), "XDG_CONFIG_HOME");
  env = environmentWithout(std::move(env), "CORVIDEL_ASKPASS");
  return environmentWith(std::move(env), "HOME", home);
}

// Safety limit for an engine that never prints its line or never ends.
constexpr auto runLimit = std::chrono::seconds(20);

// The engine serves until stopped: runs it until its address line, then
// stops it and reads it to its end, so `out` is all it printed in the run.
runResult runToAddress(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        const std::string& workingFolder) {
  runResult r;
  spawnOptions o;
  o.pipeStdout = true;
  o.pipeStderr = true;
  o.environment = env;
  o.workingFolder = workingFolder;
  auto c = childProcess::spawn(argv, o);
  if (!c) {
    r.err = c.failure().message();
    return r;
  }
  auto until = std::chrono::steady_clock::now() + runLimit;
  bool outOpen = true, errOpen = true, stopped = false;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
    if (!stopped && r.out.find('\n') != std::string::npos) {
      c->kill(SIGTERM);
      stopped = true;
    }
    pollfd p[2] = {{outOpen ? c->out().get() : -1, POLLIN, 0}, {errOpen ? c->err().get() : -1, POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) (i == 0 ? outOpen : errOpen) = false;
      else (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
    }
  }
  if (outOpen || errOpen) {
    c->kill(SIGKILL);
    r.err += "\n(the engine did not end within the limit)";
  }
  auto status = c->waitFor(std::chrono::seconds(5));
  if (status) r.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(Startup, PrintsOnlyTheAddressLine) {
  tempFolder tmp;
  engineProcess engine(tmp / "data");
  ASSERT_TRUE(engine.started()) << engine.firstLine();
  EXPECT_EQ(engine.token().size(), 48u);
  EXPECT_EQ(engine.token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(engine.firstLine(), engine.origin() + "/#" + engine.token());
  EXPECT_EQ(modeOf(tmp / "data"), 0700u);
  EXPECT_EQ(engine.api(json{{"action", "heartbeat"}}), json::object());
  EXPECT_EQ(engine.api(json{{"action", "about"}}), (json{{"version", "0.18.0"}, {"platform", "linux"}}));
}

TEST(Startup, DataFolderRelativeAbsoluteAndDefault) {
  tempFolder tmp;
  const std::vector<std::string> absolute = {CORVIDEL_ENGINE, "-no-open", "--data=" + (tmp / "abs/deeper")};
  const std::vector<std::string> relative = {CORVIDEL_ENGINE, "-no-open", "-data", "rel"};
  const std::vector<std::string> byDefault = {CORVIDEL_ENGINE, "--no-open"};
  for (const auto* argv : {&absolute, &relative, &byDefault}) {
    auto r = runToAddress(*argv, envWithHome(tmp / "home"), tmp.path());
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("http://127.0.0.1:", 0), 0u) << r.out;
  }
  EXPECT_EQ(modeOf(tmp / "abs/deeper"), 0700u);
  EXPECT_EQ(modeOf(tmp / "rel"), 0700u);
  EXPECT_EQ(modeOf(tmp / "home/.config/Corvidel"), 0700u);
}

TEST(Startup, ExistingFolderKeepsItsMode) {
  tempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "data").c_str(), 0750), 0);
  ::chmod((tmp / "data").c_str(), 0750);
  engineProcess engine(tmp / "data");
  ASSERT_TRUE(engine.started());
  EXPECT_EQ(modeOf(tmp / "data"), 0750u);
}

TEST(Startup, RefusesAFolderOthersCanChange) {
  tempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "open").c_str(), 0700), 0);
  ::chmod((tmp / "open").c_str(), 0777);
  auto r = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", tmp / "open"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("other users can change it"), std::string::npos) << r.err;
}

TEST(Startup, RefusesAFolderOfAnotherUser) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root to give a folder to another user");
  tempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "theirs").c_str(), 0700), 0);
  ASSERT_EQ(::chown((tmp / "theirs").c_str(), 65534, 65534), 0);
  auto theirs = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", tmp / "theirs"});
  EXPECT_EQ(theirs.status, 1);
  EXPECT_NE(theirs.err.find("belongs to another user"), std::string::npos) << theirs.err;
}

// Someone who may rename entries of a folder above the data folder can move
// it away and put a folder of their own (planted servers and host keys) in
// its place; a folder that only they may change is as private as the root.
TEST(Startup, RefusesAFolderInsideOneOthersCanChange) {
  if (::geteuid() != 0) CORVIDEL_PEER_MISSING("needs root to give a folder to another user");
  tempFolder tmp;
  struct row {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> folders;  // made in this order, below tmp
    std::string data;                                     // the -data argument, below tmp
    bool refused;
    const char* because;  // the folder named in the message
  };
  const row rows[] = {
      {"open parent", {{"a", 0777}, {"a/data", 0700}}, "a/data", true, "mode 0777 of /a"},
      {"group may write", {{"b", 0770}, {"b/data", 0700}}, "b/data", true, "mode 0770 of /b"},
      {"open grandparent", {{"c", 0777}, {"c/mid", 0755}, {"c/mid/data", 0700}}, "c/mid/data", true,
       "mode 0777 of /c"},
      {"sticky parent, as /tmp", {{"d", 01777}, {"d/data", 0700}}, "d/data", false, ""},
      {"parent of another user", {{"e", 0755}, {"e/data", 0700}}, "e/data", true, "/e belongs to another user"},
      {"created below an open parent", {{"f", 0777}}, "f/new/data", true, "mode 0777 of /f"},
      {"private parents", {{"g", 0755}, {"g/data", 0700}}, "g/data", false, ""},
  };
  for (const row& r : rows) {
    for (const auto& [folder, mode] : r.folders) {
      ASSERT_EQ(::mkdir((tmp / folder).c_str(), 0700), 0) << r.name;
      ASSERT_EQ(::chmod((tmp / folder).c_str(), mode), 0) << r.name;
    }
    if (std::string(r.name) == "parent of another user") {
      ASSERT_EQ(::chown((tmp / "e").c_str(), 65534, 65534), 0);
    }
    auto result = runToAddress({CORVIDEL_ENGINE, "-no-open", "-data", tmp / r.data}, currentEnvironment(), tmp.path());
    if (!r.refused) {
      EXPECT_EQ(result.out.rfind("http://127.0.0.1:", 0), 0u) << r.name << ": " << result.err;
      continue;
    }
    EXPECT_EQ(result.status, 1) << r.name;
    EXPECT_EQ(result.out, "") << r.name;
    std::string because = r.because;
    because.replace(because.find('/'), 1, tmp.path() + "/");
    EXPECT_NE(result.err.find("Corvidel will not use its settings folder " + (tmp / r.data) +
                              ": other users can change it (" + because + ")"),
              std::string::npos)
        << r.name << ": " << result.err;
  }

  // A link to a private folder that sits in an open folder can be pointed
  // elsewhere; a private link to a folder inside an open one leads there.
  ASSERT_EQ(::mkdir((tmp / "h").c_str(), 0777), 0);
  ASSERT_EQ(::chmod((tmp / "h").c_str(), 0777), 0);
  ASSERT_EQ(::symlink((tmp / "g/data").c_str(), (tmp / "h/link").c_str()), 0);
  ASSERT_EQ(::symlink((tmp / "a/data").c_str(), (tmp / "g/link").c_str()), 0);
  for (const char* via : {"h/link", "g/link"}) {
    auto result = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", tmp / via});
    EXPECT_EQ(result.status, 1) << via;
    EXPECT_NE(result.err.find("other users can change it (mode 0777 of "), std::string::npos) << via << ": " << result.err;
  }
}

// A crash between creating a store's temporary file and renaming it leaves
// the temporary behind; the next start removes it once it is old enough,
// and nothing else that merely looks like one.
TEST(Startup, RemovesOldTemporariesOfTheStores) {
  tempFolder tmp;
  const std::string data = tmp / "data";
  ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
  writeFile(tmp / "outside", "kept");
  const std::string hex = "0123456789abcdef";
  const std::vector<std::string> removed = {
      ".settings-" + hex + ".json", ".sites-" + hex + ".json", ".queue-" + hex + ".json",
      ".sync-profiles-" + hex + ".json", ".history-" + hex + ".jsonl", ".ftps-pin-" + hex};
  const std::vector<std::string> kept = {
      ".sites-0123456789abcde.json",   // one digit short
      ".sites-0123456789ABCDEF.json",  // not the engine's digits
      ".sites-" + hex + ".json.bak", "sites-" + hex + ".json", ".corvidel-" + hex + ".part"};
  auto age = [&](const std::string& path, bool old) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - (old ? 600 : 10);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  };
  for (const auto& name : removed) {
    writeFile(data + "/" + name, "half a write", 0600);
    age(data + "/" + name, true);
  }
  for (const auto& name : kept) {
    writeFile(data + "/" + name, "someone's file", 0600);
    age(data + "/" + name, true);
  }
  // A fresh one may belong to another engine writing right now; a link or a
  // folder of the form is not the engine's and is never followed.
  const std::string fresh = ".settings-fedcba9876543210.json";
  writeFile(data + "/" + fresh, "being written", 0600);
  age(data + "/" + fresh, false);
  const std::string link = ".queue-fedcba9876543210.json";
  ASSERT_EQ(::symlink((tmp / "outside").c_str(), (data + "/" + link).c_str()), 0);
  age(data + "/" + link, true);
  const std::string folder = ".history-fedcba9876543210.jsonl";
  ASSERT_EQ(::mkdir((data + "/" + folder).c_str(), 0700), 0);
  age(data + "/" + folder, true);

  engineProcess engine(data);
  ASSERT_TRUE(engine.started()) << engine.firstLine();
  for (const auto& name : removed) EXPECT_NE(::access((data + "/" + name).c_str(), F_OK), 0) << name;
  for (const auto& name : kept) EXPECT_EQ(readFile(data + "/" + name), "someone's file") << name;
  EXPECT_EQ(readFile(data + "/" + fresh), "being written");
  struct stat st {};
  EXPECT_EQ(::lstat((data + "/" + link).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(tmp / "outside"), "kept");
  EXPECT_EQ(::lstat((data + "/" + folder).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(Startup, FlagsAndExitStatus) {
  struct row {
    std::vector<std::string> args;
    int status;
    const char* stderrHas;
  };
  const row rows[] = {
      {{"-h"}, 0, "Usage of corvidel-engine"},
      {{"--help"}, 0, "-no-open"},
      {{"-colour"}, 2, "flag provided but not defined: -colour"},
      {{"-data"}, 2, "flag needs an argument: -data"},
      {{"-no-open=maybe"}, 2, "invalid boolean value"},
  };
  for (const auto& r : rows) {
    std::vector<std::string> argv = {CORVIDEL_ENGINE};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    auto result = runProgram(argv);
    EXPECT_EQ(result.status, r.status) << r.args[0];
    EXPECT_EQ(result.out, "") << r.args[0];
    EXPECT_NE(result.err.find(r.stderrHas), std::string::npos) << result.err;
  }
}

TEST(Startup, CannotCreateTheFolder) {
  tempFolder tmp;
  writeFile(tmp / "file", "x");
  auto r = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", tmp / "file/sub"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Corvidel could not create its settings folder " + (tmp / "file/sub") + ": "),
            std::string::npos)
      << r.err;
}

// Two engines on one folder would each write their own saved servers and
// queue over the other's: the second one says who holds the folder and
// ends with a status of its own, and the first goes on serving. The lock
// dies with its holder, so after a SIGKILL the stale lock file (still
// naming the dead process) lets the next engine start.
TEST(Startup, OneEnginePerDataFolder) {
  tempFolder tmp;
  const std::string data = tmp / "data";
  auto first = std::make_unique<engineProcess>(data);
  ASSERT_TRUE(first->started()) << first->firstLine();

  auto second = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", data}, {}, {}, std::chrono::seconds(60));
  EXPECT_EQ(second.status, 3) << second.err;
  EXPECT_EQ(second.out, "");
  EXPECT_NE(second.err.find("Corvidel is already running with the data folder " + data + " (process " +
                            std::to_string(first->pid()) + ")"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(first->api(json{{"action", "heartbeat"}}), json::object()) << "the first engine stopped serving";

  ASSERT_TRUE(killEngine(*first)) << "the first engine did not end after SIGKILL";
  engineProcess next(data);
  ASSERT_TRUE(next.started()) << "no start after the holder was killed: " << next.firstLine();
  EXPECT_EQ(next.api(json{{"action", "heartbeat"}}), json::object());
  EXPECT_EQ(readFile(data + "/engine.lock"), std::to_string(next.pid()) + "\n");
}

// A program the engine started (here the browser it opens) outlives it: it
// must not hold the folder's lock, or no engine could start on the folder
// until that program ended.
TEST(Startup, AProgramTheEngineStartedDoesNotHoldItsFolder) {
  tempFolder tmp, bin, runtime;
  ::chmod(runtime.path().c_str(), 0700);
  writeFile(bin / "xdg-open", "#!/bin/sh\necho $$ > \"$RECORD/.pid\"\nmv \"$RECORD/.pid\" \"$RECORD/pid\"\nexec sleep 120\n",
            0755);
  auto env = environmentWith(currentEnvironment(), "PATH", bin.path() + ":/usr/bin:/bin");
  env = environmentWith(env, "RECORD", tmp.path());
  env = environmentWith(env, "XDG_RUNTIME_DIR", runtime.path());
  env = environmentWith(env, "DISPLAY", ":99");
  const std::string data = tmp / "data";
  auto first = std::make_unique<engineProcess>(data, std::vector<std::string>{}, env, /*opensBrowser=*/true);
  ASSERT_TRUE(first->started());
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::access((tmp / "pid").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::access((tmp / "pid").c_str(), F_OK), 0) << "the browser was not started";
  const pid_t browser = std::stoi(readFile(tmp / "pid"));

  ASSERT_TRUE(killEngine(*first));
  EXPECT_EQ(::kill(browser, 0), 0) << "the browser ended with the engine, so this shows nothing";
  engineProcess next(data);
  EXPECT_TRUE(next.started()) << "the engine's child held the folder: " << next.firstLine();
  ::kill(browser, SIGKILL);
}

// Whatever stands under the lock file's name that is not a regular file is a
// start-up failure that names it; a link is never followed, so whatever it
// points at stays as it was and nothing is made through it.
TEST(Startup, LockFileThatIsNotAFileStopsTheStart) {
  tempFolder tmp;
  writeFile(tmp / "outside", "kept");
  struct row {
    const char* name;
    std::function<int(const std::string& lock)> plant;
  };
  const row rows[] = {
      {"link to a file", [&](const std::string& lock) { return ::symlink((tmp / "outside").c_str(), lock.c_str()); }},
      {"dangling link", [&](const std::string& lock) { return ::symlink((tmp / "nowhere").c_str(), lock.c_str()); }},
      {"FIFO", [](const std::string& lock) { return ::mkfifo(lock.c_str(), 0600); }},
      {"folder", [](const std::string& lock) { return ::mkdir(lock.c_str(), 0700); }},
  };
  int n = 0;
  for (const row& r : rows) {
    const std::string data = tmp / ("data" + std::to_string(++n));
    ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
    ASSERT_EQ(r.plant(data + "/engine.lock"), 0) << r.name;
    auto result = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", data}, {}, {}, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 1) << r.name << ": " << result.err;
    EXPECT_EQ(result.out, "") << r.name;
    EXPECT_NE(result.err.find("Corvidel could not lock its data folder " + data + ": " + data + "/engine.lock is "),
              std::string::npos)
        << r.name << ": " << result.err;
  }
  EXPECT_EQ(readFile(tmp / "outside"), "kept");
  EXPECT_NE(::access((tmp / "nowhere").c_str(), F_OK), 0) << "a file was made through the dangling link";
}

TEST(Startup, PasswordHelperModeOpensNoListener) {
  tempFolder tmp;
  auto env = environmentWith(currentEnvironment(), "CORVIDEL_ASKPASS", "1");
  auto r = runProgram({CORVIDEL_ENGINE, "-no-open", "-data", tmp / "data"}, env);
  EXPECT_EQ(r.out.find("http://"), std::string::npos);
  EXPECT_NE(r.status, 0);
  // No flag was parsed and no folder created.
  EXPECT_EQ(::access((tmp / "data").c_str(), F_OK), -1);
}

}  // namespace
}  // namespace corvidel::testing
