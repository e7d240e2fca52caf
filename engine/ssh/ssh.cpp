#include "ssh/ssh.hpp"

#include <sys/stat.h>

#include <memory>

#include "core/profile.hpp"
#include "core/wipe.hpp"
#include "ssh/askpass.hpp"
#include "ssh/backoff.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

problem connectionEnded() {
  return issue("Transfer", "CONNECTION_CLOSED", "The connection ended",
               "Check the network and reconnect. An unfinished transfer may leave a temporary "
               "file.");
}

problem sshConfigUnavailable() {
  return issue("Connect", "SSH_CONFIG", "Corvidel could not read your SSH config",
               "Turn off \u201cUse my ~/.ssh/config\u201d for this server, then try again.");
}

namespace {

problem noSharedConnection() {
  return issue("Start SFTP", "NO_SHARED_CONNECTION", "No shared connection is running",
               "Corvidel continues with the sessions it already has.");
}

fallible<std::vector<std::string>> baseOptionsOrError(const sshClient& ssh, const profile& p,
                                                      const std::vector<std::string>& config) {
  auto known = knownHostsOption(trustPath(ssh.data, p));
  if (!known) return error::text("the data folder's path cannot be given to ssh");
  std::vector<std::string> args = config;
  for (const char* o : {"BatchMode=yes", "StrictHostKeyChecking=yes"}) args.insert(args.end(), {"-o", o});
  args.insert(args.end(), {"-o", *known});
  for (std::string o :
       {std::string("GlobalKnownHostsFile=none"), std::string("UpdateHostKeys=no"),
        std::string("ClearAllForwardings=yes"),
        "ConnectTimeout=" + std::to_string(sshConnectTimeout),
        "ServerAliveInterval=" + std::to_string(sshAliveInterval),
        "ServerAliveCountMax=" + std::to_string(sshAliveCountMax),
        // The server's banner (and OpenSSH's informational chatter) stays
        // out of the error output we classify: a long or hostile banner
        // could otherwise fill the kept bytes or name a class of its own.
        std::string("LogLevel=ERROR")})
    args.insert(args.end(), {"-o", o});
  args.insert(args.end(), {"-p", std::to_string(p.port), "-l", p.user});
  if (!p.key.empty()) {
    // As an option, not "-i": ssh tests an -i path for existence before it
    // expands its "%" tokens, so a key path holding "%" could not be named.
    auto identity = pathOption("IdentityFile", p.key);
    if (!identity) return error::text("the key path cannot be given to ssh");
    args.insert(args.end(), {"-o", "IdentitiesOnly=yes", "-o", *identity});
  }
  return args;
}

problem untrusted() {
  return issue("Connect", "NOT_TRUSTED", "Connect to your server first",
               "Open the connection and verify its fingerprint.");
}

// The options that take the place of "-F none" for a profile that uses the
// ssh configuration, or the problem that stops the session.
result<std::vector<std::string>> configOptions(const sshClient& ssh, const context& ctx,
                                               const profile& p, bool withSecret) {
  if (!p.useSSHConfig) return std::vector<std::string>{"-F", "none"};
  const sshConfigHooks& hooks = ssh.config;
  if (!hooks.configFile || !hooks.args || !hooks.behindProxy)
    return sshConfigUnavailable();
  auto file = hooks.configFile();
  if (!file) return file.failure();
  if (withSecret) {
    auto proxy = hooks.behindProxy(ctx, withoutPassword(p), *file);
    if (!proxy) return proxy.failure();
    // The password could be offered to the jump server instead.
    if (*proxy)
      return issue("Sign in", "PROXY_PASSWORD", "Passwords cannot be used through ProxyJump",
                   "Your password could be offered to the jump server instead. Sign in with an "
                   "SSH key or agent for this alias, or turn off \u201cUse my ~/.ssh/config\u201d.");
  }
  return hooks.args(*file, p);
}

struct sessionAttempt {
  std::optional<problem> outcome;
  bool silentShareFailure = false;  // over a master, failed with no error output
  bool hung = false;                // over a master, no VERSION within its limit
};

problem unansweredChannel() {
  return issue("Start SFTP", "SFTP_NO_VERSION", "The server did not start the SFTP session",
               "Corvidel continues with the sessions it already has. Reconnect if nothing moves.");
}

// One ssh child: over the master when `share` names one, else direct.
sessionAttempt attemptSession(sshClient& ssh, const context& session, const profile& p,
                              std::vector<std::string> args, const shareResult& share, const secretText& secret,
                              bool extra, const sessionWork& work) {
  const std::string ep = endpoint(p);
  const bool direct = !share.options || !share.seat;
  masterSeat* seat = direct ? nullptr : share.seat.get();
  const std::vector<std::string> sharing = direct ? std::vector<std::string>{} : *share.options;
  args.insert(args.end(), sharing.begin(), sharing.end());
  // A direct session never joins sharing the user's configuration sets up.
  if (direct && p.useSSHConfig)
    args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});

  // Over a master too: a master that cannot open one more session (the
  // server's MaxSessions) makes ssh sign in directly instead, and without
  // the password that sign-in would fail and count against the account.
  std::unique_ptr<askpassServer> helper;
  if (!secret.empty()) {
    auto folder = runtimeFolder();
    if (!folder) return {askpassUnavailable()};
    auto started = startAskpassFor(*folder, secret.text(), "", 1);
    if (!started) return {askpassUnavailable()};
    helper = std::move(*started);
    allowPasswordPrompt(args);
  }
  args.insert(args.end(), {"-s", "--", p.host, "sftp"});
  args.insert(args.begin(), "ssh");

  spawnOptions so;
  so.pipeStdin = so.pipeStdout = so.pipeStderr = true;
  so.pipeSize = sftpPipeBuffer;
  so.environment = sshEnv(helper.get(), ssh.helper);
  auto child = childProcess::spawn(args, so);
  if (!child) {
    // Pipes, a fork or the null device that failed say something about this
    // computer; only a program that cannot run is a missing OpenSSH.
    if (!child.failure().find(error::kind::notStarted)) return {explain("Start SFTP", child.failure())};
    return {issue("Start SFTP", "SSH_MISSING", "OpenSSH could not be started",
                  "Enable OpenSSH on this computer and try again.")};
  }
  pipeCollector errors(std::move(child->err()), sshErrorKept);
  childWatch watch(*child, session);
  auto end = [&] {
    child->in().reset();  // the server ends its subsystem and ssh exits
    const bool byItself = watch.end(sshExitGrace);
    // A child ended by us may leave its error output open (a shared master
    // holds it): what it said by then is all there is.
    errors.finish(byItself && !session.done() ? sshOutputGrace : std::chrono::milliseconds(0));
  };

  // A direct session signs in before its VERSION: only the session's own
  // limits apply there.
  const context starting =
      direct ? session : session.withTimeout(extra ? sftpVersionLimit : sftpVersionLimitSigningIn);
  wire w(child->out().get(), child->in().get(), starting);
  if (auto e = w.initialize()) {
    const bool hung = !direct && starting.done() && !session.done();
    if (hung) watch.kill();
    end();
    if (!direct && !session.done()) {
      // Not this session's fault when the work around it stopped.
      if (extra || hung) seat->neverStarted(hung);
    }
    if (hung) return {unansweredChannel(), false, true};
    problem pr = connectionIssue(errors.text(), session.done(), helper != nullptr);
    if (!direct && errors.text().empty()) return {pr, true};
    if (!extra) ssh.backoff.failedAttempt(ep, pr, session);
    return {pr};
  }
  w.ctx = session;
  // ssh signs a session in on its own when its master fails it; an extra
  // session whose master is gone by then took the connection down with its
  // channel (a server that drops a connection asked for one channel too
  // many): it is not used, and the server is known to serve no more.
  if (extra && seat && !seat->masterListening()) {
    seat->neverStarted(false);
    end();
    return {noSharedConnection()};
  }
  if (seat) seat->started();
  if (!extra) ssh.backoff.succeeded(ep);

  std::optional<problem> outcome = work(w);
  end();
  // A killed child explains any failure after the time limit or a cancel.
  if (outcome && !outcome->warning && session.done()) {
    // The work may have kept what it had for a later resume: that stays told.
    problem ended = connectionEnded();
    ended.resumable = outcome->resumable;
    return {ended};
  }
  return {outcome};
}

}  // namespace

