// What file transfers over FTP ask of the control connection besides the
// data routine: the probe of a server file (SIZE, RFC 3659 section 4, and
// MDTM, section 3), the modification time an MDTM reply gives, the name a
// server chose for an STOU upload (RFC 959 leaves the reply's wording to
// the server).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "ftp/ftp.hpp"

namespace corvidel {

// The first position of `part` in `text`, ASCII letters compared without
// regard to case; -1 when it does not occur.
std::ptrdiff_t indexASCIIFold(std::string_view text, std::string_view part);

// The name one line of a preliminary STOU reply gives ("FILE: name", or
// "Opening ... for name (n bytes)" when it begins with the requested name).
std::optional<std::string> ftpUniqueName(std::string_view line, std::string_view requested);
// The server path of the new file: every line that names one names the
// same, it lies right in `folder` (the folder the upload went into), and
// its last element is a name FTP can carry. None otherwise.
std::optional<std::string> ftpUniquePath(std::string_view folder, std::string_view preliminary,
                                         std::string_view requested);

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

}  // namespace corvidel
