// A private temporary folder of this computer for one operation: made by
// mkdtemp in $TMPDIR (else the system's temporary folder), mode 0700, held
// open, and removed with everything in it when the holder goes, by a walk
// that never follows a link. Its path is the real one of the open folder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.hpp"
#include "system/rooted.hpp"

namespace corvidel {

// The folder new private temporary folders go into: $TMPDIR when set and
// not empty, else P_tmpdir.
std::string temporaryFolderBase();

class privateFolder {
 public:
  // A new folder named `prefix` and random characters; the error of mkdtemp
  // or of opening it.
  static fallible<privateFolder> make(const std::string& prefix);
  // The same inside the folder `base` (an absolute path).
  static fallible<privateFolder> makeIn(const std::string& base, const std::string& prefix);

  privateFolder(privateFolder&&) noexcept = default;
  privateFolder& operator=(privateFolder&&) noexcept;
  privateFolder(const privateFolder&) = delete;
  privateFolder& operator=(const privateFolder&) = delete;
  ~privateFolder();

  const std::string& path() const { return path_; }
  const rooted& root() const { return *root_; }
  // Removes the folder now; later calls do nothing.
  void remove();

 private:
  privateFolder(std::unique_ptr<rooted> parent, std::unique_ptr<rooted> root, std::string name, std::string path)
      : parent_(std::move(parent)), root_(std::move(root)), name_(std::move(name)), path_(std::move(path)) {}
  std::unique_ptr<rooted> parent_;  // the folder that holds it
  std::unique_ptr<rooted> root_;
  std::string name_;
  std::string path_;
};

// The bytes available to this user on the file system of the folder: the
// available blocks times the fragment size (statvfs).
fallible<std::uint64_t> diskFree(const std::string& folder);

}  // namespace corvidel
