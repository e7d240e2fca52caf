/*
 * Lets a saved server use the user's own ~/.ssh/config while the options that matter for pinning
 * stay ours. sshConfigFile decides whether the file may be used, sshConfigArgs adds the forced
 * options behind it, and resolveSSHConfig asks `ssh -G` where an alias leads. sshConfigScanTarget
 * chains the file check and the resolution. sshConfigHooksFor binds these steps to one shared set
 * of tools; its args and behindProxy hooks take the file path unchecked, so it has to come from
 * the configFile hook.
 */
#include "ssh/ssh_config.hpp"

#include <unistd.h>

#include <charconv>
#include <map>
#include <memory>
#include <mutex>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "ssh/askpass.hpp"
#include "system/file_io.hpp"

namespace corvidel {

namespace {

constexpr std::string_view configStage = "Connect";
constexpr int highestPort = 65535;

problem configProblem(std::string title, std::string next) {
  return issue(std::string(configStage), "SSH_CONFIG", std::move(title), std::move(next));
}

// One `ssh -G`-style run: the environment of a child without a password
// server, the output collected for a second after the child is stopped.
toolResult runSSH(const context& ctx, const std::vector<std::string>& args,
                  std::chrono::milliseconds limit) {
  std::vector<std::string> argv{"ssh"};
  argv.insert(argv.end(), args.begin(), args.end());
  toolOptions o;
  o.limit = limit;
  o.collect = sshResolveGrace;
  o.environment = sshEnv(nullptr);
  o.captureOut = true;
  o.captureErr = true;
  return runTool(ctx, argv, o);
}

// Run without a config file, so the user's settings cannot influence the answer. -G only prints
// settings and connects nowhere; an ssh that does not know the keyword exits with an error, which
// reads as false.
bool probeKnownHostsCommand() {
  return runSSH(context(),
                {"-G", "-F", "none", "-o", "KnownHostsCommand=none", "--", "localhost"},
                sshProbeLimit)
      .ok();
}

// The settings of `ssh -G` output by lower-case keyword, the first line of
// each keyword winning; nothing when a line is longer than we read.
std::optional<std::map<std::string, std::string>> settingsOf(std::string_view out) {
  std::map<std::string, std::string> settings;
  while (!out.empty()) {
    std::size_t lf = out.find('\n');
    std::string_view line = out.substr(0, lf);
    out = lf == std::string_view::npos ? std::string_view() : out.substr(lf + 1);
    // Measured before trimming, so padding counts too. One overlong line discards the whole output
    // instead of being skipped, since the skipped line could have been the proxy setting.
    if (line.size() > sshConfigLineLimit) return std::nullopt;
    line = trimSpace(line);
    std::size_t blank = line.find_first_of(" \t");
    std::string key = asciiLower(line.substr(0, blank));
    if (key.empty()) continue;
    std::string_view value = blank == std::string_view::npos ? std::string_view() : trimSpace(line.substr(blank));
    // emplace leaves an existing key alone, which is what makes the first line win: "port 22"
    // followed by "port 2222" stays 22. A keyword without a value is kept with an empty one.
    settings.emplace(std::move(key), std::string(value));
  }
  return settings;
}

std::string bareHost(std::string_view host) {
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  return asciiLower(host);
}

// Returns 0 for text that is not entirely a number: "22" gives 22, while "22x" and "" give 0. A
// negative number comes back as it is, so the caller still has to check the range.
int portOf(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return port;
}

bool setTo(const std::map<std::string, std::string>& settings, const std::string& key) {
  auto it = settings.find(key);
  return it != settings.end() && !it->second.empty() && asciiLower(it->second) != "none";
}

}  // namespace

sshConfigTools defaultSSHConfigTools() {
  struct probeOnce {
    std::once_flag once;
    bool knows = false;
  };
  // std::function needs a callable it can copy, and a once_flag cannot be copied, so the flag
  // lives behind a shared pointer. Copies of the returned tools then share one probe and its
  // answer.
  auto probe = std::make_shared<probeOnce>();
  sshConfigTools t;
  t.home = homeFolder;
  t.resolve = [](const context& ctx, const std::vector<std::string>& args) {
    return runSSH(ctx, args, sshResolveLimit);
  };
  // Concurrent first callers wait for the one answer; a failed probe only
  // leaves one forced option out and is never repeated.
  t.knowsKnownHostsCommand = [probe] {
    std::call_once(probe->once, [&] { probe->knows = probeKnownHostsCommand(); });
    return probe->knows;
  };
  return t;
}

// Mode 022 covers the write bits of group and others: 0644 and 0600 pass, 0664 fails on the group
// bit. Read permission for others is accepted.
bool sshConfigOwned(const struct stat& st) {
  return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

result<std::string> sshConfigFile(const sshConfigTools& tools) {
  auto home = tools.home ? tools.home() : fallible<std::string>(error::text("no home folder"));
  if (!home || home->empty() || home->front() != '/')
    return configProblem("Your home folder was not found",
                         "Turn off \u201cUse my ~/.ssh/config\u201d for this server, or check your "
                         "user account.");
  const std::string file = joinPath(joinPath(*home, ".ssh"), "config");
  // lstat looks at the name itself, so a symbolic link shows up as a link and fails the
  // regular-file test instead of being judged by its target.
  auto seen = lstatPath(file);
  if (!seen)
    return configProblem("No SSH config was found",
                         "Create ~/.ssh/config, or turn off \u201cUse my ~/.ssh/config\u201d for "
                         "this server.");
  const struct stat& st = *seen;
  if (!S_ISREG(st.st_mode))
    return configProblem("Your SSH config is not a regular file",
                         "Corvidel only reads ~/.ssh/config when it is a regular file, not a "
                         "symbolic link. Replace the link with the file itself, or turn off "
                         "\u201cUse my ~/.ssh/config\u201d.");
  // Another user who may write the file could make our ssh run commands.
  if (!sshConfigOwned(st))
    return configProblem("Your SSH config is not protected",
                         "~/.ssh/config must be owned by you and writable only by you (for example "
                         "chmod 600 ~/.ssh/config).");
  return file;
}

std::vector<std::string> sshConfigArgs(const sshConfigTools& tools, const std::string& file,
                                       const profile& p) {
  // ssh takes the first value it meets for an option, and the command line
  // comes before the file: none of these can be changed by the file.
  std::vector<std::string> args{"-F", file};
  auto add = [&](std::string option) { args.insert(args.end(), {"-o", std::move(option)}); };
  add("PermitLocalCommand=no");
  add("ProxyUseFdpass=no");
  // The server's key is looked up under the endpoint our pin file names,
  // whatever HostName the alias resolves to.
  add("HostKeyAlias=" + endpoint(p));
  add("CheckHostIP=no");
  add("VerifyHostKeyDNS=no");
  // An ssh that does not know this keyword would refuse to start over it, so it is passed only
  // after the probe succeeded.
  if (tools.knowsKnownHostsCommand && tools.knowsKnownHostsCommand()) add("KnownHostsCommand=none");
  add("ForwardAgent=no");
  add("ForwardX11=no");
  add("Tunnel=no");
  // A RemoteCommand from the file would compete with the sftp subsystem the session asks for, and
  // a terminal could alter the bytes of the protocol.
  add("RemoteCommand=none");
  add("RequestTTY=no");
  return args;
}

result<sshTarget> resolveSSHConfig(const sshConfigTools& tools, const context& ctx, const profile& p,
                                   const std::string& file) {
  // The profile's port and user stand on the command line and so win over Port and User in the
  // file. "--" ends the options, so a host that begins with a dash is not read as one.
  const std::vector<std::string> args{"-G", "-F", file, "-p", std::to_string(p.port), "-l", p.user,
                                      "--", p.host};
  toolResult r = tools.resolve(ctx.withTimeout(sshResolveLimit), args);
  if (r.startError && r.startError->find(error::kind::notStarted))
    return openSSHMissing();
  auto settings = r.ok() ? settingsOf(r.out) : std::nullopt;
  if (!settings)
    return configProblem("Corvidel could not read your SSH config",
                         "Run \u201cssh -G " + p.host +
                             "\u201d in a terminal to see the error, or turn off \u201cUse my "
                             "~/.ssh/config\u201d.");
  sshTarget t;
  // operator[] yields an empty string for a keyword ssh did not print, so a missing port turns
  // into 0 and is refused below.
  t.host = bareHost((*settings)["hostname"]);
  t.port = portOf((*settings)["port"]);
  // The address becomes an argument of ssh-keyscan and a known-hosts name:
  // "-x" would read as an option, "/" or a blank as something else.
  if (t.port < 1 || t.port > highestPort || !validHostName(t.host))
    return configProblem("Your SSH config names an address Corvidel cannot use",
                         "Check the HostName and Port for " + p.host + " in ~/.ssh/config.");
  t.proxy = setTo(*settings, "proxyjump") || setTo(*settings, "proxycommand");
  return t;
}

result<std::pair<profile, std::string>> sshConfigScanTarget(const sshConfigTools& tools,
                                                            const context& ctx, const profile& p) {
  auto file = sshConfigFile(tools);
  if (!file) return file.failure();
  auto target = resolveSSHConfig(tools, ctx, p, *file);
  if (!target) return target.failure();
  if (target->proxy)
    return issue("Verify server", "PROXY_UNSUPPORTED",
                 "Corvidel cannot verify a server behind ProxyJump yet",
                 "This alias reaches its server through ProxyJump or ProxyCommand, so Corvidel "
                 "cannot read the server fingerprint for you to compare. This combination is not "
                 "supported yet: connect to a server Corvidel can reach directly, or turn off "
                 "\u201cUse my ~/.ssh/config\u201d.");
  profile scanned = p;
  scanned.host = target->host;
  scanned.port = target->port;
  return std::pair{scanned, endpoint(scanned)};
}

sshConfigHooks sshConfigHooksFor(sshConfigTools tools) {
  // The four hooks share one immutable set of tools, so they stay usable after the caller's own is
  // gone, and the known-hosts probe is not repeated for each hook.
  auto t = std::make_shared<const sshConfigTools>(std::move(tools));
  sshConfigHooks h;
  h.configFile = [t] { return sshConfigFile(*t); };
  h.args = [t](const std::string& file, const profile& p) { return sshConfigArgs(*t, file, p); };
  h.behindProxy = [t](const context& ctx, const profile& p, const std::string& file) -> result<bool> {
    auto target = resolveSSHConfig(*t, ctx, p, file);
    if (!target) return target.failure();
    return target->proxy;
  };
  h.scanTarget = [t](const context& ctx, const profile& p) { return sshConfigScanTarget(*t, ctx, p); };
  return h;
}

}  // namespace corvidel
