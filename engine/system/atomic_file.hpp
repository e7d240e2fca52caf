// Atomic replacement of data-folder files: a reader sees the old file or the
// new one, never a mix, and a crash leaves at most a hidden temporary file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace corvidel {

// Writes `bytes` to `folder/name`: a temporary file "." + tempPrefix + "-" and
// random hexadecimal and `tempSuffix` in the same folder (mode 0600, created
// exclusively), then write, fsync, rename over the name, fsync of the folder.
// On failure the temporary file is removed and the old file stays as it was.
[[nodiscard]] std::optional<error> writeFileAtomic(const std::string& folder, std::string_view name,
                                     std::string_view bytes, std::string_view tempPrefix,
                                     std::string_view tempSuffix = {});

// Writes all the bytes to the descriptor; `what` names the step in an error.
[[nodiscard]] std::optional<error> writeAll(int fd, std::string_view bytes, const std::string& what = "write");

// Creates the file exclusively (mode 0600) with the bytes, synced; removes it
// again when the write fails. An existing file gives EEXIST.
[[nodiscard]] std::optional<error> writeFileExclusive(const std::string& path, std::string_view bytes);

// Reads a whole file of at most `limit` bytes. A larger file is an error with
// EFBIG; a missing one keeps ENOENT in its chain.
[[nodiscard]] std::optional<error> readFileLimited(const std::string& path, std::size_t limit, std::string& out);

// Reads the first `limit` bytes of a file (the rest is not read), without
// following a link at the path.
[[nodiscard]] std::optional<error> readFileHead(const std::string& path, std::size_t limit, std::string& out);

}  // namespace corvidel
