/*
 * Obtains, remembers and reads back server host keys. A scan runs ssh-keyscan, or the runner set
 * in the cache, parses its lines into keys with fingerprints, and turns an empty result into a
 * problem that tells an unreachable server from one without a usable key. Scans are kept in the
 * cache under its mutex, while pins are files named by the hash of their endpoint, which lets a
 * pin's content be checked against its name.
 */
#include "ssh/host_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/digest.hpp"
#include "core/profile.hpp"
#include "net/net.hpp"
#include "system/atomic_file.hpp"
#include "system/store_file.hpp"
#include "ssh/ssh_tools.hpp"

namespace corvidel {

namespace {

// parseKeyscan drops keys of other types, so they are neither shown nor pinned.
constexpr std::string_view keyTypes[] = {"ssh-ed25519", "ecdsa-sha2-nistp256",
                                         "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp521", "ssh-rsa"};

// The words are views into the line, so they last only as long as the text behind it. Runs of
// blanks yield no empty words.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls fn for each line until it returns false. Text ending in a line feed gives one empty line
// more: "a\nb\n" yields "a", "b" and "", so callers must cope with empty lines.
template <class Fn>
void eachLine(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    if (!fn(text.substr(start, lf - start))) return;
    start = lf + 1;
  }
}

// Keeps a program that could not start apart from one that ran and failed, because scanTypes
// reports the first as missing OpenSSH.
keyscanOutput runKeyscan(const context& ctx, const profile& p, const std::string& types) {
  toolOptions o;
  o.captureOut = o.captureErr = true;
  o.collect = std::chrono::seconds(1);
  toolResult r = runTool(ctx,
                         {"ssh-keyscan", "-T", std::to_string(keyscanConnectTimeout), "-p",
                          std::to_string(p.port), "-t", types, p.host},
                         o);
  keyscanOutput out;
  out.out = std::move(r.out);
  out.err = std::move(r.err);
  if (r.startError) {
    out.started = false;
    out.failure = r.startError;
  } else if (!r.ok()) {
    out.failure = error::text("ssh-keyscan failed");
  }
  return out;
}

// Whether the server's port refuses connections (ssh-keyscan says nothing
// of why it failed). Not asked of a host the ssh configuration names: only
// ssh knows where such a name leads.
bool refusesConnections(const context& ctx, const profile& p) {
  constexpr std::chrono::seconds probeLimit{3};
  if (p.useSSHConfig) return false;
  auto conn = dialTCP(ctx, p.host, static_cast<std::uint16_t>(p.port), probeLimit);
  // Only an explicit refusal counts. A time-out or a failed name lookup leaves the general "could
  // not reach" message in place.
  return !conn && conn.failure().is(ECONNREFUSED);
}

// ssh-keyscan prints "# host:port SSH-2.0-..." on its error output once it
// reached the server, and exits with status 1 when the server offered no key
// of the asked types.
bool reachedServer(std::string_view err) {
  bool seen = false;
  eachLine(err, [&](std::string_view line) {
    // Iteration stops at the first match, so a later line cannot reset the flag.
    seen = line.rfind("# ", 0) == 0 && line.find("SSH-") != std::string_view::npos;
    return !seen;
  });
  return seen;
}

std::chrono::steady_clock::time_point scanNow(const scanCache& scans) {
  return scans.clock ? scans.clock() : std::chrono::steady_clock::now();
}

}  // namespace

// The hash gives a file name of fixed length made of hexadecimal digits, whatever characters the
// endpoint holds.
std::string trustPath(const std::string& dataFolder, const profile& p) {
  return pinPath(dataFolder, hostPinPrefix, sha256Hex(endpoint(p)));
}

std::string fingerprintOf(std::string_view blob) {
  return "SHA256:" + base64Encode(sha256(blob), false);
}

std::vector<hostKey> parseKeyscan(std::string_view output) {
  std::vector<hostKey> keys;
  eachLine(output, [&](std::string_view line) {
    auto f = words(line);
    // A key line is host, type and blob. A banner such as "# host:22 SSH-2.0-x" has three words
    // too, but falls at the type check below.
    if (f.size() != 3) return true;
    if (std::find(std::begin(keyTypes), std::end(keyTypes), f[1]) == std::end(keyTypes))
      return true;
    auto blob = base64Decode(f[2]);
    if (!blob || blob->size() < smallestKeyBlob) return true;
    // The address stays empty here; connectAt fills it in for a host resolved through the ssh
    // configuration.
    keys.push_back(hostKey{std::string(f[1]), fingerprintOf(*blob), "", std::string(f[2])});
    return true;
  });
  return keys;
}

