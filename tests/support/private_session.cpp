/*
 * Runs a command under dbus-run-session, relays its two output pipes while it runs, then clears
 * away what it left behind. The main loop alternates between copying output and checking for the
 * exit, so neither a silent nor a talkative program hides the other event. Leftover processes are
 * found through /proc by an exact environment entry, which is why the caller has to put the marker
 * into the environment it passes.
 */
#include "private_session.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

#include "system/child_process.hpp"

namespace corvidel::testing {

namespace {

void copyAvailable(int from, int to) {
  char buf[8192];
  for (;;) {
    pollfd p{from, POLLIN, 0};
    // The zero timeout makes this return once the pipe is empty; a plain read would block while
    // some process still holds the write end.
    if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) return;
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n <= 0) return;
    [[maybe_unused]] auto w = ::write(to, buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

void killProcessesWithEnvironment(const std::string& entry) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  const pid_t self = ::getpid();
  while (dirent* d = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    // Entries of /proc that are not plain numbers are no processes. Our own process is left out,
    // as it may carry the entry too.
    if (!end || *end || pid <= 0 || pid == self) continue;
    std::string path = std::string("/proc/") + d->d_name + "/environ";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string env;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) env.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    std::size_t at = 0;
    while (at < env.size()) {
      // The entries are separated by zero bytes and compared whole: "A=1" matches neither "A=12"
      // nor "BA=1".
      std::size_t zero = env.find('\0', at);
      if (zero == std::string::npos) zero = env.size();
      if (env.compare(at, zero - at, entry) == 0) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        break;
      }
      at = zero + 1;
    }
  }
  ::closedir(proc);
}

int runInPrivateBus(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& marker, std::chrono::milliseconds limit) {
  std::vector<std::string> args = {"dbus-run-session", "--"};
  args.insert(args.end(), argv.begin(), argv.end());
  spawnOptions o;
  o.environment = env;
  o.pipeStdout = true;
  o.pipeStderr = true;
  auto child = childProcess::spawn(args, o);
  if (!child) {
    std::cerr << child.failure().message() << "\n";
    return 1;
  }
  const int out = child->out().get(), err = child->err().get();
  auto until = std::chrono::steady_clock::now() + limit;
  std::optional<int> status;
  while (!status && std::chrono::steady_clock::now() < until) {
    // Wakes on output or after 100 ms, so the exit and the limit are still checked when the
    // program prints nothing.
    pollfd p[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    ::poll(p, 2, 100);
    copyAvailable(out, 1);
    copyAvailable(err, 2);
    status = child->waitFor(std::chrono::milliseconds(0));
  }
  // Picks up what was written between the last copy and the exit.
  copyAvailable(out, 1);
  copyAvailable(err, 2);
  if (!status) {
    child->kill(SIGKILL);
    std::cerr << "the private session did not end in time\n";
  }
  // Comes before both returns, so a run that timed out is cleaned up as well.
  killProcessesWithEnvironment(marker);
  if (!status) return 1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 1;
}

}  // namespace corvidel::testing
