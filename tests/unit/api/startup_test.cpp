// The engine as a process: its one line of output, its flags and its folder.
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
