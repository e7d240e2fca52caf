// One SFTP session kept open for a series of transfers of one account, so
// that each transfer does not start an ssh client and a server subsystem of
// its own (a watched folder's uploads of one cycle share one).
//
// The first transfer that runs on it opens the session; a thread of its own
// holds the session open while the transfers use it, one at a time, on
// their own threads. A session that was already open is first checked with
// one round trip, so one the server ended meanwhile is replaced before the
// transfer starts. A transfer that fails closes the session (whatever it
// left in flight goes with it); the next one opens a new session, as a
// transfer of its own would. `close`, or the end of the holder, ends it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_client.hpp"

namespace corvidel {

class keptSession {
 public:
  // Sessions end with `parent` and after `timeout` at the latest.
  keptSession(sshClient& ssh, context parent, std::chrono::milliseconds timeout);
  ~keptSession();
  keptSession(const keptSession&) = delete;
  keptSession& operator=(const keptSession&) = delete;

  // Runs `work` on this thread on the session for the profile, with what
  // `openSession` promises: the problem of opening, the work's own, or none.
  // While the work runs, the session's waits also end with `op`, and the
  // session carries `op`'s values (the speed limit, the verifier). Callers
  // use one account per kept session.
  [[nodiscard]] std::optional<problem> run(const context& op, const profile& p, const sessionWork& work);

  // Ends the open session, if any; a later `run` opens a new one.
  void close();

 private:
  struct holder;
  std::optional<problem> open(const context& op, const profile& p);
  bool alive(const context& op);
  void end(bool kill);

  sshClient& ssh_;
  context parent_;
  std::chrono::milliseconds timeout_;
  std::mutex use_;  // one transfer at a time
  std::unique_ptr<holder> held_;
};

}  // namespace corvidel
