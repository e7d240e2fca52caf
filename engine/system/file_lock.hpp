// Locks that every process of this computer sees: an exclusive flock on a
// small lock file of its own in the data folder. The lock file is never
// replaced, so its lock outlives every rename of the files it guards, and
// the kernel lets go of a lock when its holder ends in any way (SIGKILL and
// crashes too): a lock file left by a process that is gone is no obstacle.
//
// Two uses: the engine holds its data folder for its whole life, so that a
// second engine on the same folder does not start; and each store holds
// its own lock across every read-change-write cycle, so that even two
// processes that do meet never lose what the other wrote.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace corvidel {

// Opens the lock file `name` in `folder` for reading, making it
// (mode 0600) when it is missing. A link in its place is never followed
// (ELOOP), and anything but a regular file (a FIFO, a folder) is refused
// (EINVAL) without waiting on it; an empty folder is ENOENT. Closed on exec:
// a child never holds the lock, nor keeps it after its parent ended. On a
// read-only file system an existing lock file opens; a missing one gives
// EROFS.
fallible<uniqueFd> openLockFile(const std::string& folder, std::string_view name);

// Takes the exclusive lock of an open lock file. With `wait` it waits for
// another holder to let go; without, it answers false at once while one does.
fallible<bool> lockExclusive(int fd, bool wait);

// One store of the data folder held for a read-change-write cycle: first
// the store's mutex of this process, then the flock of its lock file. The
// mutex is not only for speed: where flock is emulated by record locks (NFS),
// two threads of one process would not exclude each other by the file alone.
// Neither may be taken again by a holder: a cycle never nests in its own store.
class storeLock {
 public:
  // Waits for both. The errors of openLockFile and of the lock; the mutex
  // is let go again on failure.
  static fallible<storeLock> take(std::mutex& inProcess, const std::string& folder, std::string_view name);

  storeLock(storeLock&&) noexcept = default;
  storeLock& operator=(storeLock&&) = delete;
  storeLock(const storeLock&) = delete;
  storeLock& operator=(const storeLock&) = delete;
  ~storeLock() = default;

 private:
  storeLock(std::unique_lock<std::mutex> held, uniqueFd file) : held_(std::move(held)), file_(std::move(file)) {}
  // Declared in this order so that the file lets go before the mutex does.
  std::unique_lock<std::mutex> held_;
  uniqueFd file_;
};

// The data folder's own lock, held by the engine that uses the folder.
inline constexpr std::string_view engineLockName = "engine.lock";

// What holding the data folder came to: this process holds it (`lock`, to
// be kept open for the life of the process), or another does (`holder`, its
// process number as it wrote it into the lock file; 0 when none could be
// read, as in the moment between its lock and its write).
struct folderHold {
  uniqueFd lock;
  std::optional<pid_t> holder;
};

// Takes the data folder's lock without waiting and writes this process's
// number into the lock file. A number that cannot be written does not undo
// the hold: the lock is what keeps a second engine out.
fallible<folderHold> holdDataFolder(const std::string& folder);

}  // namespace corvidel
