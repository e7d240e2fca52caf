/*
 * Recognises the kind of an import file and turns FileZilla, WinSCP and Cyberduck files into
 * import rows. Each importer reads the file's structure, maps its protocol code to one of four
 * shared choices and passes the row through addRow, which settles the port before siteImport::add
 * validates the rest. An importer that answers false has added nothing. True says only that the
 * file has the expected structure: its servers may still all have been skipped, since an unusable
 * protocol or port costs just that one row.
 */
#include "servers/site_lists.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <map>
#include <vector>

#include "core/ascii.hpp"
#include "servers/xml_reader.hpp"

namespace corvidel {

namespace {

// Path segments and prefixes in FileZilla's notation are at most this long.
constexpr std::int64_t maxFileZillaNumber = 4096;
// FileZilla's path type of a slash-separated (Unix) server path.
constexpr std::int64_t fileZillaUnixPath = 1;
// In lower case, because winSCPSections lowers the file's text before it compares.
constexpr std::string_view sessionPrefix = "sessions\\";

struct protocolChoice {
  std::string protocol;
  std::string tls;
  std::int64_t port = 0;  // the default port
};

// The importers hold pointers to these four values, one of them in a static table, so they need to
// live as long as the program.
const protocolChoice ftp{"ftp", "", 21};
const protocolChoice sftp{"sftp", "", 22};
const protocolChoice implicitFTPS{"ftps", "implicit", 990};
const protocolChoice explicitFTPS{"ftps", "explicit", 21};

std::string labelOf(const std::string& name, const std::string& host) { return name.empty() ? host : name; }

// Takes a row once its protocol and port are known; skips it otherwise.
void addRow(siteImport& into, importedSite row, const protocolChoice& choice, std::string_view port) {
  const std::string label = labelOf(row.name, row.profile.host);
  // A blank port takes the default of the choice, so implicit FTPS without a port gets 990. A port
  // such as "70000" is skipped here under the row's name or host.
  auto number = importPort(port, choice.port);
  if (!number) return into.skip(label, "IMPORT_INVALID_PORT");
  row.profile.protocol = choice.protocol;
  row.profile.tls = choice.tls;
  row.profile.port = *number;
  into.add(std::move(row));
}

// --- FileZilla ---

void fileZillaServer(const xmlNode& server, const std::string& folder, siteImport& into) {
  importedSite row;
  row.name = server.value("Name");
  row.profile.host = server.value("Host");
  row.profile.user = server.value("User");
  row.folder = folder;
  // A remote folder that cannot be read leaves the start path empty; the server itself is still
  // imported.
  row.path = fileZillaPath(server.value("RemoteDir")).value_or("");
  const std::string code = server.value("Protocol");
  // An empty code is treated like "0". A code outside the table skips the server, so it is not
  // tried under a guessed protocol.
  static const std::map<std::string, const protocolChoice*, std::less<>> codes = {
      {"", &ftp}, {"0", &ftp}, {"1", &sftp}, {"3", &implicitFTPS}, {"4", &explicitFTPS}, {"6", &ftp}};
  auto it = codes.find(code);
  if (it == codes.end()) return into.skip(labelOf(row.name, row.profile.host), "IMPORT_PROTOCOL_UNSUPPORTED");
  addRow(into, std::move(row), *it->second, server.value("Port"));
}

// Walks the tree depth first and carries the folder path down. A server in "Clients" inside "Work"
// gets the folder "Work/Clients", and one at the top gets an empty folder. Elements of other names
// are passed over.
void fileZillaFolder(const xmlNode& folder, const std::string& path, siteImport& into) {
  for (const xmlNode& child : folder.children) {
    if (child.name == "Folder") {
      const std::string name(trimSpace(child.text));
      fileZillaFolder(child, path.empty() ? name : path + "/" + name, into);
    } else if (child.name == "Server") {
      fileZillaServer(child, path, into);
    }
  }
}

// One number of the path notation, with the one blank after it.
std::optional<std::int64_t> pathNumber(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // After a success `rest` begins behind the number and one blank: "3 var 3 www" gives 3 and
  // leaves "var 3 www". Just one blank is taken there, because the segment that follows may itself
  // begin with a blank.
  std::size_t digits = 0;
  std::int64_t value = 0;
  while (digits < rest.size() && rest[digits] != ' ') {
    const char c = rest[digits];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Tested after each digit, so `value` stays below 40970 and cannot overflow, however many
    // digits the file holds.
    if (value > maxFileZillaNumber) return std::nullopt;
    ++digits;
  }
  if (digits == 0) return std::nullopt;
  rest.remove_prefix(digits);
  if (!rest.empty()) rest.remove_prefix(1);
  return value;
}

// The first `count` characters of the text (a byte that is not UTF-8 counts
// as one); nothing when it holds fewer.
std::optional<std::string_view> takeCharacters(std::string_view& rest, std::int64_t count) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(rest.data());
  // The ICU macro is used here with a 32-bit index, so the length is capped to what that index can
  // hold.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(rest.size(), INT32_MAX));
  std::int32_t at = 0;
  for (std::int64_t i = 0; i < count; ++i) {
    // `rest` is not shortened when the text runs out. A count of 0 skips the loop and gives an
    // empty view, which is a success and differs from nothing.
    if (at >= length) return std::nullopt;
    UChar32 c;
    // Moves `at` past one whole character, so a letter of two bytes counts once. The macro needs
    // `c`, but its value is not used.
    U8_NEXT(s, at, length, c);
  }
  std::string_view taken = rest.substr(0, static_cast<std::size_t>(at));
  rest.remove_prefix(static_cast<std::size_t>(at));
  return taken;
}

// --- WinSCP ---

struct section {
  // Still percent-encoded, with the folders before the name separated by slashes.
  std::string raw;                            // the name after "Sessions\"
  std::map<std::string, std::string> values;  // the kept keys
};

// The match is exact, including case. Values under other keys, such as a stored password, are
// dropped while reading and do not reach a row.
bool keptWinSCPKey(std::string_view key) {
  static constexpr std::array<std::string_view, 6> kept = {"HostName",   "UserName", "PortNumber",
                                                           "FSProtocol", "Ftps",     "RemoteDirectory"};
  for (auto k : kept)
    if (k == key) return true;
  return false;
}

// Reads the INI text line by line. "[Sessions\Work/web%20one]" starts a session with the raw name
// "Work/web%20one"; a header of another kind ends the session, so the keys below it are ignored.
std::vector<section> winSCPSections(std::string_view text) {
  std::vector<section> sessions;
  bool inSession = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trimSpace(text.substr(0, end));
    // The last line may lack a line break; then the whole rest is removed, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
      std::string_view inside = line.substr(1, line.size() - 2);
      // The name has to be longer than the prefix, so "[Sessions\]" starts no session.
      inSession = inside.size() > sessionPrefix.size() &&
                  asciiLower(inside.substr(0, sessionPrefix.size())) == sessionPrefix;
      if (inSession) sessions.push_back({std::string(inside.substr(sessionPrefix.size())), {}});
      continue;
    }
    const std::size_t eq = line.find('=');
    // This guard also ensures that `sessions` has an entry before back() is used below.
    if (!inSession || eq == std::string_view::npos) continue;
    std::string_view key = trimSpace(line.substr(0, eq));
    // The line is split at its first '=', so a value may contain more of them. When a key is
    // repeated within a session, the last value stays.
    if (keptWinSCPKey(key)) sessions.back().values[std::string(key)] = std::string(trimSpace(line.substr(eq + 1)));
  }
  return sessions;
}

