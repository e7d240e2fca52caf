// A folder copied in parallel over SFTP: the plan's folders made first on
// the run's own thread, then the files handed out one at a time to workers,
// one per request lane, over up to four sessions to the same server. The
// first problem of any worker stops all of them. The sessions live under a
// lingering context, so that copies a stop cancels can still clean up for a
// moment before their sessions end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/context.hpp"
#include "core/records.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/tree_transfer.hpp"

namespace corvidel {

// Request lanes per session for uploads; sessions per folder transfer, the
// main one included; how long the sessions outlive a stop. An upload runs at
// most 4 × 8 = 32 lanes.
inline constexpr int sftpUploadLanes = 8;
inline constexpr int sftpTreeSessions = 4;
inline constexpr std::chrono::seconds treeStopGrace{5};

// Opens n further sessions to the same server and runs `use` on each; returns
// when all have ended. A session that cannot be had is simply not there.
using sftpExtraSessions =
    std::function<void(int n, const context& stop, const std::function<void(wire&)>& use)>;
// Reserves one extra session; an empty release means it was refused.
using extraReservation = std::function<std::function<void()>()>;

// What one lane serves with; the workers call it once per lane and return
// when every lane has returned.
using treeServe = std::function<void(const treeCopier&)>;
using treeWorkers = std::function<void(const context& run, const treeServe& serve)>;

// The parallel run of a plan: the present count and the first problem, in
// the stop form.
treeRun parallelTree(const context& ctx, const treePlan& plan, const std::string& destination,
                     transferProgress& progress, const folderCreator& create, const treeResume* resume,
                     const treeWorkers& workers);

// The workers of an SFTP run: lanes on the main session and on the extra
// sessions (none when `extras` is empty), each lane with the copier that
// `makeCopier` binds to it and to the run's context.
using laneCopierMaker = std::function<treeCopier(wire& lane, const context& stop)>;
treeWorkers sftpWorkers(wire& main, int laneCount, std::size_t files, const sftpExtraSessions& extras,
                        const laneCopierMaker& makeCopier);

// The opener of extra sessions for the account: none when the engine does
// not share OpenSSH connections. Each session is reserved first and opened
// under `ctx`; the profile must outlive the opener.
sftpExtraSessions extraSessions(sshClient& ssh, const context& ctx, const profile& p, extraReservation reserve);

// A context with the parent's values but not its end: it ends when
// cancelled, or `grace` after the parent ended. Destroying it cancels it.
class lingering {
 public:
  lingering(const context& parent, std::chrono::milliseconds grace);
  ~lingering();
  lingering(const lingering&) = delete;
  lingering& operator=(const lingering&) = delete;

  const context& ctx() const { return ctx_; }
  void cancel() const { ctx_.cancel(); }

 private:
  struct ends {
    std::mutex mu;
    std::condition_variable cv;
    bool parent = false, own = false;
  };
  context ctx_;
  std::shared_ptr<ends> ends_ = std::make_shared<ends>();
  context::hook parentHook_, ownHook_;
  std::jthread watcher_;
};
std::unique_ptr<lingering> lingerContext(const context& parent, std::chrono::milliseconds grace);

}  // namespace corvidel
