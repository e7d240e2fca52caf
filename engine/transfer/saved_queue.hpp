// The saved transfer queue: queue.json in the data folder, the page's copy of
// its queue so that nothing is lost when the application quits. The page
// saves the whole queue after every change and loads it once at start; the
// engine checks every job on both ways, replaces the file atomically and
// never writes over a file it could not read (that one is set aside under a
// new name first).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/problem.hpp"
#include "core/records.hpp"
#include "system/store_file.hpp"

namespace corvidel {

inline constexpr std::string_view queueFileName = "queue.json";

// A queue the page could hardly fill by hand; its file stays far below the
// byte limit for ordinary paths.
inline constexpr std::size_t queueJobLimit = 2000;
// The largest queue.json read or written: about 2,000 jobs with long paths,
// filter summaries and problems, and never more than a start can afford to
// read and decode.
inline constexpr std::size_t queueFileLimit = 4 * 1024 * 1024;
// Its temporary files: ".queue-<hex>.json".
inline constexpr storeTemporary queueTemporary{"queue", ".json"};
// The lock file every process holds while it saves queue.json, or reads it
// and sets it aside.
inline constexpr std::string_view queueLockName = "queue.lock";
// How many numbered set-aside names ("-1" to "-99") follow the plain one.
inline constexpr int queueSetAsideTries = 99;

// The internal reason of the first rule a queue breaks ("too many queued
// items", "invalid queued item", ...), or nothing when it is sound. The
// reasons are never shown: a save answers QUEUE_STORE, a load sets the file
// aside.
std::optional<std::string> validateQueue(const std::vector<queuedJob>& jobs,
                                         const patternCheck& patterns = nullptr);

// What a load found: the jobs, and the warning when the file was set aside.
struct loadedQueue {
  std::vector<queuedJob> jobs;
  std::optional<problem> notice;
};

// The file work on a given folder and clock (the set-aside name carries the
// UTC time `now`), each under the queue's lock. `patterns` checks each job's
// own skip and keep patterns.
[[nodiscard]] std::optional<problem> saveQueueFile(const std::string& folder, const std::vector<queuedJob>& jobs,
                                                   const patternCheck& patterns = nullptr);
result<loadedQueue> loadQueueFile(const std::string& folder, std::time_t now,
                                  const patternCheck& patterns = nullptr);

// The problem of every failed save or restore.
problem queueStoreProblem(std::string stage);
// The problem of a job that was running when the last process quit.
problem interruptedProblem();

}  // namespace corvidel