result<std::vector<hostKey>> scanTypes(const scanCache& scans, const context& ctx, const profile& p,
                                       const std::string& types) {
  // The limit holds for one run, so a scan that needs both runs may take twice 9 s. The refusal
  // probe below uses the caller's context, because this one may already have run out.
  context limited = ctx.withTimeout(keyscanLimit);
  keyscanOutput r = scans.keyscan ? scans.keyscan(limited, p, types)
                                    : runKeyscan(limited, p, types);
  // A failed run that still printed something is parsed for its keys. One that printed nothing but
  // did reach the server goes on to NO_HOST_KEY, which scan relies on to try the other types.
  if (r.failure && r.out.empty()) {
    if (!r.started)
      return openSSHMissing();
    if (!reachedServer(r.err)) {
      if (refusesConnections(ctx, p)) return refusedConnection();
      return issue("Reach server", "UNREACHABLE", "Could not reach the server",
                   "Check the server address, port and your connection, then try again.");
    }
  }
  auto keys = parseKeyscan(r.out);
  if (keys.empty())
    return issue("Verify server", "NO_HOST_KEY", "Could not read a server fingerprint",
                 "Check the address and ask your host which server key types are supported.");
  return keys;
}

result<std::vector<hostKey>> scan(const scanCache& scans, const context& ctx, const profile& p) {
  auto keys = scanTypes(scans, ctx, p, "ed25519");
  // Any other failure concerns the program or the network, and a second run would only repeat it.
  if (!keys && keys.failure().code == "NO_HOST_KEY") return scanTypes(scans, ctx, p, "ecdsa,rsa");
  return keys;
}

std::string scanCacheKey(const profile& p) {
  std::string key = endpoint(p);
  if (p.useSSHConfig) {
    // The ssh configuration may lead the same endpoint to another machine, so its keys are kept
    // under a separate entry. The NUL keeps the suffix apart from the endpoint text.
    key += '\0';
    key += "ssh-config";
  }
  return key;
}

std::optional<std::vector<hostKey>> scannedKeys(scanCache& scans, const profile& p) {
  auto now = scanNow(scans);
  std::lock_guard lock(scans.mu);
  auto it = scans.m.find(scanCacheKey(p));
  // An entry exactly 300 s old still counts. An older one stays in the map until the next scan of
  // that endpoint replaces it or forgetScans clears it.
  if (it == scans.m.end() || now - it->second.at > scanReuse) return std::nullopt;
  return it->second.keys;
}

void rememberScan(scanCache& scans, const profile& p, std::vector<hostKey> keys) {
  auto now = scanNow(scans);
  std::lock_guard lock(scans.mu);
  scans.m[scanCacheKey(p)] = scanCache::scanEntry{std::move(keys), now};
}

void forgetScans(scanCache& scans) {
  std::lock_guard lock(scans.mu);
  scans.m.clear();
}

// Reports no error: a file that cannot be read or holds no valid key line gives an entry with only
// its id, so it still appears in the list.
pinnedHost readPin(const std::string& data, const std::string& id) {
  pinnedHost pin;
  pin.id = id;
  std::string text;
  if (readStoreFile(pinPath(data, hostPinPrefix, id), pinReadLimit, text)) return pin;
  eachLine(text, [&](std::string_view line) {
    auto f = words(line);
    // The size test must come first, as it guarantees f[0], and words yields no empty word, so
    // front() has a character to read.
    if (f.size() < 3 || f[0].front() == '#') return true;
    auto blob = base64Decode(f[2]);
    if (!blob || blob->size() < smallestKeyBlob) return true;
    pin.kind = std::string(f[1]);
    pin.fingerprint = fingerprintOf(*blob);
    // A line naming another endpoint than its file is shown without one.
    if (sha256Hex(f[0]) == id) pin.endpoint = std::string(f[0]);
    // The first valid key line describes the pin; later ones are not looked at.
    return false;
  });
  return pin;
}

std::vector<pinnedHost> listHostPins(const std::string& dataFolder, const std::vector<std::string>& names) {
  std::vector<pinnedHost> pins;
  for (const std::string& name : pinFiles(dataFolder, names, hostPinPrefix))
    pins.push_back(readPin(dataFolder, name.substr(hostPinPrefix.size())));
  return pins;
}

}  // namespace corvidel
