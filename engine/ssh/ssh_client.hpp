// The SSH client's state, one record for the life of the engine: the data
// folder its pins and master sockets are named from, the OpenSSH masters it
// started, the host-key scans it keeps, the back-off after failed attempts,
// and the use of the ssh configuration.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/backoff.hpp"
#include "ssh/host_keys.hpp"
#include "system/process_handle.hpp"

namespace corvidel {

// The channels of the masters of one socket path: the sessions handed out
// over it and not yet ended, how many of those started, and the most
// channels its server was seen to serve at once (0: no limit seen). The
// limit is kept for the engine's life, across masters of the same account,
// so later work does not wait for a channel the server will not serve.
struct masterChannels {
  int handedOut = 0;
  int started = 0;
  int served = 0;
};

// The master of one account (one socket path). `turn` serialises the check,
// start and end of the account's master, so two sessions of the account
// never start two, and one account's slow master holds up no other. The
// master's process, as the master itself named it in its answer to a check
// and as it was found running for this socket, is known only to the holder
// of `turn`; none until a check told it.
struct accountMaster {
  std::timed_mutex turn;
  std::optional<processIdentity> process;
};

// The masters this engine started, by socket path, each with its profile
// (without password), the channels of every socket sessions used, and each
// account's master. `mu` guards the maps and the channel counts, and is
// held only for a change; never while a turn is waited for.
struct sshShares {
  std::mutex mu;
  std::map<std::string, profile> sockets;
  std::map<std::string, masterChannels> channels;
  std::map<std::string, std::shared_ptr<accountMaster>> masters;
};

// The use of the ssh configuration: its file, its forced options and the
// resolution of an alias. Empty until that feature is plugged in; a profile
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

struct sshClient {
  explicit sshClient(std::string dataFolder = {}) : data(std::move(dataFolder)) {}
  sshClient(const sshClient&) = delete;
  sshClient& operator=(const sshClient&) = delete;

  std::string data;          // the data folder: pin files, names of master sockets
  sshShares shares;          // the OpenSSH masters this engine started
  scanCache scans;           // host-key scans of the last 300 seconds
  connectionBackoff backoff; // pauses after failed connection attempts
  sshConfigHooks config;     // filled at start when the configuration is used
  // Sessions of one account share one OpenSSH master (always on; tests turn
  // it off to see a session connect on its own).
  bool share = true;
  std::string helper;        // the password helper program; empty: this executable
};

}  // namespace corvidel
