// The user's own ~/.ssh/config for a saved SFTP server that asks for it. The
// file is read only after an ownership and safety check, every session runs
// with options the file cannot override (host-key pinning, forwardings,
// local commands), and an alias is resolved with `ssh -G` to the address the
// host-key scan must reach; aliases behind a proxy are refused, because
// their server's fingerprint cannot be read for review.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/ssh_client.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

// Time limits of one `ssh -G` resolution and of the option probe.
inline constexpr std::chrono::seconds sshResolveLimit{5};
inline constexpr std::chrono::seconds sshProbeLimit{5};
// After an `ssh -G` child is stopped, its output is collected this long.
inline constexpr std::chrono::seconds sshResolveGrace{1};
// Longest line of `ssh -G` output read; one setting per line, so a longer
// line is no output of ssh we understand.
inline constexpr std::size_t sshConfigLineLimit = 65536;

// The address an alias resolves to.
struct sshTarget {
  std::string host;    // host name or IP address, brackets removed, lower case
  int port = 0;        // 1 to 65535
  bool proxy = false;  // reached through ProxyJump or ProxyCommand
};

// The operations that reach outside the engine, replaceable in tests.
struct sshConfigTools {
  // The user's home folder (sshConfigHome).
  std::function<fallible<std::string>()> home;
  // Runs `ssh` with the arguments (sshResolveConfig).
  std::function<toolResult(const context& ctx, const std::vector<std::string>& args)> resolve;
  // True when the installed ssh accepts KnownHostsCommand.
  std::function<bool()> knowsKnownHostsCommand;
};

// The home folder of the platform ($HOME, else the password database), the
// real ssh, and the probe, run at most once for these tools and kept.
sshConfigTools defaultSSHConfigTools();

// ~/.ssh/config once it is a regular file of the user's that only the user
// may change; else SSH_CONFIG.
result<std::string> sshConfigFile(const sshConfigTools& tools);
// The file belongs to this user and neither group nor others may write it.
bool sshConfigOwned(const struct stat& st);

// The options that take the place of "-F none" in every config-using session
// and master start: the file, then the forced options.
std::vector<std::string> sshConfigArgs(const sshConfigTools& tools, const std::string& file,
                                       const profile& p);

// The address `ssh -G` gives for the profile's host, port and user.
result<sshTarget> resolveSSHConfig(const sshConfigTools& tools, const context& ctx, const profile& p,
                                   const std::string& file);

// The profile the host-key scan reaches (the alias's address in place of its
// host and port) and that address in endpoint form; PROXY_UNSUPPORTED behind
// a proxy.
result<std::pair<profile, std::string>> sshConfigScanTarget(const sshConfigTools& tools,
                                                            const context& ctx, const profile& p);

// The hooks of the SSH client over these tools.
sshConfigHooks sshConfigHooksFor(sshConfigTools tools);

}  // namespace corvidel
