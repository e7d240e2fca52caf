// A small tmpfs mounted for one test, so that a test can reach a second file
// system (cross-device renames, the trash at the top of a mount) or a disk
// that fills up (a size of a few pages) or is read-only. Mounting
// needs root; without it the mount is not made and the test skips (fails
// under CI=true).
#pragma once

#include <string>

namespace corvidel::testing {

class scratchMount {
 public:
  // Mounts a tmpfs of `size` (tmpfs's own form: "8m", "256k") on a new
  // folder `at` (created if missing).
  explicit scratchMount(std::string at, std::string size = "8m");
  ~scratchMount();
  scratchMount(const scratchMount&) = delete;
  scratchMount& operator=(const scratchMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was not made, for the skip (or failure) message.
  const std::string& reason() const { return reason_; }
  const std::string& path() const { return path_; }
  // Makes the mount read-only (its files stay).
  bool makeReadOnly();

 private:
  std::string path_;
  std::string options_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace corvidel::testing
