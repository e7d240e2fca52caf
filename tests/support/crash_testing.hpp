// Killing the engine in the middle of local work and judging what it left:
// a real SIGKILL of the engine process, a walk of the destination that
// tells hidden temporaries from items under final names, and the ageing of
// a leftover past the sweep's age.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "system/held_temporary.hpp"
#include "test_support.hpp"
#include "transfer_testing.hpp"

namespace corvidel::testing {

// Kills the engine at once; true once it has ended.
inline bool killEngine(engineProcess& engine) {
  if (::kill(engine.pid(), SIGKILL) != 0) return false;
  return waitFor([&] { return !engine.running(); }, std::chrono::seconds(60));
}

// Every item below `folder` under its own name ("f rel size", "d rel/"),
// not entering links, with the hidden temporaries and what lies inside them
// left out: what a user sees as finished.
inline std::vector<std::string> finishedItems(const std::string& folder) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const std::string name = it->path().filename();
    if (heldTemporaryName(name)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    const std::string rel = fs::relative(it->path(), folder);
    if (it->is_symlink()) out.push_back("l " + rel);
    else if (it->is_directory()) out.push_back("d " + rel + "/");
    else out.push_back("f " + rel + " " + std::to_string(it->file_size()));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The hidden temporaries directly in `folder`.
inline std::vector<std::string> leftoversIn(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (heldTemporaryName(e.path().filename().string())) out.push_back(e.path().filename());
  return out;
}

// Dates an item's modification `minutes` back, as a leftover of that age.
inline bool ageItem(const std::string& path, int minutes) {
  const std::time_t then = std::time(nullptr) - minutes * 60;
  timespec t[2] = {{then, 0}, {then, 0}};
  return ::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace corvidel::testing
