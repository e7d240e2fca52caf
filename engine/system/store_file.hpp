// Reading the files that hold the engine's own records (settings, saved
// servers, the queue, sync profiles, history, trust pins, resume records).
// Such a file is only ever one this engine wrote: a regular file of a known
// size. Anything else put in its place (a link, a FIFO, a device, a file
// grown far past what the engine writes) is refused without blocking and
// without being read into memory.
#pragma once

#include <cstddef>
#include <optional>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace corvidel {

// Reads the whole store at `path` into `out`. Errors: ENOENT when there is
// none; ELOOP when the name is a symbolic link (never followed); EISDIR for
// a folder, which cannot be read like any file that is out of reach; EINVAL
// when it is another kind of file (a FIFO would block its reader for good);
// EFBIG when it holds more than `limit` bytes; otherwise the system's error
// of opening or reading it.
[[nodiscard]] std::optional<error> readStoreFile(const std::string& path, std::size_t limit, std::string& out);

// The same for a store already opened by its caller (with O_NONBLOCK and
// O_NOFOLLOW); `what` names it in an error.
[[nodiscard]] std::optional<error> readStoreOpened(int fd, const std::string& what, std::size_t limit,
                                                   std::string& out);

// True for an error of readStoreFile that says the store is not what the
// engine wrote (a link, a special file, over its limit) rather than that it
// could not be reached.
bool foreignStore(const error& e);

// The temporary name form of one store: "." + prefix + "-" + 16 lower-case
// hexadecimal digits + suffix, as writeFileAtomic makes it.
struct storeTemporary {
  std::string_view prefix;
  std::string_view suffix;
};

// Whether `name` has the form.
bool temporaryOf(std::string_view name, const storeTemporary& form);

// A temporary younger than this may belong to a write in progress (another
// engine on the same folder): it is left alone.
inline constexpr std::time_t temporaryMinimumAge = 5 * 60;

// Removes from `folder` the regular files whose names have one of the forms
// and that were last changed at least temporaryMinimumAge before `now`.
// Links, folders and other files are never touched or followed. The names
// removed; nothing when the folder cannot be opened.
std::vector<std::string> sweepStoreTemporaries(const std::string& folder, const std::vector<storeTemporary>& forms,
                                               std::time_t now);

}  // namespace corvidel
