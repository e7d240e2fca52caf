/*
 * Runs command-line children to their end and turns what they print on standard error into a
 * problem the user can act on. runTool spawns the child, starts a pipeCollector for each captured
 * pipe, lets a childWatch wait for the child and reap it, and only then takes the collected text.
 * Collector and watch each keep a mutex-guarded state in a shared pointer, held jointly with the
 * reader thread or the context's hook. The remaining functions build ssh options and sort error
 * output by searching it for known phrases.
 */
#include "ssh/ssh_tools.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "core/ascii.hpp"
#include "system/file_io.hpp"
#include "system/wake_event.hpp"

namespace corvidel {

// --- pipeCollector -----------------------------------------------------------

struct pipeCollector::state {
  uniqueFd pipe;
  wakeEvent stop;  // signalled once the collector must give up
  std::size_t limit;
  std::string kept;
  std::mutex mu;
  // Set on every break out of the read loop, the stop event and a failed read included, so true
  // means `kept` is final.
  bool ended = false;  // the writer closed the pipe
  std::condition_variable cv;
};

pipeCollector::pipeCollector(uniqueFd pipe, std::size_t limit) : s_(std::make_shared<state>()) {
  s_->pipe = std::move(pipe);
  // Without a stop event the reader ends only with the pipe.
  if (auto stop = wakeEvent::open()) s_->stop = std::move(*stop);
  s_->limit = limit;
  try {
    reader_ = std::jthread([s = s_] {
      char buf[4096];
      std::string got;
      for (;;) {
        pollfd p[2] = {{s->pipe.get(), POLLIN, 0}, {s->stop.fd(), POLLIN, 0}};
        auto n = waitOn(p, 2, -1);
        if (!n && n.failure().number() == EINTR) continue;
        // Stop is looked at before the pipe, so a writer that never pauses cannot keep the loop
        // going once finish() has signalled.
        if (!n || (p[1].revents & POLLIN)) break;
        auto k = readSome(s->pipe.get(), buf, sizeof buf);
        if (!k || *k == 0) break;
        // Everything is read, only the first `limit` bytes are kept.
        std::size_t room = s->limit > got.size() ? s->limit - got.size() : 0;
        // With a limit of 8192 and 8000 bytes held, a read of 4096 adds 192; later reads add 0 but
        // still drain the pipe.
        got.append(buf, std::min(room, *k));
      }
      std::lock_guard lock(s->mu);
      s->kept = std::move(got);
      s->ended = true;
      s->cv.notify_all();
    });
  } catch (const std::system_error&) {
    // Nothing reads: the pipe closes, so the child's writes fail instead of
    // filling it, and nothing is kept.
    s_->pipe.reset();
  }
}

pipeCollector::~pipeCollector() { finish(std::chrono::milliseconds(0)); }

void pipeCollector::finish(std::chrono::milliseconds grace) {
  // Not joinable means an earlier finish() or a thread that never started. kept_ stays as it is,
  // so the destructor may follow an explicit finish().
  if (!reader_.joinable()) return;
  {
    std::unique_lock lock(s_->mu);
    // The predicate is tested before sleeping, so a reader that ended earlier is noticed at once,
    // even with a grace of 0.
    if (!s_->cv.wait_for(lock, grace, [&] { return s_->ended; })) {
      // A grandchild may hold the pipe open for ever; stop reading.
      (void)s_->stop.signal();
    }
  }
  // Joined with the lock given up, since the reader needs it to publish its text. After the join
  // no other thread touches `kept`, so it is moved without the lock.
  reader_.join();
  kept_ = std::move(s_->kept);
}

// --- childWatch --------------------------------------------------------------

struct childWatch::state {
  std::mutex mu;
  pid_t pid = -1;
  // Changes only under `mu`, together with the reaping. Whoever holds `mu` and reads false may
  // still signal `pid`.
  bool reaped = false;
};

childWatch::childWatch(childProcess& child, const context& ctx)
    : s_(std::make_shared<state>()), child_(child) {
  s_->pid = child.pid();
  // The hook captures the shared state and not `this`, so what it locks and reads lives as long as
  // the hook does.
  hook_ = ctx.onDone([s = s_] {
    std::lock_guard lock(s->mu);
    if (!s->reaped && s->pid > 0) (void)killProcess(s->pid, SIGKILL);
  });
}

childWatch::~childWatch() {
  // The hook goes first, then a child still unreaped is killed and waited for, so leaving the
  // scope early leaves no running child and no zombie.
  hook_.release();
  if (!child_.reaped()) {
    kill();
    wait();
  }
}

void childWatch::kill() { signal(SIGKILL); }

void childWatch::signal(int number) {
  std::lock_guard lock(s_->mu);
  if (!s_->reaped && s_->pid > 0) (void)killProcess(s_->pid, number);
}

bool childWatch::end(std::chrono::milliseconds grace) {
  if (child_.reaped()) return true;
  // Decided before any signal is sent: a child that exits on SIGTERM gives false. With a grace of
  // 2 seconds, SIGTERM comes after 2 and SIGKILL after about 4.
  const bool byItself = child_.endedWithin(grace);
  if (!byItself) {
    signal(SIGTERM);
    if (!child_.endedWithin(grace)) kill();
  }
  (void)wait();
  return byItself;
}

int childWatch::wait() {
  if (child_.reaped()) return -1;
  // Wait without reaping, then reap under the lock the killer takes: the
  // process id stays ours until `reaped` is set.
  (void)child_.waitEnded();
  std::lock_guard lock(s_->mu);
  auto status = child_.wait();
  s_->reaped = true;
  return status ? *status : -1;
}

// --- runTool -----------------------------------------------------------------

toolResult runTool(const context& ctx, const std::vector<std::string>& argv,
                   const toolOptions& options) {
  toolResult r;
  spawnOptions so;
  so.pipeStdout = options.captureOut;
  so.pipeStderr = options.captureErr;
  so.stderrToStdout = options.captureOut && options.errWithOut;
  so.newSession = options.newSession;
  // Used only when standard error is not captured: captureErr wins over errTo, which becomes the
  // child's descriptor 2.
  if (!options.captureErr && options.errTo >= 0) so.keep.push_back({options.errTo, 2});
  so.environment = options.environment;
  auto child = childProcess::spawn(argv, so);
  if (!child) {
    r.startError = child.failure();
    return r;
  }
  context run = options.limit.count() > 0 ? ctx.withTimeout(options.limit) : ctx.withCancel();
  // The readers start before the wait. A child that fills a pipe nobody reads would block in its
  // write and never end.
  std::optional<pipeCollector> out, err;
  if (options.captureOut) out.emplace(std::move(child->out()), options.outLimit);
  if (options.captureErr) err.emplace(std::move(child->err()), sshErrorKept);
  int status;
  {
    childWatch watch(*child, run);
    status = watch.wait();
  }
  if (out) {
    // This wait comes on top of `limit`, and matters when a grandchild still holds the pipe after
    // the child has ended.
    out->finish(options.collect);
    r.out = out->text();
  }
  if (err) {
    err->finish(options.collect);
    r.err = err->text();
  }
  // A raw status of 768 is exit status 3. The -1 of a failed wait does not count as an exit, so
  // `status` keeps its default and ok() is false.
  r.exited = WIFEXITED(status);
  if (r.exited) r.status = WEXITSTATUS(status);
  return r;
}

namespace {

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

problem refusedConnection() {
  return issue("Reach server", "UNREACHABLE", "The server refused the connection",
               "Check the host and port, and that the server is running, then try again.");
}

problem openSSHMissing() {
  return issue("Connect", "SSH_MISSING", "OpenSSH is required",
               "Enable the OpenSSH client on this computer and try again.");
}

// The order of the tests decides. "Permission denied (publickey,password)" asks for a password if
// none was given, and otherwise reports a refused sign-in. An ended context counts only after the
// host key, sign-in and subsystem phrases, so a printed refusal outranks a timeout. The text is
// lowered first, so new phrases must be written in lower case.
problem connectionIssue(std::string_view errorOutput, bool contextEnded, bool withPassword) {
  const std::string text = asciiLower(errorOutput);
  const bool denied = has(text, "permission denied");
  if (has(text, "host key verification failed") || has(text, "host identification has changed") ||
      has(text, "host key for"))
    return issue("Verify server", "HOST_KEY_REJECTED", "The server identity could not be verified",
                 "Check the fingerprint with your host before updating the trusted key.");
  if (denied && withPassword)
    return issue("Sign in", "LOGIN_REJECTED", "The server refused your sign-in",
                 "Check your username and password, then try again.");
  if (denied && (has(text, "password") || has(text, "keyboard-interactive")))
    return issue("Sign in", "PASSWORD_REQUIRED", "This server asks for a password",
                 "Enter the password for this account, or check that your SSH key is accepted by "
                 "the server.");
  if (denied || has(text, "sign_and_send_pubkey"))
    return issue("Sign in", "LOGIN_REJECTED", "The server refused your sign-in",
                 "Check your username and SSH key. If your key has a passphrase, unlock it in your "
                 "SSH agent first.");
  if (has(text, "subsystem request failed"))
    return issue("Start SFTP", "SUBSYSTEM", "The server did not enable SFTP",
                 "Ask your hosting provider to enable SFTP for this account.");
  if (!contextEnded && has(text, "connection refused")) return refusedConnection();
  if (contextEnded || has(text, "timed out") || has(text, "could not resolve") || has(text, "no route"))
    return issue("Reach server", "UNREACHABLE", "Could not reach the server",
                 "Check the address, port and network, then try again.");
  return issue("Start SFTP", "SESSION_FAILED", "Corvidel could not open SFTP",
               "Check the address, login and whether your host provides SFTP.");
}

std::optional<std::string> pathOption(std::string_view name, const std::string& path) {
  // ssh expands "%" tokens and "${VAR}" in file options. "%" can be doubled;
  // "${" cannot be escaped, so such a path cannot be named at all. Inside the
  // quotes ssh unescapes only \" and \\, so a control character cannot be
  // written either.
  if (path.find("${") != std::string::npos) return std::nullopt;
  // For IdentityFile and the path /a%b"c the result is IdentityFile="/a%%b\"c".
  std::string out = std::string(name) + "=\"";
  for (char c : path) {
    // Without the cast, bytes of UTF-8 names would be negative where char is signed, and refused
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  out += '"';
  return out;
}

std::optional<std::string> knownHostsOption(const std::string& pinPath) {
  return pathOption("UserKnownHostsFile", pinPath);
}

void allowPasswordPrompt(std::vector<std::string>& args) {
  // Without "BatchMode=yes" nothing changes, so a second call adds no options twice.
  auto it = std::find(args.begin(), args.end(), "BatchMode=yes");
  if (it == args.end()) return;
  *it = "BatchMode=no";
  // Comes after the assignment through `it`, because inserting may move the vector's storage and
  // leave `it` invalid.
  args.insert(it + 1, {"-o", "PreferredAuthentications=publickey,password,keyboard-interactive",
                       "-o", "NumberOfPasswordPrompts=1"});
}

}  // namespace corvidel
