/*
 * Mounts a tmpfs for the lifetime of one object; if that fails, mounted_ stays false, reason_ says
 * why and makeReadOnly() returns false.
 */
#include "scratch_mount.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvidel::testing {

scratchMount::scratchMount(std::string at, std::string size)
    : path_(std::move(at)), options_("size=" + size + ",mode=0755") {
  if (::geteuid() != 0) {
    reason_ = "mounting a second file system needs root";
    return;
  }
  ::mkdir(path_.c_str(), 0755);
  if (::mount("corvidel-test", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
    reason_ = std::string("tmpfs mount refused: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
}

scratchMount::~scratchMount() {
  // MNT_DETACH takes the mount out of the tree even while its files are open, so rmdir then meets
  // the plain folder.
  if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  ::rmdir(path_.c_str());
}

bool scratchMount::makeReadOnly() {
  return mounted_ && ::mount("corvidel-test", path_.c_str(), "tmpfs",
                             MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
}

}  // namespace corvidel::testing
