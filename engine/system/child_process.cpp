/*
 * Starts programs and follows each child by its process id until it is reaped. spawn resolves the
 * program, prepares pipes, descriptors and signals, and returns an object owning the id and the
 * engine's pipe ends. A positive pid_ means a child not yet reaped: wait and waitFor reap it and
 * reset the id, waitEnded and endedWithin only look, and release kills and reaps what is left.
 * runLauncher keeps no such object; it forks twice and learns of a failed exec through a pipe.
 */
#include "system/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace corvidel {

namespace {

// The program itself could not be run: missing, not executable, refused.
error notStarted(int number, const std::string& program) {
  return error::marked(error::kind::notStarted, error::system(number, "exec: \"" + program + "\""));
}

// The pointers borrow the strings' own storage, so `items` must outlive the result and stay
// unchanged. The closing null pointer is how exec finds the end of the list.
std::vector<char*> cVector(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Folders usually carry execute permission too, so the regular-file test is what keeps them out.
bool executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string findProgram(std::string_view name) {
  if (name.empty()) return {};
  // A name with a slash is taken as a path and not checked here; a bad one shows up when the start
  // fails.
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // With "/a:/b" (5 characters) the colon at 2 moves start to 3; the last element sets it to 6,
  // which ends the loop.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string_view::npos) colon = dirs.size();
    std::string_view dir = dirs.substr(start, colon - start);
    start = colon + 1;
    // An empty or relative element would mean the working folder: whatever
    // lies there (a download, a server's files) must never run as ssh.
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate;
    candidate.reserve(dir.size() + 1 + name.size());
    candidate.append(dir).append(1, '/').append(name);
    if (executable(candidate)) return candidate;
  }
  return {};
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> environmentWithout(std::vector<std::string> env, std::string_view name) {
  // The "=" must follow the name directly: removing "PATH" drops "PATH=/bin" but keeps
  // "PATHEXT=x". Repeated entries of the name all go.
  std::erase_if(env, [&](const std::string& entry) {
    return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 &&
           entry[name.size()] == '=';
  });
  return env;
}

std::vector<std::string> environmentWith(std::vector<std::string> env, std::string_view name,
                                         std::string_view value) {
  env = environmentWithout(std::move(env), name);
  env.push_back(std::string(name) + "=" + std::string(value));
  return env;
}

// The source's id becomes -1, so its destructor does not kill the child that moved here.
childProcess::childProcess(childProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

childProcess& childProcess::operator=(childProcess&& o) noexcept {
  if (this != &o) {
    // The child held so far is ended first; overwriting its id would leave nobody to reap it.
    release();
    pid_ = std::exchange(o.pid_, -1);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

childProcess::~childProcess() { release(); }

void childProcess::release() {
  in_.reset();
  out_.reset();
  err_.reset();
  if (pid_ > 0) {
    (void)killProcess(pid_, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this wait needs no timeout. A signal arriving here
    // merely restarts it.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

fallible<childProcess> childProcess::spawn(const std::vector<std::string>& argv,
                                             const spawnOptions& options) {
  if (argv.empty()) return error::text("no program to start");
  std::string program = findProgram(argv[0]);
  if (program.empty()) return notStarted(ENOENT, argv[0]);

  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  auto closePipes = [&] {
    for (int* p : {inPipe, outPipe, errPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(p[i]);
  };
  // Close-on-exec keeps the original pipe ends out of the child; one holding the write end of its
  // own input would never see that input end. The copies made by dup2 below lose the flag and
  // survive the exec.
  if ((options.pipeStdin && ::pipe2(inPipe, O_CLOEXEC) != 0) ||
      (options.pipeStdout && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
      (options.pipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
    // Saved because the closes may overwrite errno.
    int saved = errno;
    closePipes();
    return error::system(saved, "pipe");
  }
  // A larger buffer spares a bulk stream a context switch per 64 KiB; the
  // system may refuse the size, and the default pipe still works.
  if (options.pipeSize > 0) {
    for (int* p : {inPipe, outPipe})
      if (p[0] >= 0) (void)::fcntl(p[0], F_SETPIPE_SZ, static_cast<int>(options.pipeSize));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto devNull = [&](int target, int flags) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  if (options.pipeStdin) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else devNull(0, O_RDONLY);
  if (options.pipeStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else devNull(1, O_WRONLY);
  // Merging into standard output wins over a separate error pipe, and does nothing unless standard
  // output is piped.
  if (options.pipeStdout && options.stderrToStdout) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
  else if (options.pipeStderr) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  else devNull(2, O_WRONLY);
  int highest = 2;
  // The actions run in the child in the order they are added, so a target number replaces whatever
  // an earlier step put there. With targets 3 and 5, highest is 5 and closing starts at 6. That
  // closing must come after the copies, whose sources may be above it.
  for (auto [from, to] : options.keep) {
    posix_spawn_file_actions_adddup2(&actions, from, to);
    highest = std::max(highest, to);
  }
  // Every descriptor of the engine is close-on-exec already; closing the rest
  // also covers those a library opened without the flag.
  posix_spawn_file_actions_addclosefrom_np(&actions, highest + 1);
  // The folder change comes before the exec, so a relative program path containing a slash is
  // resolved from the new folder.
  if (!options.workingFolder.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so without this reset the child would inherit the
  // engine's choices.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (options.newSession) {
    flags |= POSIX_SPAWN_SETSID;  // also a process group of its own
  } else if (options.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> env = options.environment ? *options.environment : currentEnvironment();
  auto cArgs = cVector(argv);
  auto cEnv = cVector(env);
  pid_t pid = -1;
  // posix_spawn returns its error number instead of setting errno. The child still sees argv[0] as
  // the caller gave it, not the path found.
  int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, cArgs.data(), cEnv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closePipes();
    return notStarted(rc, argv[0]);
  }

  // From here the object owns the child. The engine closes the child's pipe ends, because a write
  // end left open here would keep a reader of the output from ever seeing its end.
  childProcess child;
  child.pid_ = pid;
  if (options.pipeStdin) {
    ::close(inPipe[0]);
    child.in_.reset(inPipe[1]);
  }
  if (options.pipeStdout) {
    ::close(outPipe[1]);
    child.out_.reset(outPipe[0]);
  }
  if (options.pipeStderr) {
    ::close(errPipe[1]);
    child.err_.reset(errPipe[0]);
  }
  return child;
}

fallible<int> childProcess::wait() {
  if (pid_ <= 0) return error::system(ECHILD, "wait");
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    return error::system(errno, "wait");
  }
  // Once reaped, the id may be given to another process, so it is forgotten before anything can
  // signal it.
  pid_ = -1;
  return status;
}

// The state is checked before the deadline, so a zero timeout still polls once. Nothing is also
// returned when there is no child or the wait itself fails.
std::optional<int> childProcess::waitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<error> childProcess::waitEnded() const {
  if (pid_ <= 0) return error::system(ECHILD);
  siginfo_t info{};
  for (;;) {
    // WNOWAIT reports the end without consuming it, so a later wait() can still collect the
    // status.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) return std::nullopt;
    if (errno != EINTR) return error::system(errno);
  }
}

bool childProcess::endedWithin(std::chrono::milliseconds timeout) const {
  if (pid_ <= 0) return true;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // The child's own descriptor wakes the wait the moment it ends; where the
  // kernel has none to give, the wait looks again every few milliseconds.
  // (Through syscall: Debian 12's C library declares pidfd_open without C
  // linkage for C++.)
  uniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  for (;;) {
    // Zeroed each round because a child still running also makes waitid return 0, with si_pid left
    // at 0.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid_) return true;
    } else if (errno != EINTR) {
      return true;  // not a child of ours any more: nothing is left to wait for
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (ended) {
      // The poll result is ignored: waitid at the top of the loop decides. One poll lasts at most
      // a second, so 2500 ms left takes several rounds.
      pollfd p{ended.get(), POLLIN, 0};
      (void)::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
}

void childProcess::kill(int signal) const {
  // The guard matters, as kill(2) with -1 addresses every process the caller may signal.
  if (pid_ > 0) (void)killProcess(pid_, signal);
}

std::optional<error> killProcess(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0) return error::system(errno);
  return std::nullopt;
}

std::optional<error> runLauncher(const std::vector<std::string>& argv) {
  if (argv.empty()) return error::text("no program to start");
  std::string program = findProgram(argv[0]);
  if (program.empty()) return notStarted(ENOENT, argv[0]);

  // Everything the two forks need is prepared here: after fork only
  // async-signal-safe calls are made.
  auto cArgs = cVector(argv);
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return error::system(errno, "pipe");
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    int saved = errno;
    ::close(status[0]);
    ::close(status[1]);
    return error::system(saved, "open /dev/null");
  }

  // The middle process exits at once and is reaped below, which leaves the grandchild to be
  // adopted and reaped by the system.
  pid_t middle = ::fork();
  if (middle < 0) {
    int saved = errno;
    ::close(status[0]);
    ::close(status[1]);
    ::close(devNull);
    return error::system(saved, "fork");
  }
  if (middle == 0) {
    ::setsid();
    // Forking again after setsid means the launched program is not the session leader, so it
    // cannot acquire a controlling terminal by opening one.
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      [[maybe_unused]] auto w = ::write(status[1], &e, sizeof e);
      ::_exit(1);
    }
    if (grandchild == 0) {
      // A launcher that finds no method (xdg-open without a desktop) says so
      // on its own output several times: the caller reports a start that
      // could not happen in its own words.
      ::dup2(devNull, 0);
      ::dup2(devNull, 1);
      ::dup2(devNull, 2);
      // The exec would carry over the signal mask and an ignored SIGPIPE, so both are reset first.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), cArgs.data(), environ);
      // Reached only when the exec failed; the number goes to the waiting engine through the pipe.
      int e = errno;
      [[maybe_unused]] auto w = ::write(status[1], &e, sizeof e);
      ::_exit(127);
    }
    ::_exit(0);
  }
  ::close(status[1]);
  ::close(devNull);
  int wstatus = 0;
  while (::waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an errno arrives when it failed.
  int childErr = 0;
  ssize_t n;
  do {
    // Blocks until each copy of the write end is closed, which is why the engine closed its own
    // above.
    n = ::read(status[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(status[0]);
  if (n == static_cast<ssize_t>(sizeof childErr))
    return notStarted(childErr, argv[0]);
  return std::nullopt;
}

}  // namespace corvidel
