/*
 * Forks one child per piece and uses a pipe as the starting gate. The children block reading it,
 * and the parent closing its write end releases them together. The parent then polls each child in
 * turn against one shared deadline.
 */
#include "processes_at_once.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace corvidel::testing {

std::vector<int> runAtOnce(const std::vector<std::function<bool()>>& pieces, std::chrono::milliseconds limit) {
  int gate[2];
  std::vector<int> statuses(pieces.size(), -1);
  if (::pipe2(gate, O_CLOEXEC) != 0) return statuses;
  std::vector<pid_t> children;
  for (const auto& piece : pieces) {
    pid_t pid = ::fork();
    // The child drops its own copy of the write end first; an open copy in any child would keep
    // the gate shut for good.
    if (pid == 0) {
      ::close(gate[1]);
      char byte;
      // The gate opens when the parent closes its end: the read ends.
      while (::read(gate[0], &byte, 1) < 0) {
      }
      ::_exit(piece() ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  const auto until = std::chrono::steady_clock::now() + limit;
  for (std::size_t i = 0; i < children.size(); ++i) {
    // A failed fork left -1 here, and kill with -1 would signal every process we may reach.
    if (children[i] <= 0) continue;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(children[i], &status, WNOHANG);
      if (done == children[i]) {
        statuses[i] = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      // Past the deadline each remaining child still gets one check, so a piece that finished in
      // time keeps its status.
      if (done < 0) break;
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(children[i], SIGKILL);
        ::waitpid(children[i], nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return statuses;
}

}  // namespace corvidel::testing
