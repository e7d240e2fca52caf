// One file copied between this computer and an SFTP server so that the
// destination never holds a half-written file under its final name and an
// existing file is never lost by accident.
//
// An upload writes to a hidden temporary name beside the destination, checks
// that the local file did not change while it was read, sets the final
// permissions, and only then gives the data its final name: as a second name
// (hard link) when the destination must not exist, or by an atomic rename
// when a confirmed replacement is wanted. A download reads into a part file
// in the local folder, checks that the server file did not change before,
// during and after, and publishes it without replacing unless asked.
#pragma once

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <sys/stat.h>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "core/unique_fd.hpp"
#include "ssh/sftp.hpp"
#include "ssh/ssh_client.hpp"

namespace corvidel {

class transferProgress;
class partialDownload;

// A cleanup of a failed upload's temporary file gets this long.
inline constexpr std::chrono::seconds uploadCleanupTimeout{10};
// How long a stopped download's session still takes in the replies already
// on their way: at most 64 READs of 32 KiB (2 MiB), which the server has
// sent before it heard of the stop; a resume then moves only the rest.
inline constexpr std::chrono::seconds downloadStopGrace{2};

// The destination's attributes, or the error of reading them, as a caller
// already knows them (from a folder listing).
struct checkedDestination {
  attributes attrs;
  std::optional<error> err;  // none when the item exists
};

// The options every single-file copy takes.
struct transferOptions {
  bool overwrite = false;  // replace an existing destination (a confirmed replacement)
  std::optional<context> ctx;  // stops the local reading and writing; none: never from here
  // Called with the temporary path once all data is in place and checked,
  // just before the final name is given; a problem aborts.
  std::function<std::optional<problem>(const std::string& temporary)> beforePublish;
};

// What one feature alone adds to an upload.
struct uploadExtras {
  // An item of an update plan: the plan checked the destination, `overwrite`
  // is ignored and an existing regular destination is allowed.
  bool planned = false;
  // A folder transfer: the destination as the folder's listing saw it, so
  // the upload does not look again.
  std::optional<checkedDestination> checked;
  // A copy of a server file (a duplicate through this computer): the new
  // file's permissions, in place of those the local file allows.
  std::optional<std::uint32_t> mode;
};

// What one feature alone adds to a download.
struct downloadExtras {
  bool planned = false;  // an item of an update plan, as for an upload
  std::string resume;    // a single download's resume account key; non-empty asks for a resumable download
};

// Where the file ended up, and the problem (a warning when the file was copied).
struct copied {
  std::string path;
  std::optional<problem> fault;
};

// A single-file copy's answer and how far its publish got, for a caller
// that settles a failure itself.
struct copiedFile : copied {
  bool publishSent = false;  // the publish step went out
  // The server answered an upload's publish OK: the final name should hold
  // the data, though the upload may not have seen it there.
  bool publishAnswered = false;
  std::string leftover;  // an upload's temporary server file while it may still exist
  // An upload's final name as the look right after the publish saw it (the
  // upload is done only once it holds the data).
  std::optional<checkedDestination> published;
  // An upload whose publish the server answered without the name ever
  // holding the data: the temporary left on the server on purpose, named
  // in the problem.
  std::string kept;
};

// An upload's source, opened: a regular file that is still the one the
// path named, without following a link and without waiting on a special
// file swapped in. FILE_REQUIRED or SOURCE_CHANGED otherwise.
struct openedSource {
  uniqueFd fd;
  struct stat st {};
};
result<openedSource> openUploadSource(const std::string& localPath);

copiedFile uploadWith(wire& w, const std::string& localPath, const std::string& serverFolder,
                      transferProgress* progress, const transferOptions& options = {},
                      const uploadExtras& extras = {});
copiedFile downloadWith(wire& w, const std::string& serverPath, const std::string& localFolder,
                        transferProgress* progress, const transferOptions& options = {},
                        const downloadExtras& extras = {});

// The permission bits of a new item an upload makes on a server: 0644 for
// a file, 0755 for a folder, narrowed to the local item's own bits.
std::uint32_t uploadedMode(mode_t local, bool folder);

// DESTINATION_EXISTS: the original item was kept.
problem destinationExists();

[[nodiscard]] std::optional<problem> checkLocalDestination(const std::string& path, bool overwrite);
// Gives the temporary file the destination's name: by rename when replacing,
// else so that no existing item is ever replaced (EEXIST). The caller
// removes the temporary name afterwards when it still exists.
[[nodiscard]] std::optional<error> publishLocal(const std::string& temporary, const std::string& destination,
                                  bool overwrite);

// ".corvidel-", 48 lower-case hexadecimal characters and ".part".
bool uploadTempName(std::string_view name);
// Removes a leftover temporary upload file over an open session; only an
// exact temporary name of a regular file is touched, and with
// `writtenBefore` (Unix seconds) only one last written before then.
[[nodiscard]] std::optional<error> removeUploadTemp(
    wire& w, const std::string& temporary,
    std::int64_t writtenBefore = std::numeric_limits<std::int64_t>::max());
// The same over a fresh short session that ignores the context's
// cancellation; true when the file is gone.
bool cleanUpUpload(sshClient& ssh, const context& ctx, const std::string& temporary, const profile& p);
// Marks a failed download resumable and tells that its part was kept.
void noteKeptPart(problem& p);
// Keeps the part for a later resume and, when it was kept, says so in the problem.
problem keptIfPossible(problem p, partialDownload& part);
// Compares the part's last up to 64 KiB before its resume offset with the
// server file's bytes at the same place, read with plain READ requests:
// true only when every byte was read and equals. The end of the file, a
// server status or an unreadable local tail is a mismatch; a transport
// failure is the error.
fallible<bool> verifySFTPTail(wire& w, std::string_view handle, const partialDownload& part);
// Rewrites a problem's advice once the clean-up of its temporary file is known.
void reportUploadTemp(problem& p, const std::string& temporary, bool removed);
// Settles a failed upload's temporary server file (none: nothing to do) once
// its run is over. Until the server answered the publish the file is
// unfinished: it is removed over a fresh session and the problem says so.
// Once the server answered it OK the upload is published, and the temporary
// name may hold the data too (a second name), or alone (a server that says
// yes without making the name): nothing is removed, and the problem names it.
void settleUploadTemp(sshClient& ssh, const context& ctx, const std::string& temporary, bool publishAnswered,
                      const profile& p, problem& fault);

}  // namespace corvidel
