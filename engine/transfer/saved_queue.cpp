#include "transfer/saved_queue.hpp"

#include <cerrno>
#include <mutex>
#include <set>

#include "core/json_fields.hpp"
#include "core/profile.hpp"
#include "system/atomic_file.hpp"
#include "system/file_lock.hpp"
#include "system/set_aside.hpp"
#include "system/store_file.hpp"

namespace corvidel {

namespace {

// At most 200 left-out paths are kept per job, as the filters report them.
constexpr std::size_t excludedItemLimit = 200;

// Held by a save, and by a load that found the file unreadable and sets it
// aside: a save of another thread or process between that read and the
// rename would be set aside in its place, and the good queue lost with it.
std::mutex queueFileMu;

fallible<storeLock> holdQueue(const std::string& folder) {
  return storeLock::take(queueFileMu, folder, queueLockName);
}

bool oneOf(std::string_view value, std::initializer_list<std::string_view> allowed) {
  for (auto v : allowed)
    if (value == v) return true;
  return false;
}

std::optional<std::string> checkJob(const queuedJob& job, std::set<std::int64_t>& seen,
                                    const patternCheck& patterns) {
  const std::string invalid = "invalid queued item";
  if (job.id <= 0 || !seen.insert(job.id).second) return invalid;
  if (job.name.empty() || job.source.empty() || job.path.empty()) return invalid;
  if (!oneOf(job.direction, {"upload", "download", "relay"})) return invalid;
  if (!oneOf(job.kind, {"", "file", "folder"})) return invalid;
  if (checkConnectionID(job.connectionId)) return "invalid queued connection";
  if (checked(job.profile).fault) return "invalid queued server";
  if (job.direction == "relay") {
    if (!job.sourceProfile || checkConnectionID(job.sourceConnectionId))
      return "invalid queued copy between servers";
    if (checked(*job.sourceProfile).fault) return "invalid queued source server";
  } else if (job.sourceProfile || !job.sourceConnectionId.empty() || !job.sourceSiteId.empty()) {
    return invalid;
  }
  if (patterns) {
    for (const auto* list : {&job.jobExclude, &job.jobInclude})
      if (!list->empty() && patterns(*list)) return "invalid queued filter patterns";
  }
  if (job.excluded) {
    const auto& e = *job.excluded;
    if (e.count < 0 || static_cast<std::size_t>(e.count) < e.items.size() ||
        e.items.size() > excludedItemLimit)
      return "invalid queued filter summary";
  }
  if (!oneOf(job.status, {"Waiting", "Transferring", "Complete", "Failed", "Cancelled"}))
    return "invalid queued status";
  return std::nullopt;
}

// The queue as queue.json holds it. A profile's password has no JSON key, so
// no job can carry one into the file.
std::string encodeQueue(const std::vector<queuedJob>& jobs) {
  std::string out;
  json_fields::writeValue(out, jobs);
  return out;
}

// The reason a file cannot be taken as the queue, or the jobs.
outcome<std::vector<queuedJob>, std::string> decodeQueue(const std::string& text, const patternCheck& patterns) {
  if (text.size() > queueFileLimit) return std::string("queue too large");
  auto parsed = parseJSON(text);
  // parseJSON accepts one value and white space after it, nothing else.
  if (!parsed) return std::string("queue is not JSON, or trailing data after queue");
  if (!parsed->is_array()) return std::string("queue is not a JSON array");
  std::vector<queuedJob> jobs;
  if (auto e = json_fields::decodeValue(*parsed, jobs))
    return "invalid queued item: " + e->where + " " + e->what;
  if (auto why = validateQueue(jobs, patterns)) return *why;
  return jobs;
}

// The queue on disk: none when there is no file, else the jobs or the
// reason it cannot be taken as the queue.
std::optional<outcome<std::vector<queuedJob>, std::string>> readQueue(const std::string& folder,
                                                                      const patternCheck& patterns) {
  std::string text;
  auto readFailure = readStoreFile(folder + "/" + std::string(queueFileName), queueFileLimit, text);
  if (readFailure && readFailure->is(ENOENT)) return std::nullopt;
  if (readFailure) return outcome<std::vector<queuedJob>, std::string>(std::string("queue unreadable"));
  return decodeQueue(text, patterns);
}

}  // namespace

std::optional<std::string> validateQueue(const std::vector<queuedJob>& jobs, const patternCheck& patterns) {
  if (jobs.size() > queueJobLimit) return "too many queued items";
  std::set<std::int64_t> seen;
  for (const auto& job : jobs)
    if (auto why = checkJob(job, seen, patterns)) return why;
  return std::nullopt;
}

problem queueStoreProblem(std::string stage) {
  return issue(std::move(stage), "QUEUE_STORE", "The transfer queue could not be saved or restored",
               "Check access to Corvidel's settings folder. Keep Corvidel open until your "
               "transfers finish.");
}

problem interruptedProblem() {
  problem p = issue("Restore transfer", "TRANSFER_INTERRUPTED", "This transfer was interrupted",
                    "Check the destination for a complete or partial copy before submitting it "
                    "again. Waiting transfers can be resumed after reconnecting.");
  p.noRetry = true;
  return p;
}

std::optional<problem> saveQueueFile(const std::string& folder, const std::vector<queuedJob>& jobs,
                                     const patternCheck& patterns) {
  if (validateQueue(jobs, patterns)) return queueStoreProblem("Save transfer queue");
  std::string text = encodeQueue(jobs);
  if (text.size() > queueFileLimit) return queueStoreProblem("Save transfer queue");
  auto held = holdQueue(folder);
  if (!held) return withStoreCause(queueStoreProblem("Save transfer queue"), held.failure());
  if (auto e = writeFileAtomic(folder, queueFileName, text, queueTemporary.prefix, queueTemporary.suffix))
    return withStoreCause(queueStoreProblem("Save transfer queue"), *e);
  return std::nullopt;
}

result<loadedQueue> loadQueueFile(const std::string& folder, std::time_t now, const patternCheck& patterns) {
  auto decoded = readQueue(folder, patterns);
  if (!decoded) return loadedQueue{};
  // Set aside only what is still unreadable once the queue is held, and
  // while it is: a save since the first read put a whole queue there.
  std::optional<storeLock> held;
  if (!*decoded) {
    auto taken = holdQueue(folder);
    if (!taken) return queueStoreProblem("Restore transfer queue");
    held.emplace(std::move(*taken));
    decoded = readQueue(folder, patterns);
    if (!decoded) return loadedQueue{};
  }
  if (!*decoded) {
    auto moved = setAsideFile(folder, queueFileName, "queue-unreadable-", now, queueSetAsideTries);
    if (!moved) return queueStoreProblem("Restore transfer queue");
    loadedQueue out;
    out.notice = warningIssue("Restore transfer queue", "QUEUE_SET_ASIDE",
                              "The saved transfer queue could not be read",
                              "Corvidel started with an empty queue and kept the old file as " + *moved +
                                  " in its settings folder. Add the transfers again if they are still "
                                  "needed.");
    return out;
  }
  loadedQueue out{std::move(**decoded), std::nullopt};
  for (auto& job : out.jobs) {
    if (job.status != "Transferring") continue;
    job.status = "Failed";
    job.error = interruptedProblem();
  }
  return out;
}

}  // namespace corvidel
