#include "api/app.hpp"

namespace corvidel {

std::mutex* app::tabLock(const std::string& connectionId) {
  // The entry outlives the lock: only connect and disconnect replace
  // entries, and they pass the same work gate as every action that takes
  // this lock.
  auto entry = conn(*this, connectionId);
  return entry ? &entry->mu : nullptr;
}

}  // namespace corvidel
