// Readers of other programs' site lists: FileZilla's site manager file
// (sitemanager.xml), WinSCP's configuration (WinSCP.ini) and Cyberduck's
// bookmarks (.duck property lists). Each turns the servers it finds into
// rows of the import accumulator; no password is ever read from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "servers/site_import.hpp"

namespace corvidel {

enum class importFormat { none, backup, fileZilla, winSCP, cyberduck };

// The first 64 KiB (the whole text for WinSCP) tell which format a text is in.
constexpr std::size_t importProbeWindow = 64 * 1024;
importFormat detectImportFormat(std::string_view text);

// Each reader adds the rows of one text; false when the text is unreadable
// as its format.
[[nodiscard]] bool importFileZilla(std::string_view text, siteImport& into);
[[nodiscard]] bool importWinSCP(std::string_view text, siteImport& into);
[[nodiscard]] bool importCyberduck(std::string_view text, siteImport& into);

// FileZilla's notation of a server path: blank-separated numbers and
// length-prefixed segments ("1 0 4 home 4 site" is /home/site). Nothing when
// the text is blank, not a slash-separated path, or broken.
std::optional<std::string> fileZillaPath(std::string_view text);

}  // namespace corvidel
