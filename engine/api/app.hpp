// The engine's single state record, created at start and shared by every
// request for the life of the process.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/api.hpp"
#include "ssh/backoff.hpp"
#include "api/browse.hpp"
#include "servers/connections.hpp"
#include "core/context.hpp"
#include "ssh/host_keys.hpp"
#include "http/launch.hpp"
#include "ssh/ssh_share.hpp"
#include "transfer/transfer_progress.hpp"
#include "api/work_gate.hpp"

namespace corvidel {

struct app {
  std::string data;    // absolute path of the data folder
  std::string token;   // the API token, 48 hexadecimal characters
  std::string origin;  // "http://127.0.0.1:" and the port
  std::unique_ptr<launchCode> launch;  // only when the engine opened the browser itself

  workGate gate;
  // Write for connect, disconnect, scheduled connect and forgetting a host
  // key; read for every user of a registry entry.
  std::shared_mutex connection;

  // The browse group's read slots: at most 4 reads at once per server
  // account, and 4 for this computer.
  browseSlots browsing;

  bool sshShare = true;

  // --- SSH and SFTP, and the connection registry ---
  sshShares sshShared;       // the OpenSSH masters this engine started
  scanCache scans;           // host-key scans of the last 300 seconds
  connectionBackoff backoff; // pauses after failed connection attempts
  remoteConns conns;         // the open connection of each page tab

  // --- Transfers ---
  activeTransfers running;       // every tracked operation, by transfer id
  transferLimits transferTimes;  // the time limit and the stall watch of each
  std::mutex queueGate;          // one save-queue or load-queue at a time

  // The lock of a page tab's live connection, or nothing when the tab has no
  // registry entry.
  std::mutex* tabLock(const std::string& connectionId);

  // Dispatches one accepted API request.
  response handle(const context& ctx, const request& req);
};

}  // namespace corvidel
