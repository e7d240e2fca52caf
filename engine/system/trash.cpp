#include "system/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "system/atomic_file.hpp"
#include "system/exclusive_rename.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

namespace {

constexpr std::string_view unavailableText = "the Trash is unavailable for this item";
constexpr std::string_view failedText = "the item could not be moved to the Trash";
constexpr std::string_view infoSuffix = ".trashinfo";
constexpr mode_t trashFolderMode = 0700;
constexpr std::size_t maxNameBytes = 255;  // NAME_MAX of every Linux file system
// Trash names tried for one item: the name itself and "name.2" to
// "name.16", then random suffixes; a trash with that many items of one name
// is full of old copies, not of a race.
constexpr int numberedNames = 16;
constexpr int randomNames = 16;
// Guards the climb to the top of a mount against a looping ".." chain.
constexpr int maxFolderDepth = 2048;

struct mountId {
  std::uint64_t id = 0;
  bool operator==(const mountId&) const = default;
};

// The mount an item lies on; the mount id tells bind mounts of one device
// apart, which rename refuses to cross just like two devices.
std::optional<mountId> mountOf(int folderFd, const char* name, int flags) {
  struct statx sx {};
  if (::statx(folderFd, name, flags | AT_STATX_SYNC_AS_STAT, STATX_MNT_ID, &sx) != 0)
    return std::nullopt;
  if (sx.stx_mask & STATX_MNT_ID) return mountId{sx.stx_mnt_id};
  return mountId{(std::uint64_t{sx.stx_dev_major} << 32) | sx.stx_dev_minor};
}

std::optional<mountId> folderMount(int fd) { return mountOf(fd, "", AT_EMPTY_PATH); }

std::string pathOf(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), out.data(), out.size());
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Opens (creating it when missing) a folder the current user owns and no
// link replaces: a trash folder someone else prepared is not ours to use.
uniqueFd openOwnFolder(int parentFd, const char* name) {
  if (::mkdirat(parentFd, name, trashFolderMode) != 0 && errno != EEXIST) return {};
  uniqueFd fd(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return {};
  return fd;
}

struct trashCan {
  uniqueFd files, info;
  std::string filesPath;  // where trashed items land, for the returned path
  std::string topdir;     // "" for the home trash, whose info holds absolute paths
};

std::optional<trashCan> openCan(uniqueFd base, std::string basePath, std::string topdir) {
  if (!base) return std::nullopt;
  trashCan can;
  can.files = openOwnFolder(base.get(), "files");
  can.info = openOwnFolder(base.get(), "info");
  if (!can.files || !can.info) return std::nullopt;
  can.filesPath = std::move(basePath) + "/files";
  can.topdir = std::move(topdir);
  return can;
}

std::string homeTrashPath() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/')
    return cleanPath(std::string(data) + "/Trash");
  auto home = homeFolder();
  if (!home) return {};
  return cleanPath(*home + "/.local/share/Trash");
}

// The mount of a path that may not exist yet: that of its nearest existing folder.
std::optional<mountId> mountOfPath(std::string path) {
  while (!path.empty()) {
    if (auto m = mountOf(AT_FDCWD, path.c_str(), 0)) return m;
    if (errno != ENOENT || path == "/") return std::nullopt;
    path = path.substr(0, std::max<std::size_t>(path.rfind('/'), 1));
  }
  return std::nullopt;
}

std::optional<trashCan> homeTrash(const std::string& path) {
  if (makeFolders(path, trashFolderMode)) return std::nullopt;
  uniqueFd base(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return openCan(std::move(base), path, "");
}

// The highest folder above `folderFd` that is still on the same mount.
uniqueFd topOfMount(int folderFd, mountId mount) {
  uniqueFd current(::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int depth = 0; current && depth < maxFolderDepth; ++depth) {
    uniqueFd up(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up) return current;
    struct stat here {}, above {};
    if (::fstat(current.get(), &here) != 0 || ::fstat(up.get(), &above) != 0) return current;
    if (here.st_dev == above.st_dev && here.st_ino == above.st_ino) return current;  // "/"
    if (folderMount(up.get()) != std::optional<mountId>(mount)) return current;
    current = std::move(up);
  }
  return {};
}

std::optional<trashCan> topdirTrash(int folderFd, mountId mount) {
  uniqueFd top = topOfMount(folderFd, mount);
  if (!top) return std::nullopt;
  std::string topPath = pathOf(top.get());
  if (topPath.empty()) return std::nullopt;
  const std::string uid = std::to_string(::geteuid());
  const std::string base = topPath == "/" ? "" : topPath;

  // An administrator's shared .Trash: a real folder (no link) with the
  // sticky bit, so users cannot remove each other's trash folders.
  struct stat shared {};
  if (::fstatat(top.get(), ".Trash", &shared, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(shared.st_mode) &&
      (shared.st_mode & S_ISVTX)) {
    uniqueFd sharedFd(::openat(top.get(), ".Trash", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sharedFd) {
      if (auto can = openCan(openOwnFolder(sharedFd.get(), uid.c_str()), base + "/.Trash/" + uid, topPath))
        return can;
    }
  }
  const std::string own = ".Trash-" + uid;
  return openCan(openOwnFolder(top.get(), own.c_str()), base + "/" + own, topPath);
}

// Path= of the info file: URL-escaped bytes, every "/" kept.
std::string escapedPath(std::string_view path) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0x0f];
    }
  }
  return out;
}

