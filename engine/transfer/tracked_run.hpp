// The runner of every tracked operation: single-file and folder transfers,
// copies between servers, update plans, local copies and server duplicates,
// archive runs. It makes the operation's progress and registers it under the
// page's transfer id, so `transfer-progress` and Stop find it, and removes it
// again on every way out; it bounds the run by the 24-hour limit and watches
// it for stalls; and it words the stop, stall or time limit that ended a run
// for its kind of work. What the work does in between is the caller's.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "transfer/stall_watch.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

// The kind of work a run does: it chooses the words of the run's problems.
enum class trackedWork {
  file,     // a single-file transfer or a copy between servers of a file
  folder,   // ... of a folder
  plan,     // an update plan, whose run words its own ends
  copy,     // a copy of local items or a duplicate of a server item
  archive,  // a new archive or an extraction
};

// What ended a run, once its watch stopped.
enum class trackedEnd {
  ran,        // the work ended by itself
  stopped,    // the user's Stop
  stalled,    // nothing moved for the stall limit
  timeLimit,  // the run reached its longest allowed time
};

class trackedRun {
 public:
  // Makes the run's contexts and progress under `parent`; nothing is
  // registered before `start`. `stage` names a copy's or archive's problems.
  trackedRun(activeTransfers& running, const transferLimits& limits, const context& parent, trackedWork work,
             std::string id, std::string stage = {});
  // Stops the watch, unregisters the progress and ends the run's contexts,
  // so nothing started under them outlives the run.
  ~trackedRun();
  trackedRun(const trackedRun&) = delete;
  trackedRun& operator=(const trackedRun&) = delete;

  // The operation's own context: Stop, the stall watch and the time limit
  // end it.
  const context& op() const { return contexts_.op; }
  // Replaces the operation's context with one derived from it (a speed
  // limit, a verifier), before `start`.
  void narrow(context derived) { contexts_.op = std::move(derived); }
  const std::shared_ptr<transferProgress>& progress() const { return progress_; }

  // Registers the progress under its id and starts the stall watch; BUSY,
  // and nothing registered, when another running operation has the id.
  [[nodiscard]] std::optional<problem> start();
  // Ends the stall watch: the progress's stalled mark is final afterwards.
  void stopWatch();
  // What ended the run; read after `stopWatch`.
  trackedEnd end() const;
  // The problem that takes the place of a failed run's own when a stop, a
  // stall or the time limit ended it, in its kind's words; none when the
  // work ended by itself, and for plans.
  std::optional<problem> endProblem() const;
  // When the run was registered: the start of its history line.
  std::chrono::system_clock::time_point started() const { return started_; }

 private:
  activeTransfers& running_;
  const transferLimits limits_;
  const context parent_;
  trackedContexts contexts_;
  const trackedWork work_;
  const std::string stage_;
  std::shared_ptr<transferProgress> progress_;
  bool registered_ = false;
  std::chrono::system_clock::time_point started_;
  std::optional<stallWatch> watch_;
};

}  // namespace corvidel
