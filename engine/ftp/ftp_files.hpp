// What file transfers over FTP ask of the control connection besides the
// data routine: the probe of a server file (SIZE, RFC 3659 section 4, and
// MDTM, section 3), the modification time an MDTM reply gives, whether a
// name of a folder is taken (MLST, section 7, else SIZE, else a listing).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "ftp/ftp.hpp"

namespace corvidel {

// The Unix time of an MDTM reply's text (YYYYMMDDhhmmss in UTC, a fraction
// after it ignored); none for anything else or an impossible date.
std::optional<std::int64_t> parseMDTM(std::string_view text);

// What SIZE and MDTM tell of a server file.
struct ftpFileProbe {
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  bool missing = false;       // SIZE answered 550
};
// SIZE of the path and, when `withTime` and the size is known, MDTM. A
// transport failure or 421 is the connection's problem; any other refusal
// leaves the value unknown.
result<ftpFileProbe> probeFTPFile(ftpClient& c, const context& ctx, const std::string& path, bool withTime);

// What the server shows under one name of a folder.
struct ftpPresence {
  bool present = false;
  std::optional<std::uint64_t> size;  // a regular file's size, when the server told it
};
// The size of an MLST reply's entry line (" type=file;size=5; /path"), for
// a regular file; none for anything else.
std::optional<std::uint64_t> mlstFileSize(const std::vector<std::string>& replyLines);
// Looks up names of one server folder: MLST where the server may have it
// (250 present, 550 absent), else SIZE (213: a file), and what neither
// settled, one listing of the folder settles for every name at once. SIZE
// alone cannot tell a missing name from a folder. A transport failure, 421
// or a failed listing is the problem.
result<std::vector<ftpPresence>> lookInFTPFolder(ftpClient& c, const context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& names);

}  // namespace corvidel