// A missing key and an empty value look the same to the caller, and both lead to the defaults.
std::string valueOf(const section& s, const std::string& key) {
  auto it = s.values.find(key);
  return it == s.values.end() ? std::string() : it->second;
}

void winSCPSession(const section& s, siteImport& into) {
  std::vector<std::string> pieces;
  std::string_view raw = s.raw;
  while (true) {
    const std::size_t slash = raw.find('/');
    std::string_view piece = raw.substr(0, slash);
    // The name is split at slashes before it is decoded, so an encoded slash stays inside its
    // piece. "Work/web%20one" gives the folder "Work" and the name "web one". A piece that cannot
    // be decoded is kept as written.
    pieces.push_back(percentDecode(piece, false).value_or(std::string(piece)));
    if (slash == std::string_view::npos) break;
    raw.remove_prefix(slash + 1);
  }
  importedSite row;
  // The loop stores a piece before it can stop, so there is at least one here, even if it is
  // empty.
  row.name = pieces.back();
  pieces.pop_back();
  for (std::size_t i = 0; i < pieces.size(); ++i) row.folder += (i ? "/" : "") + pieces[i];
  // WinSCP's template for new sessions, not a server.
  if (row.name == "Default Settings" && row.folder.empty()) return;
  row.profile.host = valueOf(s, "HostName");
  row.profile.user = valueOf(s, "UserName");
  row.path = valueOf(s, "RemoteDirectory");
  const std::string label = labelOf(row.name, row.profile.host);

  const std::string fs = valueOf(s, "FSProtocol");
  const std::string ftps = valueOf(s, "Ftps");
  // Each branch below either sets this pointer or returns, so it is not null when addRow gets it.
  const protocolChoice* choice = nullptr;
  // A session without FSProtocol is taken as SFTP. The Ftps value matters only when FSProtocol is
  // "5": with Ftps "3" and no PortNumber the row becomes explicit FTPS on port 21.
  if (fs.empty() || fs == "1" || fs == "2") choice = &sftp;
  else if (fs == "0") return into.skip(label, "IMPORT_SCP_UNSUPPORTED");
  else if (fs != "5") return into.skip(label, "IMPORT_WEBDAV_UNSUPPORTED");
  else if (ftps.empty() || ftps == "0") choice = &ftp;
  else if (ftps == "1") choice = &implicitFTPS;
  else if (ftps == "2" || ftps == "3") choice = &explicitFTPS;
  else return into.skip(label, "IMPORT_FTPS_UNKNOWN");
  addRow(into, std::move(row), *choice, valueOf(s, "PortNumber"));
}