std::string infoText(const std::string& originalPath) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  return "[Trash Info]\nPath=" + escapedPath(originalPath) + "\nDeletionDate=" + date + "\n";
}

// The candidate trash name of try `n`, short enough for its ".trashinfo"
// companion; a cut never splits a UTF-8 sequence.
std::string candidateName(const std::string& name, int n) {
  std::string suffix;
  if (n > 1 && n <= numberedNames) {
    suffix = "." + std::to_string(n);
  } else if (n > numberedNames) {
    unsigned char random[4];
    if (randomBytes(random, sizeof random)) return {};
    suffix = "." + hexText(random, sizeof random);
  }
  std::size_t room = maxNameBytes - infoSuffix.size() - suffix.size();
  std::string base = name;
  if (base.size() > room) {
    std::size_t cut = room;
    while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xc0) == 0x80) --cut;
    base.resize(cut);
  }
  return base + suffix;
}

error renameFailure(const error& e) {
  if (e.is(ENOENT)) return error::system(ENOENT, "trash");
  if (e.is(EACCES) || e.is(EPERM)) return error::system(e.is(EACCES) ? EACCES : EPERM, "trash");
  if (e.is(EXDEV) || e.is(EROFS)) return errTrashUnavailable();
  return error::text(std::string(failedText));
}

// Without exclusive rename in the trash's file system, the info file we
// created exclusively still reserves the name: check it is free, then rename.
[[nodiscard]] std::optional<error> renameIntoCan(int folderFd, const std::string& name, const trashCan& can,
                                   const std::string& trashName) {
  auto e = renameExclusiveAt(folderFd, name, can.files.get(), trashName);
  if (!e || !exclusiveRenameUnsupported(*e)) return e;
  struct stat st {};
  if (::fstatat(can.files.get(), trashName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return error::system(EEXIST, "rename " + trashName);
  if (::renameat(folderFd, name.c_str(), can.files.get(), trashName.c_str()) != 0)
    return error::system(errno, "rename " + name);
  return std::nullopt;
}

}  // namespace

error errTrashUnavailable() { return error::of(error::kind::trashUnavailable, std::string(unavailableText)); }

bool isTrashUnavailable(const error& e) { return e.find(error::kind::trashUnavailable) != nullptr; }

fallible<std::string> moveToTrash(const rooted& folder, const std::string& name) {
  if (!validName(name)) return error::text(std::string(failedText));
  const int folderFd = folder.fd();

  // The folder's path now, not when it was opened: it may have been renamed.
  struct stat folderInfo {};
  if (::fstat(folderFd, &folderInfo) != 0) return error::text(std::string(failedText));
  if (folderInfo.st_nlink == 0) return error::system(ENOENT, "trash: folder removed");
  const std::string folderPath = pathOf(folderFd);
  if (folderPath.empty() || folderPath.front() != '/') return error::text(std::string(failedText));

  struct stat item {};
  if (::fstatat(folderFd, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
    int number = errno;
    if (number == ENOENT || number == EACCES || number == EPERM) return error::system(number, "trash " + name);
    return error::text(std::string(failedText));
  }
  auto itemMount = mountOf(folderFd, name.c_str(), AT_SYMLINK_NOFOLLOW);
  auto hereMount = folderMount(folderFd);
  if (!itemMount || !hereMount) return error::text(std::string(failedText));
  // A mount point cannot be moved off its own mount.
  if (*itemMount != *hereMount) return error::text(std::string(failedText));

  std::optional<trashCan> can;
  const std::string homePath = homeTrashPath();
  if (!homePath.empty() && mountOfPath(homePath) == itemMount) can = homeTrash(homePath);
  else can = topdirTrash(folderFd, *itemMount);
  if (!can) return errTrashUnavailable();

  const std::string original = folderPath == "/" ? "/" + name : folderPath + "/" + name;
  std::string recorded = original;
  if (!can->topdir.empty() && can->topdir != "/" && original.starts_with(can->topdir + "/"))
    recorded = original.substr(can->topdir.size() + 1);
  else if (can->topdir == "/")
    recorded = original.substr(1);
  const std::string info = infoText(recorded);

  for (int n = 1; n <= numberedNames + randomNames; ++n) {
    const std::string trashName = candidateName(name, n);
    if (trashName.empty()) break;
    const std::string infoName = trashName + std::string(infoSuffix);
    // The info file is created first and exclusively: it reserves the name
    // against every other program trashing into the same can.
    uniqueFd infoFd(::openat(can->info.get(), infoName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!infoFd) {
      if (errno == EEXIST) continue;
      return errTrashUnavailable();
    }
    bool written = !writeAll(infoFd.get(), info) && ::fsync(infoFd.get()) == 0;
    infoFd.reset();
    if (!written) {
      ::unlinkat(can->info.get(), infoName.c_str(), 0);
      return error::text(std::string(failedText));
    }
    auto moved = renameIntoCan(folderFd, name, *can, trashName);
    if (!moved) return can->filesPath + "/" + trashName;
    ::unlinkat(can->info.get(), infoName.c_str(), 0);
    if (moved->is(EEXIST)) continue;  // a stale item without info holds the name
    return renameFailure(*moved);
  }
  return error::text(std::string(failedText));
}

}  // namespace corvidel
