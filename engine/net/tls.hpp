// TLS 1.2 and 1.3 over our TCP connections, X.509 certificates and SHA-256,
// on OpenSSL 3. Every OpenSSL call of the engine's FTPS client and of the
// demo server goes through this unit; nothing else reads OpenSSL's error queue.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/net.hpp"
#include "core/problem.hpp"

// OpenSSL's own types, kept opaque here.
struct x509_st;
struct evp_pkey_st;
struct x509_store_st;
struct ssl_ctx_st;
struct ssl_st;
struct ssl_session_st;

namespace corvidel {

// One X.509 certificate; copies share it.
class x509Cert {
 public:
  static fallible<x509Cert> fromPEM(std::string_view pem);
  static fallible<x509Cert> fromDER(std::string_view der);

  std::string der() const;
  std::string pem() const;
  // Distinguished names in their RFC 2253 text form.
  std::string subject() const;
  std::string issuer() const;
  // Validity in Unix seconds.
  std::int64_t notBefore() const;
  std::int64_t notAfter() const;

  x509_st* raw() const { return x_.get(); }
  explicit x509Cert(std::shared_ptr<x509_st> x) : x_(std::move(x)) {}

 private:
  std::shared_ptr<x509_st> x_;
};

// A set of trusted roots. The system's roots come from OpenSSL's default
// places (which honour SSL_CERT_FILE and SSL_CERT_DIR).
class certPool {
 public:
  certPool();
  [[nodiscard]] std::optional<error> add(const x509Cert& cert);
  x509_store_st* raw() const { return store_.get(); }

 private:
  std::shared_ptr<x509_store_st> store_;
};

// Verifies chain[0] as the leaf (the rest as intermediates) against the roots
// (the system's when null) for the host name or IP address, as a TLS server
// certificate.
[[nodiscard]] std::optional<error> verifyCertificate(const std::vector<x509Cert>& chain, const certPool* roots,
                                       const std::string& host);

// A certificate with its private key.
struct tlsIdentity {
  x509Cert cert{nullptr};
  std::shared_ptr<evp_pkey_st> key;

  static fallible<tlsIdentity> fromPEM(std::string_view certPem, std::string_view keyPem);
};

// What a new self-signed ECDSA P-256 certificate says.
struct certificateTemplate {
  std::string commonName;
  std::string organization;
  std::vector<std::string> dnsNames;
  std::int64_t notBefore = 0;  // Unix seconds
  std::int64_t notAfter = 0;
  bool ca = false;  // basic constraints CA and key usage certificate signing
};
fallible<tlsIdentity> makeSelfSigned(const certificateTemplate& wanted);

// The certificate check of a client configuration, run on every handshake in
// place of the library's own. Its error fails the handshake and is the
// handshake's error.
class tlsVerifier {
 public:
  virtual ~tlsVerifier() = default;
  [[nodiscard]] virtual std::optional<error> verify(const std::vector<x509Cert>& chain) = 0;
};

// A client configuration: TLS 1.2 at least, one server name, one verifier and
// a small session cache shared by every connection made with it, so that
// data connections resume the control connection's session.
class tlsClientConfig {
 public:
  static constexpr std::size_t sessionCacheSize = 4;  // least recently used dropped

  static fallible<std::shared_ptr<tlsClientConfig>> make(std::string serverName,
                                                          std::shared_ptr<tlsVerifier> verifier);
  ~tlsClientConfig();
  tlsClientConfig(const tlsClientConfig&) = delete;
  tlsClientConfig& operator=(const tlsClientConfig&) = delete;

  const std::string& serverName() const { return serverName_; }
  const std::shared_ptr<tlsVerifier>& verifier() const { return verifier_; }

 private:
  friend class tlsConn;
  friend struct tlsCallbacks;
  tlsClientConfig() = default;
  void storeSession(ssl_session_st* s);      // takes a reference
  ssl_session_st* cachedSession();           // a new reference; null when none

  ssl_ctx_st* ctx_ = nullptr;
  std::string serverName_;
  std::shared_ptr<tlsVerifier> verifier_;
  std::mutex mu_;  // guards sessions_
  std::list<std::pair<std::string, ssl_session_st*>> sessions_;  // most recent first
};

class tlsServerConfig {
 public:
  static fallible<std::shared_ptr<tlsServerConfig>> make(const tlsIdentity& id);
  ~tlsServerConfig();
  tlsServerConfig(const tlsServerConfig&) = delete;
  tlsServerConfig& operator=(const tlsServerConfig&) = delete;

 private:
  friend class tlsConn;
  tlsServerConfig() = default;
  ssl_ctx_st* ctx_ = nullptr;
};

// A TLS session over one TCP connection. The handshake, reads and writes wait
// under the TCP connection's deadlines and watched context.
class tlsConn final : public netStream {
 public:
  // With `keepSessions` the sessions the server hands out on this
  // connection go into the configuration's cache. FTP data connections keep
  // none: ProFTPD accepts a data connection only when it resumes the
  // control connection's own session, not a later data connection's.
  static fallible<std::unique_ptr<tlsConn>> client(std::unique_ptr<tcpConn> tcp,
                                                   std::shared_ptr<tlsClientConfig> config,
                                                   bool keepSessions = true);
  static fallible<std::unique_ptr<tlsConn>> server(std::unique_ptr<tcpConn> tcp,
                                                   std::shared_ptr<tlsServerConfig> config);
  ~tlsConn() override;

  fallible<std::size_t> read(char* buffer, std::size_t n) override;
  [[nodiscard]] std::optional<error> write(std::string_view bytes) override;
  void setReadDeadline(netDeadline at) override { tcp_->setReadDeadline(at); }
  void setWriteDeadline(netDeadline at) override { tcp_->setWriteDeadline(at); }
  void watch(const context* ctx) override { tcp_->watch(ctx); }
  // Closes the TCP connection under the session first, then the session,
  // without a close_notify.
  void close() override;
  bool closed() const override { return tcp_->closed(); }

  // Sends the TLS close_notify alert (under the write deadline), so the peer
  // can tell a complete stream from a cut one. The connection stays open.
  [[nodiscard]] std::optional<error> closeNotify();
  // The handshake resumed an earlier session.
  bool resumed() const;
  tcpConn& tcp() { return *tcp_; }

 private:
  friend struct tlsCallbacks;
  struct handshakeState;
  tlsConn() = default;
  [[nodiscard]] std::optional<error> handshake(bool client, bool keepSessions = true);
  // Waits as OpenSSL asks after an operation returned `rc`; nothing means retry.
  [[nodiscard]] std::optional<error> settle(int rc, std::string_view what, bool& again);

  std::unique_ptr<tcpConn> tcp_;
  ssl_st* ssl_ = nullptr;
  std::shared_ptr<tlsClientConfig> clientConfig_;
  std::shared_ptr<tlsServerConfig> serverConfig_;
  std::unique_ptr<handshakeState> state_;
  bool shutdownSent_ = false;
};

}  // namespace corvidel
