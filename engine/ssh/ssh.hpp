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
#include "ssh/ssh_client.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

// OpenSSH's own connect limit and keep-alive, in seconds.
inline constexpr int sshConnectTimeout = 8;
inline constexpr int sshAliveInterval = 10;
inline constexpr int sshAliveCountMax = 2;
// The pipes to the ssh child hold half of a transfer's window (64 requests of
// 32 KiB), so ssh and the engine trade data in large steps.
inline constexpr std::size_t sftpPipeBuffer = 1 << 20;

// A session over a running master gets the SFTP VERSION reply within this,
// or it is abandoned: some servers take a channel on a busy connection and
// never answer it. A session that is not extra may be signed in directly by
// ssh when the master cannot open one more, so it gets OpenSSH's connect
// limit on top.
inline constexpr std::chrono::seconds sftpVersionLimit{5};
inline constexpr std::chrono::seconds sftpVersionLimitSigningIn =
    sftpVersionLimit + std::chrono::seconds(sshConnectTimeout);

// After the work, ssh ends once the server closed the session, which takes
// a round trip; a server that stopped answering never closes it, so ssh is
// given this long, then asked to end, then killed as long again later. The
// work is over by then: nothing is lost but the wait.
inline constexpr std::chrono::seconds sshExitGrace{3};

// Time limits the callers pass.
inline constexpr std::chrono::seconds sessionListLimit{18};
inline constexpr std::chrono::seconds sessionItemLimit{25};

using sessionWork = std::function<std::optional<problem>(wire&)>;

// CONNECTION_CLOSED: the session ended under the work (its time limit, a
// cancel, or the child killed).
problem connectionEnded();
// SSH_CONFIG: the profile asks for ~/.ssh/config and this engine was started
// without the means to read it.
problem sshConfigUnavailable();

// Opens a session for the profile, runs `work` on it on this thread, and
// ends it. The first problem before the work, the work's own, or none. The
// profile carries the account's password when it signs in with one.
// `extra` asks for one more session over an already running master.
[[nodiscard]] std::optional<problem> openSession(sshClient& ssh, const context& parent, const profile& p,
                                                 std::chrono::milliseconds timeout, bool extra,
                                                 const sessionWork& work);

}  // namespace corvidel
