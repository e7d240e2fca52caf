// Reading what FTP servers send about folders: MLSD facts (RFC 3659), the
// Unix and DOS forms of LIST, PWD paths and the ports of EPSV (RFC 2428) and
// PASV replies. Pure functions over text: nothing here touches a network.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"

namespace corvidel {

// A LIST date given with a time of day (no year) may lie at most this far
// after the current time before it is taken to be last year's.
inline constexpr std::int64_t ftpFutureWindow = 48 * 3600;

// One run of non-blank characters of a LIST line (blanks are spaces and
// tabs) and the position just after it, so that a name can be taken as the
// rest of the line with its inner blanks.
struct listToken {
  std::string_view text;
  std::size_t end = 0;
};
std::vector<listToken> listTokens(std::string_view line);

// unusable: an entry whose name cannot be used here ("../x", "a/b", a NUL);
// the entry carries the name as sent.
enum class listStatus { entry = 0, skip = 1, unknown = 2, unusable = 3 };

// An MLSD line of the folder; nothing when the line is not an entry.
std::optional<entry> parseMLSD(std::string_view line, std::string_view folder);
// The line's type fact is cdir or pdir (the folder itself or its parent).
bool mlsdNavigation(std::string_view line);
// The name of an MLSD line that lists an item under a name that cannot be
// used here; nothing for a usable name, "." and "..", and navigation lines.
std::optional<std::string_view> mlsdUnusableName(std::string_view line);

// A LIST line of the folder read at Unix time `now`.
std::pair<entry, listStatus> parseLIST(std::string_view line, std::string_view folder, std::int64_t now);
std::pair<entry, listStatus> parseUnixLIST(std::string_view line, const std::vector<listToken>& tokens,
                                           std::int64_t now);
std::pair<entry, listStatus> parseDOSLIST(std::string_view line, const std::vector<listToken>& tokens);

// Unix seconds of that minute in UTC, for dates that exist.
std::optional<std::int64_t> ftpListDate(int year, int month, int day, int hour, int minute);
// "H:MM" or "HH:MM", hour below 24, minute below 60.
std::optional<std::pair<int, int>> ftpClock(std::string_view text);
// "rwxr-xr-x" and the set-id and sticky letters; nine characters exactly.
std::optional<std::uint32_t> parseListMode(std::string_view nine);
// One to five octal digits below 0o10000.
std::optional<std::uint32_t> parseOctalMode(std::string_view text);

// The folder a 257 reply names (RFC 959: quoted, a doubled quote for one;
// from servers that do not double them, the text up to the last quote
// before the reply's words).
fallible<std::string> ftpPath(std::string_view replyText);
// The data port of a 229 reply: (|||port|) with any delimiter.
fallible<std::uint16_t> epsvPort(std::string_view replyText);
// The data port of a 227 reply: (h1,h2,h3,h4,p1,p2); the address is ignored.
fallible<std::uint16_t> pasvPort(std::string_view replyText);

// One name element a server may give us: not empty, not "." or "..", no "/"
// or backslash, valid UTF-8, no control character U+0000-U+001F or
// U+007F-U+009F.
bool validFTPName(std::string_view name);

// The folder joined with a name, as a server path ("/" + name at the root).
std::string joinServerPath(std::string_view folder, std::string_view name);
// The folder above a clean server path ("/" for "/").
std::string serverParent(std::string_view path);

}  // namespace corvidel
