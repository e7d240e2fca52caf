/*
 * Ties one operation's registration, stall watch and contexts to the lifetime of a single object,
 * and turns the way it ended into a problem worded for the user. Construction builds the contexts
 * and the progress, start() registers that progress and begins watching, and destruction undoes
 * both. After stopWatch(), end() reads the marks on the progress and then the bounded context, and
 * endProblem() chooses the words by kind of work. Reading before the watch has stopped could miss
 * a stall it marks a moment later.
 */
#include "transfer/tracked_run.hpp"

namespace corvidel {

namespace {

bool transferWork(trackedWork work) {
  return work == trackedWork::file || work == trackedWork::folder || work == trackedWork::plan;
}

// Plans count as transfers here, so a copy or an archive gets the second wording, the only one
// marked noRetry.
problem alreadyRunning(trackedWork work) {
  if (transferWork(work))
    return issue("Wait", "BUSY", "This transfer is already running",
                 "Wait for it to finish, then check its status in Transfers.");
  problem p = issue("Wait", "BUSY", "This operation is already running", "Wait for it to finish, then try again.");
  p.noRetry = true;
  return p;
}

// A transfer's end: a folder keeps the files already copied, and none of
// its ends is retried file by file.
problem transferEnded(trackedEnd end, bool folder, const transferLimits& limits) {
  problem p;
  switch (end) {
    case trackedEnd::stopped:
      p = issue("Stop transfer", "TRANSFER_CANCELLED", "Transfer stopped",
                folder ? "Files already copied are kept. Check the destination folder before sending it again."
                       : "Check the destination for a complete, partial or temporary file before sending it again.");
      // Returns here because the assignment after the switch would set noRetry back to false for a
      // single file.
      p.noRetry = true;
      return p;
    case trackedEnd::stalled: {
      const std::string quiet = "No data moved for " + describeDuration(limits.stall) + ".";
      p = issue("Transfer", "TRANSFER_STALLED", "The transfer stopped making progress",
                folder ? quiet + " Files already copied are kept. Check the destination folder before sending it again."
                       : quiet + " Check the network and the server, then try again. The destination may hold a "
                                 "partial or temporary file.");
      break;
    }
    // trackedEnd::ran would land here too, so endProblem() must return before asking for words
    // when the work ended by itself.
    default:
      p = issue("Transfer", "TRANSFER_TIME_LIMIT",
                "The transfer reached the " + describeDuration(limits.maxDuration) + " limit",
                "Split the transfer into smaller parts and try again. The destination may hold a partial or "
                "temporary file.");
      break;
  }
  p.noRetry = folder;
  return p;
}

// A copy's end keeps the items finished before it; an archive keeps nothing.
problem copyEnded(trackedEnd end, const std::string& stage, const transferLimits& limits) {
  switch (end) {
    case trackedEnd::stopped:
      return issue(stage, "COPY_CANCELLED", "Copy stopped",
                   "Items finished before the stop are kept. The unfinished copy was removed.");
    case trackedEnd::stalled:
      return issue(stage, "COPY_STALLED", "The copy stopped making progress",
                   "Items finished before it stopped are kept. Check the drive and the connection, then try again.");
    default:
      return issue(stage, "COPY_TIME_LIMIT", "The copy reached the " + describeDuration(limits.maxDuration) + " limit",
                   "Items finished before it stopped are kept. Choose fewer items and try again.");
  }
}

problem archiveEnded(trackedEnd end, const std::string& stage, const transferLimits& limits) {
  switch (end) {
    case trackedEnd::stopped:
      return issue(stage, "ARCHIVE_CANCELLED", "Stopped", "Nothing was kept. Start it again when you are ready.");
    case trackedEnd::stalled:
      return issue(stage, "ARCHIVE_STALLED", "The operation stopped making progress",
                   "Nothing was kept. Check the drive, then try again.");
    default:
      return issue(stage, "ARCHIVE_TIME_LIMIT",
                   "The operation reached the " + describeDuration(limits.maxDuration) + " limit",
                   "Nothing was kept. Choose fewer items and try again.");
  }
}

}  // namespace

// The cancel callback holds its own copy of the op context, so it needs neither this object nor a
// later state of contexts_. Stop still reaches a context put in by narrow() only because that one
// is derived from this one.
trackedRun::trackedRun(activeTransfers& running, const transferLimits& limits, const context& parent,
                       trackedWork work, std::string id, std::string stage)
    : running_(running),
      limits_(limits),
      parent_(parent),
      contexts_(parent, limits),
      work_(work),
      stage_(std::move(stage)),
      progress_(std::make_shared<transferProgress>(
          std::move(id), [op = contexts_.op] { op.cancel(); }, work == trackedWork::plan)) {}

trackedRun::~trackedRun() {
  watch_.reset();
  // A run that start() refused never registered; the entry under its id belongs to the other run
  // and must stay.
  if (registered_) running_.remove(progress_);
}

std::optional<problem> trackedRun::start() {
  // Registration comes first, so a refused run has no watch and no start time.
  if (!running_.add(progress_)) return alreadyRunning(work_);
  registered_ = true;
  started_ = std::chrono::system_clock::now();
  // The watch is given the op context as it stands now, which is why narrow() has to come before
  // start().
  watch_.emplace(*progress_, contexts_.op, limits_.stall);
  return std::nullopt;
}

void trackedRun::stopWatch() {
  // Empty when start() was refused or not called. Stopping keeps the object; the destructor drops
  // it.
  if (watch_) watch_->stop();
}

trackedEnd trackedRun::end() const {
  // The order sets which cause wins when several hold: a user's Stop hides a stall, and a stall
  // hides the time limit.
  if (progress_->cancelled()) return trackedEnd::stopped;
  if (progress_->stalled()) return trackedEnd::stalled;
  // The page that went away ends the run too, but that is no limit of ours.
  if (!parent_.done()) {
    // Only a deadline counts as the time limit. Any other end of the bounded context is reported
    // as ran, which leaves the work's own error in place.
    auto why = contexts_.bounded.err();
    if (why && why->type() == error::kind::deadline) return trackedEnd::timeLimit;
  }
  return trackedEnd::ran;
}

std::optional<problem> trackedRun::endProblem() const {
  const trackedEnd how = end();
  if (how == trackedEnd::ran) return std::nullopt;
  switch (work_) {
    case trackedWork::file:
    case trackedWork::folder:
      return transferEnded(how, work_ == trackedWork::folder, limits_);
    case trackedWork::plan:
      return std::nullopt;
    case trackedWork::copy:
      return copyEnded(how, stage_, limits_);
    case trackedWork::archive:
      return archiveEnded(how, stage_, limits_);
  }
  return std::nullopt;
}

}  // namespace corvidel
