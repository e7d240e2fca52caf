/*
 * Decides whether an FTPS server's certificate is accepted, remembers approved ones, and turns a
 * refusal into the problem shown to the user. buildTLS loads the stored pin into an ftpsTrust and
 * makes it the verifier of a TLS configuration. A handshake's verify leaves its refusal there, and
 * ftpsTLSProblem later takes it out through that same configuration. An attempt made with the
 * approved fingerprint then writes the pin. Fingerprints are compared as plain strings, so both
 * sides must have the form hexPairs gives.
 */
#include "ftp/ftps_trust.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "system/atomic_file.hpp"
#include "system/store_file.hpp"
#include "ftp/demo_server.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "net/net.hpp"
#include "core/profile.hpp"

namespace corvidel {

namespace {

// A pin file is one small JSON object; anything longer was not written by us.
constexpr std::size_t pinFileLimit = 65536;

// The fallback when no refusal was recorded, for example after an empty chain, or when the
// configuration could not be made.
problem tlsUnverified() {
  return issue("Verify TLS", "FTPS_TLS", "The encrypted connection could not be verified",
               "Check the server name and certificate with your hosting provider.");
}

// Upper-case pairs joined by colons: the bytes 0x0a 0xff give "0A:FF".
std::string hexPairs(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

json certificateJSON(const ftpsCertificate& c) { return json_fields::encodeRecord(c); }

// The configuration for a profile; with `pins`, the pin file of the data
// folder is read and an approval is saved there.
result<std::shared_ptr<tlsClientConfig>> buildTLS(const std::string& dataFolder, const profile& p,
                                                  std::string_view approved, std::shared_ptr<certPool> roots,
                                                  bool pins) {
  // A null configuration is a success here and means no TLS; callers must tell it apart from a
  // failure.
  if (p.protocol != "ftps") return std::shared_ptr<tlsClientConfig>();
  auto trust = std::make_shared<ftpsTrust>();
  trust->endpoint = ftpsEndpoint(p);
  // The demo server gets no pin, approval or save, so only its own roots can accept its
  // certificate.
  if (isDemoProfile(p)) {
    auto demo = demoRoots();
    if (!demo)
      return issue("Verify TLS", "FTPS_TLS", "The demo server could not start encryption",
                   "Choose FTP to use the demo server without encryption.");
    trust->host = std::string(demoHostName);
    trust->roots = *demo;
  } else {
    trust->host = checked(p).value.host;
    trust->roots = std::move(roots);
    if (pins) {
      // An approval that is not a fingerprint becomes empty, which verify treats as none.
      trust->approved = normalFingerprint(approved);
      const std::string name = ftpsPinID(trust->endpoint);
      auto pin = readFTPSPin(dataFolder, name);
      // Only ENOENT means that nothing was pinned yet. Other read failures stop here; otherwise a
      // server with an unreadable pin would look like one never seen before, and a changed
      // certificate would go unreported.
      if (!pin && foreignStore(pin.failure())) return foreignPinProblem("Verify TLS");
      if (!pin && !pin.failure().is(ENOENT)) return unreadableTrust("Verify TLS");
      // readFTPSPin gives an empty endpoint for malformed content or a file under the wrong name,
      // so such a pin is not used.
      if (pin && pin->endpoint == trust->endpoint) trust->pin = pin->fingerprint;
      const std::string path = dataFolder + "/" + name;
      const std::string endpoint = trust->endpoint;
      // Copies of the strings, since the function outlives this call; capturing trust would make
      // it own itself.
      trust->save = [path, endpoint](const ftpsCertificate& c) {
        return writeFTPSPin(path, ftpsPin{endpoint, c.fingerprint, c.subject, c.issuer, c.notAfter});
      };
    }
  }
  auto config = tlsClientConfig::make(trust->host, trust);
  if (!config) return tlsUnverified();
  return *config;
}

}  // namespace

// Returns nothing to accept. The roots are asked first, so a certificate they vouch for passes
// even when it differs from the pin.
std::optional<error> ftpsTrust::verify(const std::vector<x509Cert>& chain) {
  if (chain.empty()) return error::text("FTPS server sent no certificate");
  if (!verifyCertificate(chain, roots.get(), host)) return std::nullopt;

  ftpsCertificate cert = describeCertificate(endpoint, chain[0]);
  std::lock_guard lock(mu_);
  if (!pin.empty() && pin == cert.fingerprint) return std::nullopt;
  if (!approved.empty() && approved == cert.fingerprint) {
    // Saved before the pin changes: if the write fails, pin and approval stay as they were and the
    // handshake is refused.
    if (save) {
      if (auto e = save(cert)) {
        refusal_ = ftpsCertError{cert, false, true};
        return error::wrap(std::string(ftpsCertErrorText), *e);
      }
    }
    // The approval serves once; the data connections that follow are
    // accepted through the pin.
    pin = cert.fingerprint;
    approved.clear();
    return std::nullopt;
  }
  // Reached also when the approval names another fingerprint. With an earlier pin the refusal
  // counts as changed and carries that pin in previous; without one it is a first contact.
  cert.previous = pin;
  refusal_ = ftpsCertError{cert, !pin.empty(), false};
  return error::text(std::string(ftpsCertErrorText));
}

std::optional<ftpsCertError> ftpsTrust::takeRefusal() {
  std::lock_guard lock(mu_);
  // Moving the optional out would leave it engaged, so exchange empties it and a second call gets
  // nothing.
  return std::exchange(refusal_, std::nullopt);
}

result<std::shared_ptr<tlsClientConfig>> ftpsTLS(const std::string& dataFolder, const profile& p,
                                                 std::string_view approved, std::shared_ptr<certPool> roots) {
  return buildTLS(dataFolder, p, approved, std::move(roots), true);
}

// The empty folder is never read, because pins is false.
result<std::shared_ptr<tlsClientConfig>> ftpsDefaultTLS(const profile& p) {
  return buildTLS("", p, "", nullptr, false);
}

// `e` matters only for a failed save; the other outcomes come from the recorded refusal.
problem ftpsTLSProblem(const error& e, const tlsClientConfig* config) {
  std::optional<ftpsCertError> refusal;
  if (config) {
    if (auto trust = std::dynamic_pointer_cast<ftpsTrust>(config->verifier())) refusal = trust->takeRefusal();
  }
  // The pin's write error travels in the chain the handshake gave up with.
  if (refusal && refusal->store)
    return withStoreCause(issue("Verify TLS", "TRUST_STORE", "Could not save the trusted certificate",
                                "Check that Corvidel can write to its settings folder."),
                          e);
  if (refusal && refusal->changed) {
    problem p = issue("Verify TLS", "FTPS_CERT_CHANGED", "The server certificate changed",
                      "This server presents a different certificate than the one you trusted. Continue only if "
                      "your hosting provider confirmed the new fingerprint.");
    p.certificate = certificateJSON(refusal->certificate);
    return p;
  }
  if (refusal) {
    problem p = issue("Verify TLS", "FTPS_CERT_UNTRUSTED", "Verify this server certificate",
                      "The certificate is self-signed, expired or issued for another name. Compare its "
                      "fingerprint with the one supplied by your hosting provider before trusting it.");
    p.certificate = certificateJSON(refusal->certificate);
    return p;
  }
  return tlsUnverified();
}

std::string ftpsFingerprint(std::string_view der) {
  const std::string digest = sha256(der);
  // The cast keeps bytes above 0x7f from becoming negative indexes in hexPairs.
  return hexPairs(reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
}

// Accepts either letter case, with or without colons and white space, and returns the form of
// ftpsFingerprint, or empty.
std::string normalFingerprint(std::string_view text) {
  std::string hex;
  for (char c : text) {
    if (c == ':' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f') continue;
    hex += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  // The loop below reads 64 lower-case hex digits unchecked, so it depends on this test.
  if (!pinDigest(hex)) return {};
  unsigned char bytes[32];
  for (int i = 0; i < 32; ++i) {
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    // For "7c" this is 7 << 4 | 12, or 0x7c.
    bytes[i] = static_cast<unsigned char>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return hexPairs(bytes, sizeof bytes);
}

// 0 gives "1970-01-01T00:00:00Z"; a time whose year does not fit std::tm gives an empty string.
std::string rfc3339(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return {};
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

ftpsCertificate describeCertificate(const std::string& endpoint, const x509Cert& cert) {
  ftpsCertificate c;
  c.endpoint = endpoint;
  c.fingerprint = ftpsFingerprint(cert.der());
  c.subject = cert.subject();
  c.issuer = cert.issuer();
  c.notBefore = rfc3339(cert.notBefore());
  c.notAfter = rfc3339(cert.notAfter());
  return c;
}

std::string ftpsEndpoint(const profile& p) {
  // The host as the profile rules normalise it (trimmed, no brackets, lower case).
  return joinHostPort(checked(p).value.host, static_cast<std::uint16_t>(p.port));
}

// Hashing gives a file name of fixed form whatever the host contains, and lets readFTPSPin check a
// file's endpoint against its name.
std::string ftpsPinID(std::string_view endpoint) {
  return std::string(ftpsPinPrefix) + sha256Hex(endpoint);
}

std::string ftpsPinPath(const std::string& dataFolder, const profile& p) {
  return dataFolder + "/" + ftpsPinID(ftpsEndpoint(p));
}

// An error means the file could not be read; oversized or malformed content is a success with an
// empty pin, so the user can approve again.
fallible<ftpsPin> readFTPSPin(const std::string& folder, const std::string& name) {
  std::string content;
  if (auto e = readStoreFile(folder + "/" + name, pinFileLimit, content)) {
    // A link or a special file is refused: the list cannot show what it holds.
    if (!e->is(EFBIG)) return *e;
    content.clear();  // over the limit: not JSON, so no pin
  }
  ftpsPin pin;
  auto parsed = parseJSON(content);
  if (!parsed || !parsed->is_object()) return pin;
  // A failed decode may have filled some fields, so a fresh pin is returned.
  if (json_fields::decodeRecord(*parsed, pin, json_fields::decodeOptions{.ignoreUnknown = true})) return ftpsPin{};
  pin.fingerprint = normalFingerprint(pin.fingerprint);
  // A file copied or renamed from another endpoint loses its endpoint but keeps its fingerprint
  // for the list.
  if (ftpsPinID(pin.endpoint) != name) pin.endpoint.clear();
  return pin;
}

// Replaces the whole file, so approving a changed certificate drops the earlier pin.
std::optional<error> writeFTPSPin(const std::string& path, const ftpsPin& pin) {
  return writeFileAtomic(folderOf(path), baseName(path), writeJSON(json_fields::encodeRecord(pin)) + "\n",
                         ftpsPinTemporary.prefix, ftpsPinTemporary.suffix);
}

std::vector<pinnedHost> listFTPSPins(const std::string& dataFolder, const std::vector<std::string>& names) {
  std::vector<pinnedHost> out;
  for (const auto& name : pinFiles(dataFolder, names, ftpsPinPrefix)) {
    pinnedHost h;
    h.id = name;
    h.kind = "TLS certificate";
    h.protocol = "ftps";
    // An unreadable file is still listed, with only its id, kind and protocol.
    if (auto pin = readFTPSPin(dataFolder, name)) {
      h.endpoint = pin->endpoint;
      h.fingerprint = pin->fingerprint;
      h.subject = pin->subject;
      h.notAfter = pin->notAfter;
    }
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace corvidel