// --- Cyberduck ---

// The key and value pairs of a property-list dictionary.
std::map<std::string, std::string> plistStrings(const xmlNode& dict) {
  std::map<std::string, std::string> out;
  const auto& items = dict.children;
  // A dictionary lists keys and values as neighbours. After a key the index moves on to its value,
  // so the key is then one place back, and a value is not mistaken for the next key. Values other
  // than strings and integers are left out, as is a key at the very end.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items[i].name != "key" || i + 1 >= items.size()) continue;
    const xmlNode& value = items[++i];  // the element after a key is its value, whatever its kind
    if (value.name == "string" || value.name == "integer")
      out[std::string(trimSpace(items[i - 1].text))] = std::string(trimSpace(value.text));
  }
  return out;
}

void cyberduckBookmark(const xmlNode& dict, siteImport& into) {
  auto values = plistStrings(dict);
  // Asks count first, so a missing key gives empty text and adds no entry to the map.
  auto get = [&](const char* key) { return values.count(key) ? values[key] : std::string(); };
  importedSite row;
  row.name = get("Nickname");
  row.profile.host = get("Hostname");
  row.profile.user = get("Username");
  row.path = get("Path");
  const std::string label = labelOf(row.name, row.profile.host);
  const std::string protocol = asciiLower(get("Protocol"));
  if (protocol.empty()) return into.skip(label, "IMPORT_NO_PROTOCOL");
  // "ftps" means explicit FTPS here, so a bookmark without a port gets 21 and not 990.
  const protocolChoice* choice = protocol == "ftp" ? &ftp : protocol == "ftps" ? &explicitFTPS
                                 : protocol == "sftp" ? &sftp : nullptr;
  if (!choice) {
    skipDetail d;
    // This text comes from the file, so it is cleaned and cut like a name before it is shown;
    // "dav" is reported as "DAV".
    d.protocol = clipName(asciiUpper(protocol));
    return into.skip(label, "IMPORT_BOOKMARK_PROTOCOL", d);
  }
  addRow(into, std::move(row), *choice, get("Port"));
}

}  // namespace

