// Trust in FTPS servers. A certificate that the system's roots vouch for,
// for the host name, is accepted and nothing is stored. Any other is refused
// with its description for the user to review; the SHA-256 fingerprint the
// user approves is pinned for that host and port in the data folder
// ("ftps-" and the SHA-256 of the endpoint), and later handshakes accept
// exactly that certificate.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "net/tls.hpp"
#include "store/pins.hpp"
#include "system/store_file.hpp"

namespace corvidel {

// One pin file's content; keys in this order, the last three left out when empty.
struct ftpsPin {
  std::string endpoint;
  std::string fingerprint;
  std::string subject;
  std::string issuer;
  std::string notAfter;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("endpoint", &ftpsPin::endpoint), jf::always("fingerprint", &ftpsPin::fingerprint),
                     jf::field("subject", &ftpsPin::subject), jf::field("issuer", &ftpsPin::issuer),
                     jf::field("notAfter", &ftpsPin::notAfter));
  }
};

// Why a handshake's certificate was refused.
struct ftpsCertError {
  ftpsCertificate certificate;
  bool changed = false;  // a pin existed and differs
  bool store = false;    // saving the approved pin failed
};
// The temporary files of a pin being replaced: ".ftps-pin-<hex>".
inline constexpr storeTemporary ftpsPinTemporary{"ftps-pin", ""};

inline constexpr std::string_view ftpsCertErrorText = "FTPS certificate not trusted";

// The check of one TLS configuration: one connect or reconnect and every
// data connection of the client it makes.
class ftpsTrust final : public tlsVerifier {
 public:
  std::string endpoint;
  std::string host;                   // the name the certificate must be valid for
  std::shared_ptr<certPool> roots;    // none: the system's roots
  std::string pin;                    // the pinned fingerprint, or empty
  std::string approved;               // approved by the user for this attempt only
  std::function<std::optional<error>(const ftpsCertificate&)> save;  // none for the demo server

  [[nodiscard]] std::optional<error> verify(const std::vector<x509Cert>& chain) override;
  // The refusal of the last failed handshake, taken once.
  std::optional<ftpsCertError> takeRefusal();

 private:
  std::mutex mu_;  // serialises verify between the handshakes of one client
  std::optional<ftpsCertError> refusal_;
};

// The TLS configuration for a profile: none for protocols other than ftps.
// The approved fingerprint comes from the user's review (empty for none).
// `roots` replaces the system's roots when given (tests).
result<std::shared_ptr<tlsClientConfig>> ftpsTLS(const std::string& dataFolder, const profile& p,
                                                 std::string_view approved,
                                                 std::shared_ptr<certPool> roots = nullptr);
// The configuration a sign-in makes when it was given none: no pin, no
// approval and no pin store.
result<std::shared_ptr<tlsClientConfig>> ftpsDefaultTLS(const profile& p);

// The problem of a failed handshake made with this configuration.
problem ftpsTLSProblem(const error& e, const tlsClientConfig* config);

std::string ftpsFingerprint(std::string_view der);
std::string normalFingerprint(std::string_view text);
ftpsCertificate describeCertificate(const std::string& endpoint, const x509Cert& cert);
// RFC 3339 in UTC, whole seconds.
std::string rfc3339(std::int64_t unixSeconds);

std::string ftpsEndpoint(const profile& p);
std::string ftpsPinID(std::string_view endpoint);
std::string ftpsPinPath(const std::string& dataFolder, const profile& p);
fallible<ftpsPin> readFTPSPin(const std::string& folder, const std::string& name);
[[nodiscard]] std::optional<error> writeFTPSPin(const std::string& path, const ftpsPin& pin);
// One entry per pin file among the data folder's names.
std::vector<pinnedHost> listFTPSPins(const std::string& dataFolder, const std::vector<std::string>& names);

}  // namespace corvidel
