#include "ssh/ssh.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "api/app.hpp"
#include "ssh/askpass.hpp"
#include "ssh/backoff.hpp"
#include "servers/connections.hpp"
#include "ssh/host_keys.hpp"
#include "core/profile.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"
#include "core/wipe.hpp"

namespace corvidel {

namespace {

std::mutex configMu;
sshConfigHooks configHooks;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool has(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

problem askpassUnavailable() {
  return issue("Sign in", "ASKPASS_UNAVAILABLE", "Corvidel could not pass the password to OpenSSH",
               "Check that Corvidel can use its temporary folder, then try again.");
}

problem connectionEnded() {
  return issue("Transfer", "CONNECTION_CLOSED", "The connection ended",
               "Check the network and reconnect. An unfinished transfer may leave a temporary "
               "file.");
}

}  // namespace

sshConfigHooks currentSSHConfigHooks() {
  std::lock_guard lock(configMu);
  return configHooks;
}

void setSSHConfigHooks(sshConfigHooks hooks) {
  std::lock_guard lock(configMu);
  configHooks = std::move(hooks);
}

problem connectionIssue(std::string_view errorOutput, bool contextEnded, bool withPassword) {
  const std::string text = lower(errorOutput);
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
  if (contextEnded || has(text, "timed out") || has(text, "could not resolve") ||
      has(text, "connection refused") || has(text, "no route"))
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
  std::string out = std::string(name) + "=\"";
  for (char c : path) {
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
  auto it = std::find(args.begin(), args.end(), "BatchMode=yes");
  if (it == args.end()) return;
  *it = "BatchMode=no";
  args.insert(it + 1, {"-o", "PreferredAuthentications=publickey,password,keyboard-interactive",
                       "-o", "NumberOfPasswordPrompts=1"});
}

namespace {

fallible<std::vector<std::string>> baseOptionsOrError(app& a, const profile& p,
                                                      const std::vector<std::string>& config) {
  auto known = knownHostsOption(trustPath(a, p));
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
result<std::vector<std::string>> configOptions(const context& ctx, const profile& p,
                                               bool withSecret) {
  if (!p.useSSHConfig) return std::vector<std::string>{"-F", "none"};
  auto hooks = currentSSHConfigHooks();
  if (!hooks.configFile || !hooks.args || !hooks.behindProxy)
    return issue("Connect", "SSH_CONFIG", "Corvidel could not read your SSH config",
                 "Turn off \u201cUse my ~/.ssh/config\u201d for this server, then try again.");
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
};

// One ssh child: over the master when `sharing` names one, else direct.
sessionAttempt attemptSession(app& a, const context& session, const profile& p,
                              std::vector<std::string> args, const std::vector<std::string>& sharing,
                              const secretText& secret, bool extra, const sessionWork& work) {
  const std::string ep = endpoint(p);
  const bool direct = sharing.empty();
  args.insert(args.end(), sharing.begin(), sharing.end());
  // A direct session never joins sharing the user's configuration sets up.
  if (direct && p.useSSHConfig)
    args.insert(args.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=none"});

  std::unique_ptr<askpassServer> helper;
  if (direct && !secret.empty()) {
    auto started = startAskpassFor(secret.text(), "", 1);
    if (!started) return {askpassUnavailable()};
    helper = std::move(*started);
    allowPasswordPrompt(args);
  }
  args.insert(args.end(), {"-s", "--", p.host, "sftp"});
  args.insert(args.begin(), "ssh");

  spawn_options so;
  so.pipeStdin = so.pipeStdout = so.pipeStderr = true;
  so.pipeSize = sftpPipeBuffer;
  so.environment = sshEnv(helper.get());
  auto child = child_process::spawn(args, so);
  if (!child) {
    if (child.failure().message().rfind("pipe", 0) == 0)
      return {explain("Start SFTP", child.failure())};
    return {issue("Start SFTP", "SSH_MISSING", "OpenSSH could not be started",
                  "Enable OpenSSH on this computer and try again.")};
  }
  pipeCollector errors(std::move(child->err()), sshErrorKept);
  childWatch watch(*child, session);
  auto end = [&] {
    child->in().reset();  // the server ends its subsystem and ssh exits
    watch.wait();
    errors.finish(sshOutputGrace);
  };

  wire w(child->out().get(), child->in().get(), session);
  if (auto e = w.initialize()) {
    end();
    problem pr = connectionIssue(errors.text(), session.done(), helper != nullptr);
    if (!direct && errors.text().empty()) return {pr, true};
    if (!extra && chargesBackoff(pr)) a.backoff.failed(ep);
    return {pr};
  }
  if (!extra) a.backoff.succeeded(ep);

  std::optional<problem> outcome = work(w);
  end();
  // A killed child explains any failure after the time limit or a cancel.
  if (outcome && !outcome->warning && session.done()) return {connectionEnded()};
  return {outcome};
}

}  // namespace

std::optional<problem> openSession(app& a, const context& parent, const profile& in,
                                   std::chrono::milliseconds timeout, bool extra,
                                   const sessionWork& work) {
  auto [p, bad] = checked(in);
  if (bad) return bad;
  struct stat st {};
  // No ssh is started for a server without a pin: OpenSSH would refuse it
  // anyway, and a first contact must go through the fingerprint review.
  if (::stat(trustPath(a, p).c_str(), &st) != 0) return untrusted();
  const std::string ep = endpoint(p);
  if (auto paused = a.backoff.paused(ep)) return paused;

  context session = parent.withTimeout(timeout);
  secretText secret(p.password.empty() ? heldSFTPPassword(a, p) : p.password);
  const profile bare = withoutPassword(p);

  auto config = configOptions(session, bare, !secret.empty());
  if (!config) return config.failure();
  auto base = baseOptionsOrError(a, bare, *config);
  if (!base)
    return issue("Connect", "TRUST_STORE", "Could not read saved server trust",
                 "Check that Corvidel can access its settings folder.");

  std::vector<std::string> sharing;
  if (extra) {
    auto share = existingShare(a, session, *base, bare);
    if (!share)
      return issue("Start SFTP", "NO_SHARED_CONNECTION", "No shared connection is running",
                   "Corvidel continues with the sessions it already has.");
    sharing = *share;
  } else {
    auto share = sharedConnection(a, session, *base, secret.text(), bare);
    if (share.fault) {
      if (chargesBackoff(*share.fault)) a.backoff.failed(ep);
      return share.fault;
    }
    if (share.options) sharing = *share.options;
  }

  sessionAttempt first = attemptSession(a, session, p, *base, sharing, secret, extra, work);
  // A master refuses a session it cannot serve (no sftp subsystem, for one)
  // without a word on the client's error output; one direct attempt then
  // tells what the server says.
  if (first.silentShareFailure && !extra && !session.done())
    return attemptSession(a, session, p, *base, {}, secret, extra, work).outcome;
  return first.outcome;
}

}  // namespace corvidel