importFormat detectImportFormat(std::string_view text) {
  const std::string_view window = text.substr(0, importProbeWindow);
  const std::string_view trimmed = trimSpace(window);
  // Both signs are required: the opening brace and the quoted format name within the probe window.
  if (startsWith(trimmed, "{") && trimmed.find("\"corvidel-servers\"") != std::string_view::npos)
    return importFormat::backup;
  if (window.find("<FileZilla3") != std::string_view::npos) return importFormat::fileZilla;
  if (window.find("<plist") != std::string_view::npos) return importFormat::cyberduck;
  // Searched in the whole text and not just the window, because the first session may come after
  // long sections of other settings.
  if (asciiLower(text).find("[sessions\\") != std::string::npos) return importFormat::winSCP;
  return importFormat::none;
}

bool importFileZilla(std::string_view text, siteImport& into) {
  auto top = parseXML(text);
  if (!top) return false;
  // Set by the presence of a Servers element, so an empty site list is still recognised, with no
  // rows.
  bool servers = false;
  for (const xmlNode& root : *top) {
    if (root.name != "FileZilla3") continue;
    for (const xmlNode& child : root.children) {
      if (child.name != "Servers") continue;
      servers = true;
      fileZillaFolder(child, "", into);
    }
  }
  return servers;
}

// Reads the type, a prefix and then pairs of length and segment. "1 0 3 var 3 www" has type 1 and
// an empty prefix and gives "/var/www"; "1 0" alone gives "/". One bad number or short segment
// refuses the whole path, so a wrong folder is not built from half of it.
std::optional<std::string> fileZillaPath(std::string_view text) {
  if (trimSpace(text).empty()) return std::nullopt;
  std::string_view rest = text;
  auto type = pathNumber(rest);
  if (!type || *type != fileZillaUnixPath) return std::nullopt;
  auto prefix = pathNumber(rest);
  // The prefix is read only to get past it; it does not become part of the result.
  if (!prefix || !takeCharacters(rest, *prefix)) return std::nullopt;
  std::string path;
  while (!trimSpace(rest).empty()) {
    auto length = pathNumber(rest);
    if (!length) return std::nullopt;
    auto segment = takeCharacters(rest, *length);
    // A slash within a segment would look like a separator in the joined path and name another
    // folder.
    if (!segment || segment->find('/') != std::string_view::npos) return std::nullopt;
    path += '/';
    path += *segment;
  }
  return path.empty() ? "/" : path;
}

// A file that holds only the template session still answers true, with nothing taken and nothing
// skipped.
bool importWinSCP(std::string_view text, siteImport& into) {
  auto sessions = winSCPSections(text);
  if (sessions.empty()) return false;
  for (const section& s : sessions) winSCPSession(s, into);
  return true;
}

bool importCyberduck(std::string_view text, siteImport& into) {
  auto top = parseXML(text);
  if (!top) return false;
  // These pointers lead into `top`, which has to stay alive and unchanged until the last bookmark
  // is read. A dict directly under plist is one bookmark; an array there may hold several.
  std::vector<const xmlNode*> bookmarks;
  for (const xmlNode& root : *top) {
    if (root.name != "plist") continue;
    for (const xmlNode& child : root.children) {
      if (child.name == "dict") bookmarks.push_back(&child);
      if (child.name != "array") continue;
      for (const xmlNode& item : child.children)
        if (item.name == "dict") bookmarks.push_back(&item);
    }
  }
  if (bookmarks.empty()) return false;
  for (const xmlNode* dict : bookmarks) cyberduckBookmark(*dict, into);
  return true;
}

}  // namespace corvidel
