// Host-key trust. Every SFTP session runs with strict host-key checking
// against one pin file per server in the data folder. The first connection
// finds no pin, scans the server's keys with ssh-keyscan, hands their
// fingerprints to the page and pins the one key the user approved on the next
// attempt. A changed server key is never trusted by itself: the only way to a
// new pin is to forget the old one and approve a fingerprint again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "store/pins.hpp"

namespace corvidel {

// Limits of a scan.
inline constexpr std::chrono::seconds keyscanLimit{9};
inline constexpr int keyscanConnectTimeout = 5;  // ssh-keyscan -T
// A scan is reused this long, so the key the user approves is the key shown.
inline constexpr std::chrono::seconds scanReuse{300};
// A decoded key blob shorter than this is no key of a type we accept.
inline constexpr std::size_t smallestKeyBlob = 16;
// Bytes of a pin file read when listing.
inline constexpr std::size_t pinReadLimit = 65536;

// One key a server offered, as the page sees it.
struct hostKey {
  std::string kind;         // the key type as ssh-keyscan printed it
  std::string fingerprint;  // "SHA256:" and the unpadded base64 digest of the blob
  std::string address;      // the address scanned, for an ssh-config alias
  std::string publicKey;    // the base64 blob as printed; never written out

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("kind", &hostKey::kind),
                     jf::always("fingerprint", &hostKey::fingerprint),
                     jf::field("address", &hostKey::address));
  }
};

// What ssh-keyscan printed, and how it ended.
struct keyscanOutput {
  std::string out;
  std::string err;
  std::optional<error> failure;  // it failed (could not start, or exited non-zero)
  bool started = true;           // false: the program could not be started at all
};
using keyscanRunner =
    std::function<keyscanOutput(const context& ctx, const profile& p, const std::string& types)>;

// The scans of the last 300 seconds, by endpoint (and ssh-config choice).
struct scanCache {
  struct scanEntry {
    std::vector<hostKey> keys;
    std::chrono::steady_clock::time_point at;
  };
  std::mutex mu;
  std::map<std::string, scanEntry> m;
  keyscanRunner keyscan;  // none: run ssh-keyscan
  std::function<std::chrono::steady_clock::time_point()> clock;  // none: the steady clock
};

// TRUST_STORE: the pin files cannot be read or written.

// The pin file of the profile's endpoint: "host-" and the SHA-256 of the
// endpoint in hexadecimal, in the data folder.
std::string trustPath(const std::string& dataFolder, const profile& p);

// "SHA256:" and the unpadded standard base64 of the blob's SHA-256 digest.
std::string fingerprintOf(std::string_view blob);

// Keys of ssh-keyscan output, in the order printed.
std::vector<hostKey> parseKeyscan(std::string_view output);
result<std::vector<hostKey>> scanTypes(const scanCache& scans, const context& ctx, const profile& p,
                                       const std::string& types);
// Ed25519 first; ECDSA and RSA only when the server offers no Ed25519 key.
result<std::vector<hostKey>> scan(const scanCache& scans, const context& ctx, const profile& p);

std::string scanCacheKey(const profile& p);
std::optional<std::vector<hostKey>> scannedKeys(scanCache& scans, const profile& p);
void rememberScan(scanCache& scans, const profile& p, std::vector<hostKey> keys);
// Forgets every kept scan: the next connection shows what servers offer now.
void forgetScans(scanCache& scans);

pinnedHost readPin(const std::string& data, const std::string& id);

// One entry per SSH pin file among the data folder's names.
std::vector<pinnedHost> listHostPins(const std::string& dataFolder, const std::vector<std::string>& names);

}  // namespace corvidel
