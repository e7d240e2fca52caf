// The registry of long read-only walks (name searches, folder sizes) found
// by an id the page chose, with progress and cancellation. A cancel that
// arrives before its job registered is remembered, so a Stop that overtakes
// its own job still stops it the moment it starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvidel {

// Early cancels kept, newest last.
inline constexpr std::size_t searchEarlyCancels = 32;

// ^[A-Za-z0-9_-]{1,128}$
bool validJobId(std::string_view id);

struct searchOperation {
  std::function<void()> cancel;       // the cancel of the job's context
  std::atomic<std::int64_t> scanned{0};  // raised by the walk, read without the lock
};

class searchRegistry {
 public:
  // A new operation for the id; none while the id runs. An id cancelled
  // early is cancelled at once.
  std::shared_ptr<searchOperation> start(const std::string& id, std::function<void()> cancel);
  // Forgets the id while it still names this operation.
  void finish(const std::string& id, const std::shared_ptr<searchOperation>& op);
  // Cancels the running job, or remembers the id.
  void cancel(const std::string& id);
  std::shared_ptr<searchOperation> find(const std::string& id);

 private:
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<searchOperation>> running_;
  std::deque<std::string> cancelled_;
};

}  // namespace corvidel
