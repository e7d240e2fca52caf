/*
 * Makes a temporary folder whose removal is tied to the life of an object. makeIn creates it,
 * opens the base and then the new folder beneath it, and reads its real path; a failure on the way
 * removes the still empty folder. The open parent and the entry's name are kept because remove()
 * works through them, not through the path.
 */
#include "system/private_folder.hpp"

#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvidel {

std::string temporaryFolderBase() {
  const char* t = std::getenv("TMPDIR");
  std::string base = t && *t ? t : P_tmpdir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base;
}

fallible<privateFolder> privateFolder::make(const std::string& prefix) {
  return makeIn(temporaryFolderBase(), prefix);
}

fallible<privateFolder> privateFolder::makeIn(const std::string& base, const std::string& prefix) {
  std::string pattern = base + "/" + prefix + "XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) return error::system(errno, "mkdtemp " + pattern);
  const std::string made(buffer.data());
  // With base "/tmp", "/tmp/job-a1B2c3" is cut at 5, leaving "job-a1B2c3".
  const std::string name = made.substr(base.size() + 1);
  auto parent = rooted::open(base);
  if (!parent) {
    (void)::rmdir(made.c_str());
    return parent.failure();
  }
  auto root = parent->openFolder(name, rooted::links::never);
  if (!root) {
    (void)parent->rmdir(name);
    return root.failure();
  }
  auto real = root->path();
  if (!real) {
    (void)parent->rmdir(name);
    return real.failure();
  }
  return privateFolder(std::make_unique<rooted>(std::move(*parent)), std::make_unique<rooted>(std::move(*root)),
                       name, *real);
}

privateFolder& privateFolder::operator=(privateFolder&& other) noexcept {
  if (this != &other) {
    remove();
    parent_ = std::move(other.parent_);
    root_ = std::move(other.root_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
  }
  return *this;
}

privateFolder::~privateFolder() { remove(); }

void privateFolder::remove() {
  // parent_ marks ownership: it is null after a move or an earlier removal, so a moved-from object
  // deletes nothing.
  if (!parent_) return;
  (void)parent_->removeAll(name_, rooted::links::never);
  parent_.reset();
  root_.reset();
}

fallible<std::uint64_t> diskFree(const std::string& folder) {
  struct statvfs s {};
  if (::statvfs(folder.c_str(), &s) != 0) return error::system(errno, "statvfs " + folder);
  return static_cast<std::uint64_t>(s.f_bavail) * static_cast<std::uint64_t>(s.f_frsize);
}

}  // namespace corvidel
