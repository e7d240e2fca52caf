// The engine's single state record, created at start and shared by every
// request for the life of the process. It owns every registry and record
// the subsystems work on, and hands each call the ones it needs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/browse.hpp"
#include "api/dispatcher.hpp"
#include "api/request.hpp"
#include "api/response.hpp"
#include "api/work_gate.hpp"
#include "assistant/ai.hpp"
#include "assistant/ai_cloud_chats.hpp"
#include "compare/comparison.hpp"
#include "core/context.hpp"
#include "ftp/demo_server.hpp"
#include "http/launch.hpp"
#include "servers/registry.hpp"
#include "ssh/ssh_client.hpp"
#include "sync/watch.hpp"
#include "system/keychain.hpp"
#include "transfer/bandwidth_limit.hpp"
#include "transfer/history.hpp"
#include "tools/remote_edit.hpp"
#include "tools/search_registry.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

// The demo server's folder inside the data folder.
inline constexpr std::string_view demoFolderName = "demo-server";

struct app {
  // The state of an engine on the data folder (an absolute path), with
  // every subsystem's actions admitted and none served until startFeatures.
  // Defined in features.cpp, the one unit that sees every subsystem.
  explicit app(std::string dataFolder = {});
  app(const app&) = delete;
  app& operator=(const app&) = delete;

  const std::string data;  // absolute path of the data folder
  std::string token;       // the API token, 48 hexadecimal characters
  std::string origin;      // "http://127.0.0.1:" and the port
  std::unique_ptr<launchCode> launch;  // only when the engine opened the browser itself

  // Every action with its class and checks; its handler served by startFeatures.
  actionTable actions;

  workGate gate;
  // Write for connect, disconnect, scheduled connect and forgetting a host
  // key; read for every user of a registry entry.
  std::shared_mutex connection;

  // The browse group's read slots: at most 4 reads at once per server
  // account, and 4 for this computer.
  browseSlots browsing;

  // Where remembered passwords are kept: the keyring.
  secretVault vault;

  // --- SSH and SFTP, the demo server and the connection registry ---
  sshClient ssh;
  demoServer demo;
  remoteConns conns;  // the open connection of each page tab

  // --- Transfers ---
  transferTracking transfers;  // every tracked operation, its limits and hooks
  std::mutex queueGate;        // one save-queue or load-queue at a time
  // The engine-wide speed limit, made from the settings on first use.
  std::once_flag bandwidthOnce;
  std::unique_ptr<bandwidthLimiter> bandwidthLimit;
  bandwidthLimiter& bandwidth();
  historyLog history;  // history.jsonl: one line per finished operation

  // --- Folder comparison ---
  comparisonSlot currentComparison;  // the scan that runs, if any
  // The SHA-256 of one scanned file on either side, for the content check
  // and the plans' digests; filled at start, empty while no hasher exists.
  contentDigests digests;

  // --- Sync profiles ---
  // Held around every read and every read-modify-write of sync-profiles.json;
  // holdSyncProfiles adds the lock of the other processes.
  std::mutex syncProfilesMu;

  // --- Zip archives ---
  // Called before every read of archive or file data by an archive
  // operation; tests hold a read there to show a stalled drive.
  std::function<void(const context&)> archiveBeforeRead;

  // --- File tools: name searches, folder sizes and the edit sessions of server files ---
  searchRegistry searches;
  searchRegistry sizes;
  editSessions edits;

  // --- The assistant ---
  std::mutex aiGate;          // one request to the local model service at a time
  localAIClient localModel;   // where that service listens and how long it may take

  // --- Corvidel AI, the hosted assistant: consent, chats and plan requests ---
  aiCloudChats aiChats;
  // Tests: called just before a server save of Zivi's change checks the
  // server file for the last time.
  std::function<void()> ziviBeforePublish;

  // --- Watch and upload ---
  // The folder watchers. Declared last, so they stop (and their uploads end)
  // before anything they use goes.
  watchRegistry watchers;

  // What the server subsystem works with, over this state.
  serverAccess servers();

  // The lock of a page tab's live connection, or nothing when the tab has no
  // registry entry.
  std::mutex* lockOfTab(const std::string& connectionId);

  // Runs one action of the browse group with its handler.
  response browse(const context& ctx, const request& req, actionHandler handler);

  // Dispatches one accepted API request.
  response handle(const context& ctx, const request& req);
};

}  // namespace corvidel
