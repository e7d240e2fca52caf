/*
 * Normalises and checks connection profiles and derives the texts that identify an account or a
 * host. checked works on its own copy: it cleans the fields first, then tests protocol, TLS mode,
 * address and key in that order, and the first fault ends the run. signature cleans host and user
 * again, so profiles compare alike whether or not they went through checked, while endpoint takes
 * the host as it stands. The key test looks at the disk, so its answer can change between two
 * calls.
 */
#include "core/profile.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>


#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/wipe.hpp"

namespace corvidel {

namespace {

// 64 bits wide like profile::port, so a port such as 65536 is compared as given and does not wrap
// to 0.
constexpr std::int64_t lowestPort = 1;
constexpr std::int64_t highestPort = 65535;
// Longest user name for any protocol: longer names are no real account and
// would only bloat command lines and pin names.
constexpr std::size_t longestUser = 200;

constexpr std::string_view profileStage = "Connection details";

// Empty text fails, which lets callers read the first character after a success. The ranges are
// plain ASCII, so bytes of non-ASCII letters fail too.
bool onlyChars(std::string_view s, std::string_view extra) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [&](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           extra.find(c) != std::string_view::npos;
  });
}

bool validIP(const std::string& host) {
  unsigned char buf[16];
  // inet_pton answers 1 for a valid address alone; the parsed bytes in buf are not used.
  if (::inet_pton(AF_INET, host.c_str(), buf) == 1) return true;
  std::string address = host;
  if (auto pct = host.find('%'); pct != std::string::npos) {
    // A zone names an interface. It is kept to host-name characters: the
    // address becomes a field of a known-hosts line, where a blank would
    // split it.
    std::string zone = host.substr(pct + 1);
    // "fe80::1%en0" splits into the address "fe80::1" and the zone "en0". An empty zone, as in
    // "fe80::1%", is refused here.
    if (!onlyChars(zone, "_.-")) return false;
    address = host.substr(0, pct);
  }
  return ::inet_pton(AF_INET6, address.c_str(), buf) == 1;
}

problem badAddress() {
  return issue(std::string(profileStage), "INVALID_CONNECTION", "Check the server details",
               "Enter a server address such as sftp.example.com, your username and a valid port.");
}