std::optional<problem> openSession(sshClient& ssh, const context& parent, const profile& in,
                                   std::chrono::milliseconds timeout, bool extra,
                                   const sessionWork& work) {
  auto [p, bad] = checked(in);
  if (bad) return bad;
  // No ssh is started for a server without a pin: OpenSSH would refuse it
  // anyway, and a first contact must go through the fingerprint review.
  switch (pinStateAt(trustPath(ssh.data, p))) {
    case pinState::present: break;
    case pinState::missing: return untrusted();
    case pinState::foreign: return foreignPinProblem("Connect");
    case pinState::unreadable: return unreadableTrust("Connect");
  }
  const std::string ep = endpoint(p);
  if (auto paused = ssh.backoff.paused(ep)) return paused;

  context session = parent.withTimeout(timeout);
  secretText secret(p.password);
  const profile bare = withoutPassword(p);

  auto config = configOptions(ssh, session, bare, !secret.empty());
  if (!config) return config.failure();
  auto base = baseOptionsOrError(ssh, bare, *config);
  if (!base)
    return unreadableTrust("Connect");

  if (extra) {
    auto share = existingShare(ssh, session, *base, bare);
    if (!share) return noSharedConnection();
    return attemptSession(ssh, session, p, *base, *share, secret, extra, work).outcome;
  }
  // The master a session is handed; none: the session connects directly.
  auto master = [&](shareResult& share) -> std::optional<problem> {
    if (!ssh.share) return std::nullopt;
    share = sharedConnection(ssh, session, *base, secret.text(), bare);
    if (share.fault) ssh.backoff.failedAttempt(ep, *share.fault, session);
    return share.fault;
  };
  shareResult share;
  if (auto fault = master(share)) return fault;
  sessionAttempt first = attemptSession(ssh, session, p, *base, share, secret, extra, work);
  if (session.done()) return first.outcome;
  // A master that took the channel and never answered is retired; the
  // session starts once more, on a fresh one.
  if (first.hung) {
    shareResult fresh;
    if (auto fault = master(fresh)) return fault;
    return attemptSession(ssh, session, p, *base, fresh, secret, extra, work).outcome;
  }
  // A master refuses a session it cannot serve (no sftp subsystem, for one)
  // without a word on the client's error output; one direct attempt then
  // tells what the server says.
  if (first.silentShareFailure) return attemptSession(ssh, session, p, *base, shareResult{}, secret, extra, work).outcome;
  return first.outcome;
}

}  // namespace corvidel
