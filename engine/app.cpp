#include "app.hpp"

namespace corvidel {

std::mutex* app::tabLock(const std::string&) {
  // No tab has a live connection until the connection registry holds one.
  return nullptr;
}

}  // namespace corvidel