[[nodiscard]] std::optional<problem> checkAddress(const profile& p) {
  if (p.port < lowestPort || p.port > highestPort) return badAddress();
  if (!validHostName(p.host)) return badAddress();
  // front() may be read because onlyChars has already refused an empty name. A leading "-" is
  // refused since a command could take the name for an option.
  if (isSFTP(p) && (!onlyChars(p.user, "_.@-") || p.user.front() == '-')) return badAddress();
  // FTP names may hold other characters, but a line break would end the FTP command that carries
  // the name. The explicit length 3 keeps the NUL in the set, where a plain literal would stop
  // before it.
  if (p.user.empty() || p.user.size() > longestUser ||
      p.user.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return badAddress();
  return std::nullopt;
}

// The key must not be empty, as front() is read at once; checked returns before this call when
// there is none.
[[nodiscard]] std::optional<problem> checkKey(const std::string& key) {
  if (key.front() != '/')
    return issue(std::string(profileStage), "KEY_PATH", "Enter the full path to your SSH key",
                 "Use an absolute path to the private key on this computer.");
  if (!safeIdentityPath(key))
    return issue(std::string(profileStage), "KEY_PATH", "This SSH key path cannot be used",
                 "Choose a key file whose path has no control characters and no ${ sequence.");
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted and a folder is not.
  if (::stat(key.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return issue(std::string(profileStage), "KEY_PATH", "The SSH key was not found",
                 "Check that the private key file exists and you can access it.");
  return std::nullopt;
}

}  // namespace

bool validHostName(const std::string& host) {
  // IPv4 addresses already pass as host-name characters; validIP is needed for the colons and zone
  // of IPv6.
  return !host.empty() && host.front() != '-' && (onlyChars(host, "_.-") || validIP(host));
}

bool safeIdentityPath(std::string_view path) {
  // ssh expands "${VAR}" in identity paths; a path holding it could name
  // another file.
  return cleanPathText(path) && path.find("${") == std::string_view::npos;
}

std::string protocolOf(const profile& p) { return p.protocol.empty() ? "sftp" : p.protocol; }

bool sftpProtocol(std::string_view protocol) { return protocol.empty() || protocol == "sftp"; }

bool isSFTP(const profile& p) { return sftpProtocol(p.protocol); }

std::string normalHost(std::string_view host) {
  // Blanks go before brackets, so blanks inside the brackets stay and make validHostName refuse
  // the host later.
  std::string_view v = trimSpace(host);
  while (!v.empty() && (v.front() == '[' || v.front() == ']')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '[' || v.back() == ']')) v.remove_suffix(1);
  return asciiLower(v);
}

// Brackets are not removed here, so a bracketed demo name matches only after normalHost, as in
// checked.
bool isDemoProfile(const profile& p) { return asciiLower(trimSpace(p.host)) == demoHostName; }

checkedProfile checked(const profile& in) {
  checkedProfile out{in, std::nullopt};
  profile& p = out.value;
  p.host = normalHost(p.host);
  p.user = std::string(trimSpace(p.user));
  p.key = std::string(trimSpace(p.key));
  if (p.protocol.empty()) p.protocol = "sftp";

  // Returns a copy of the profile as cleaned so far; steps after the fault have not been applied
  // to it.
  auto fail = [&](problem pr) {
    out.fault = std::move(pr);
    return out;
  };
  // A key left over from an earlier SFTP choice is dropped without a fault, so the key test is
  // skipped for FTP and FTPS.
  if (p.protocol != "sftp") p.key.clear();
  if (p.protocol != "sftp" && p.protocol != "ftp" && p.protocol != "ftps")
    return fail(issue(std::string(profileStage), "INVALID_PROTOCOL", "Choose a connection protocol",
                      "Select SFTP, FTP or FTPS."));
  if (p.protocol != "ftps") p.tls.clear();
  // Unlike a leftover key or TLS mode, this choice is refused and not cleared.
  if (p.useSSHConfig && p.protocol != "sftp")
    return fail(issue(std::string(profileStage), "SSH_CONFIG", "Your SSH config is only used for SFTP",
                      "Turn off \u201cUse my ~/.ssh/config\u201d, or choose SFTP."));
  if (p.protocol == "sftp" && isDemoProfile(p))
    return fail(issue(std::string(profileStage), "DEMO_FTP_ONLY", "The demo server uses FTPS or FTP",
                      "Choose FTPS (or FTP) as the protocol, with username kiwi and password "
                      "kiwi."));
  if (!p.tls.empty() && p.tls != "explicit" && p.tls != "implicit")
    return fail(issue(std::string(profileStage), "INVALID_PROTOCOL", "Choose how FTPS starts encryption",
                      "Select Automatic, Explicit (AUTH TLS) or Implicit TLS."));
  // Needs the normalised host: "[::1]" with its brackets would fail validHostName.
  if (auto bad = checkAddress(p)) return fail(*bad);
  if (p.key.empty()) return out;
  if (auto bad = checkKey(p.key)) return fail(*bad);
  return out;
}

std::string signature(const profile& p) {
  std::string s = protocolOf(p);
  // The NUL keeps neighbouring fields from running together, as checkAddress allows none inside a
  // user name.
  s += '\0';
  s += normalHost(p.host);
  s += '\0';
  s += std::to_string(p.port);
  s += '\0';
  s += trimSpace(p.user);
  if (p.useSSHConfig) {
    s += '\0';
    s += "ssh-config";
  }
  return s;
}

bool sameSession(const profile& a, const profile& b) {
  // The mode is compared as text, so automatic ("") and "explicit" count as different sessions.
  return signature(a) == signature(b) && a.tls == b.tls;
}

std::string endpoint(const profile& p) {
  if (p.port == 22) return p.host;
  // Port 2222 on sftp.example.com gives "[sftp.example.com]:2222".
  return "[" + p.host + "]:" + std::to_string(p.port);
}

profile withoutPassword(profile p) {
  // The parameter is a copy, so the caller's own profile keeps its password unless it was moved
  // in.
  wipe(p.password);
  return p;
}

std::optional<problem> checkConnectionID(std::string_view id) {
  if (id.empty()) return std::nullopt;
  // Starts as the length test; the loop can only turn it false, so one bad character decides.
  bool ok = id.size() <= 40;
  for (char c : id) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (ok) return std::nullopt;
  return issue("Connect", "INVALID_CONNECTION", "This connection is unavailable",
               "Close the tab and connect again.");
}

}  // namespace corvidel
