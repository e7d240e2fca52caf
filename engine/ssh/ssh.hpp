// SFTP sessions over the system's OpenSSH client. `openSession` checks the
// profile, requires the server's pinned host key, honours the back-off,
// starts `ssh -s ... sftp` (over a shared master where it can), performs the
// version exchange, runs one piece of work on the session and ends the child.
// OpenSSH does transport, sign-in and host-key verification against our pin
// file; we speak SFTP ourselves. When the child fails, its error output is
// sorted into a few problem codes the page can explain.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

struct app;

// OpenSSH's own connect limit and keep-alive, in seconds.
inline constexpr int sshConnectTimeout = 8;
inline constexpr int sshAliveInterval = 10;
inline constexpr int sshAliveCountMax = 2;
// The pipes to the ssh child hold half of a transfer's window (64 requests of
// 32 KiB), so ssh and the engine trade data in large steps.
inline constexpr std::size_t sftpPipeBuffer = 1 << 20;
// After the child ended, its error output is collected this long at most.
inline constexpr std::chrono::seconds sshOutputGrace{2};

// Time limits the callers pass.
inline constexpr std::chrono::seconds sessionListLimit{18};
inline constexpr std::chrono::seconds sessionItemLimit{25};

using sessionWork = std::function<std::optional<problem>(wire&)>;

// Opens a session for the profile, runs `work` on it on this thread, and
// ends it. The first problem before the work, the work's own, or none.
// `extra` asks for one more session over an already running master.
std::optional<problem> openSession(app& a, const context& parent, const profile& p,
                                   std::chrono::milliseconds timeout, bool extra,
                                   const sessionWork& work);

// Sorts the kept error output of a failed ssh child into a problem.
problem connectionIssue(std::string_view errorOutput, bool contextEnded, bool withPassword);

// Replaces "BatchMode=yes" so OpenSSH may ask the password helper, once.
void allowPasswordPrompt(std::vector<std::string>& args);

// The argument that names a pin file: the path in double quotes with
// backslash escapes, "%" doubled; a path holding "${" cannot be named
// (ssh would expand it) and gives nothing.
std::optional<std::string> knownHostsOption(const std::string& pinPath);
// The same form for any file option ("IdentityFile", ...).
std::optional<std::string> pathOption(std::string_view name, const std::string& path);

// The hooks of the ssh configuration: its file, its forced options and the
// resolution of an alias. None until that feature is plugged in; a profile
// that asks for the configuration is then refused.
struct sshConfigHooks {
  std::function<result<std::string>()> configFile;
  std::function<std::vector<std::string>(const std::string& file, const profile& p)> args;
  // True when the alias reaches its server through a proxy.
  std::function<result<bool>(const context& ctx, const profile& p, const std::string& file)>
      behindProxy;
  // The profile to scan for host keys (host and port of the alias) and the
  // endpoint form of that address.
  std::function<result<std::pair<profile, std::string>>(const context& ctx, const profile& p)>
      scanTarget;
};
sshConfigHooks currentSSHConfigHooks();
void setSSHConfigHooks(sshConfigHooks hooks);

}  // namespace corvidel
