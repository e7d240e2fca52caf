/*
 * Puts OpenSSL behind the stream interface and handles the certificates, keys and checks it needs.
 * A connection takes over a connected tcpConn, runs the handshake on its descriptor, and then
 * reads and writes through the same SSL object. When OpenSSL cannot go on, settle waits in the
 * tcpConn, so its deadlines and watched context also bound TLS work, and the caller's loop repeats
 * the call. The callbacks find their connection's handshakeState through a slot on the SSL object,
 * which leads them to the verifier and the session cache. The error queue and errno are cleared
 * before these calls because settle reads both.
 */
#include "net/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <ctime>

namespace corvidel {

namespace {

// The text of OpenSSL's error queue (which is emptied), after `what`.
error sslError(std::string_view what) {
  // Joins all queued errors, oldest first, as "what: first; second". With an empty queue the text
  // is "what: failed", so the message never ends bare.
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  if (first) text += ": failed";
  return error::text(std::move(text));
}

// RFC 2253 order prints the last entry first: a name built as O=Org and then CN=host reads
// "CN=host,O=Org". The text lives in the BIO's memory, so it is copied out before the BIO is
// freed.
std::string nameText(X509_NAME* name) {
  if (!name) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return {};
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// Seconds since 1970, or 0 for a missing or unreadable time. Certificate times are UTC, hence
// timegm: midnight on 2 January 1970 gives 86400 in any local time zone, which mktime would not.
std::int64_t unixTime(const ASN1_TIME* t) {
  if (!t) return 0;
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  return static_cast<std::int64_t>(timegm(&tm));
}

// Takes over one reference. A pointer that OpenSSL only lends needs X509_up_ref first, as in
// verifyChain, or the certificate would be freed twice.
std::shared_ptr<X509> own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

// The system's roots, loaded once; OpenSSL stores are safe to share between
// threads for verification.
X509_STORE* systemStore() {
  // Never freed: the store lives as long as the process, and the static initialiser runs once even
  // when threads race here.
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    // Drops errors left by loading the default paths, so they do not turn up in the text of a
    // later sslError.
    ERR_clear_error();
    return s;
  }();
  return store;
}

// The process-wide slot number under which an SSL object carries its handshakeState. It is
// allocated once, since handshake and the callbacks must agree on it.
int stateIndex() {
  static int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

}  // namespace

// --- certificates ----------------------------------------------------------

fallible<x509Cert> x509Cert::fromPEM(std::string_view pem) {
  // Errors left by earlier OpenSSL calls on this thread would otherwise join this one's text.
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return sslError("read certificate");
  // Reads the first certificate in the text; further ones are not looked at.
  X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (!x) return sslError("read certificate");
  return x509Cert(own(x));
}

fallible<x509Cert> x509Cert::fromDER(std::string_view der) {
  ERR_clear_error();
  // d2i_X509 moves the pointer past what it parsed, so it gets a local copy.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return sslError("read certificate");
  return x509Cert(own(x));
}

std::string x509Cert::der() const {
  if (!x_) return {};
  unsigned char* out = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is released
  // with OPENSSL_free after the copy.
  int n = i2d_X509(x_.get(), &out);
  if (n <= 0) return {};
  std::string bytes(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return bytes;
}

std::string x509Cert::pem() const {
  if (!x_) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), x_.get()) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

std::string x509Cert::subject() const { return x_ ? nameText(X509_get_subject_name(x_.get())) : ""; }
std::string x509Cert::issuer() const { return x_ ? nameText(X509_get_issuer_name(x_.get())) : ""; }
std::int64_t x509Cert::notBefore() const { return x_ ? unixTime(X509_get0_notBefore(x_.get())) : 0; }
std::int64_t x509Cert::notAfter() const { return x_ ? unixTime(X509_get0_notAfter(x_.get())) : 0; }

certPool::certPool() : store_(X509_STORE_new(), X509_STORE_free) {}

std::optional<error> certPool::add(const x509Cert& cert) {
  ERR_clear_error();
  if (!store_ || !cert.raw()) return error::text("add root certificate: no certificate");
  // The store takes its own reference, so the caller's x509Cert may go away afterwards. Adding a
  // certificate that is already there succeeds.
  if (X509_STORE_add_cert(store_.get(), cert.raw()) != 1) return sslError("add root certificate");
  return std::nullopt;
}

// Checks that chain[0] is a server certificate valid for `host` and leads to a root in `roots`, or
// in the system's store when `roots` is null. The other certificates serve only as links for
// building the path and are not trusted by being sent.
std::optional<error> verifyCertificate(const std::vector<x509Cert>& chain, const certPool* roots,
                                       const std::string& host) {
  if (chain.empty() || !chain[0].raw()) return error::text("no certificate");
  ERR_clear_error();
  X509_STORE* store = roots ? roots->raw() : systemStore();
  if (!store) return error::text("x509: no root store");
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  // Frees the stack alone, not its certificates: `chain` still owns those and must outlive the
  // check.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  if (!vctx || !untrusted) return sslError("x509");
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(untrusted.get(), chain[i].raw());
  if (X509_STORE_CTX_init(vctx.get(), store, chain[0].raw(), untrusted.get()) != 1)
    return sslError("x509");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx.get());
  // A zone means something only on the local machine and does not appear in a certificate:
  // "fe80::1%eth0" is compared as "fe80::1". Without a '%', find gives npos and the whole host is
  // kept.
  std::string plainHost = host.substr(0, host.find('%'));
  // Addresses and names are matched against different kinds of entry in the certificate, so each
  // needs its own setter.
  if (isIPAddress(host)) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, plainHost.c_str()) != 1) return sslError("x509");
  } else if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    return sslError("x509");
  }
  X509_STORE_CTX_set_purpose(vctx.get(), X509_PURPOSE_SSL_SERVER);
  if (X509_verify_cert(vctx.get()) == 1) return std::nullopt;
  // The reason comes from the verification context, not from the error queue: an expired
  // certificate gives "x509: certificate has expired".
  int code = X509_STORE_CTX_get_error(vctx.get());
  ERR_clear_error();
  return error::text(std::string("x509: ") + X509_verify_cert_error_string(code));
}

fallible<tlsIdentity> tlsIdentity::fromPEM(std::string_view certPem, std::string_view keyPem) {
  auto cert = x509Cert::fromPEM(certPem);
  if (!cert) return cert.failure();
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())), BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (!key) return sslError("read private key");
  // Whether key and certificate belong together is not checked here; tlsServerConfig::make fails
  // on a pair that does not match.
  tlsIdentity id;
  id.cert = *cert;
  id.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
  return id;
}

// Builds the certificate in place and signs it with its own new key. Signing comes last because
// the signature covers every field and extension set before it.
fallible<tlsIdentity> makeSelfSigned(const certificateTemplate& wanted) {
  ERR_clear_error();
  EVP_PKEY* rawKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!rawKey) return sslError("make key");
  std::shared_ptr<EVP_PKEY> key(rawKey, EVP_PKEY_free);
  auto cert = own(X509_new());
  if (!cert) return sslError("make certificate");
  X509* x = cert.get();

  // A random serial below 2^62.
  unsigned char serialBytes[8];
  if (auto e = randomBytes(serialBytes, sizeof serialBytes)) return *e;
  // Clears the top two bits, so a first byte of 0xff becomes 0x3f. The number then stays positive
  // in its signed DER form and fits eight bytes.
  serialBytes[0] &= 0x3f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_bin2bn(serialBytes, 8, nullptr), BN_free);
  // This is the certificate's own name object, so addEntry edits the subject directly. The issuer
  // is a copy of it and must be set after both entries, or the two names would differ.
  X509_NAME* name = X509_get_subject_name(x);
  auto addEntry = [&](const char* field, const std::string& value) {
    // An empty value adds no entry and counts as success.
    return value.empty() ||
           X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                      reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                      -1, 0) == 1;
  };
  bool ok = X509_set_version(x, X509_VERSION_3) == 1 && serial &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x)) &&
            X509_time_adj_ex(X509_getm_notBefore(x), 0, 0, nullptr) &&
            addEntry("O", wanted.organization) && addEntry("CN", wanted.commonName) &&
            X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, key.get()) == 1;
  if (!ok) return sslError("make certificate");
  ASN1_TIME_set(X509_getm_notBefore(x), static_cast<time_t>(wanted.notBefore));
  ASN1_TIME_set(X509_getm_notAfter(x), static_cast<time_t>(wanted.notAfter));

  X509V3_CTX v3{};
  X509V3_set_ctx_nodb(&v3);
  // Subject and issuer are the same certificate, as it signs itself.
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  std::string san;
  // Names "a" and "b" become "DNS:a,DNS:b"; with no names the extension is left out.
  for (const auto& dns : wanted.dnsNames) san += (san.empty() ? "DNS:" : ",DNS:") + dns;
  std::vector<std::pair<int, std::string>> extensions = {
      {NID_basic_constraints, wanted.ca ? "critical,CA:TRUE" : "critical,CA:FALSE"},
      {NID_key_usage, wanted.ca ? "critical,digitalSignature,keyCertSign" : "critical,digitalSignature"},
      {NID_ext_key_usage, "serverAuth"},
  };
  if (!san.empty()) extensions.emplace_back(NID_subject_alt_name, san);
  for (const auto& [nid, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    if (!ext) return sslError("make certificate extension");
    int added = X509_add_ext(x, ext, -1);
    // X509_add_ext stores a copy, so ours is freed whether or not the addition worked.
    X509_EXTENSION_free(ext);
    if (added != 1) return sslError("make certificate extension");
  }
  if (X509_sign(x, key.get(), EVP_sha256()) <= 0) return sslError("sign certificate");
  tlsIdentity id;
  id.cert = x509Cert(cert);
  id.key = key;
  return id;
}

// --- configurations --------------------------------------------------------

struct tlsConn::handshakeState {
  // Null on the server side. Not owned: the connection's clientConfig_ keeps the configuration
  // alive.
  tlsClientConfig* client = nullptr;
  // When false, newSession declines the sessions this connection receives, so the cache stays as
  // it was.
  bool keepSessions = true;
  std::optional<error> verifyFailure;  // what the verifier said
};

// OpenSSL's callbacks, friends of the records they reach.
struct tlsCallbacks {
  // Replaces OpenSSL's own chain check and passes the decision to the configuration's verifier. It
  // answers 1 to accept and 0 to refuse; a missing state or verifier refuses.
  static int verifyChain(X509_STORE_CTX* x, void*) {
    SSL* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(x, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* state =
        ssl ? static_cast<tlsConn::handshakeState*>(SSL_get_ex_data(ssl, stateIndex())) : nullptr;
    if (!state || !state->client) return 0;
    std::vector<x509Cert> chain;
    if (X509* leaf = X509_STORE_CTX_get0_cert(x)) {
      X509_up_ref(leaf);
      chain.emplace_back(own(leaf));
    }
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(x)) {
      for (int i = 0; i < sk_X509_num(rest); ++i) {
        X509* c = sk_X509_value(rest, i);
        // The list the peer sent usually holds the leaf too; it is skipped so that the leaf
        // appears once, at chain[0], where verifyCertificate expects it.
        if (!chain.empty() && X509_cmp(c, chain[0].raw()) == 0) continue;
        X509_up_ref(c);
        chain.emplace_back(own(c));
      }
    }
    const auto& verifier = state->client->verifier();
    std::optional<error> failure;
    if (chain.empty()) failure = error::text("FTPS server sent no certificate");
    else if (!verifier) failure = error::text("no certificate check");
    else failure = verifier->verify(chain);
    if (!failure) return 1;
    // Kept for handshake, which reports this instead of OpenSSL's general verification error.
    state->verifyFailure = std::move(failure);
    X509_STORE_CTX_set_error(x, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }

  // Under TLS 1.3 sessions arrive after the handshake, during a read, so the state must live as
  // long as the SSL object. Returning 0 leaves the reference with OpenSSL.
  static int newSession(SSL* ssl, SSL_SESSION* session) {
    auto* state = static_cast<tlsConn::handshakeState*>(SSL_get_ex_data(ssl, stateIndex()));
    if (!state || !state->client || !state->keepSessions) return 0;
    state->client->storeSession(session);
    return 1;  // the cache keeps the reference
  }
};

fallible<std::shared_ptr<tlsClientConfig>> tlsClientConfig::make(
    std::string serverName, std::shared_ptr<tlsVerifier> verifier) {
  ERR_clear_error();
  std::shared_ptr<tlsClientConfig> c(new tlsClientConfig());
  c->ctx_ = SSL_CTX_new(TLS_client_method());
  if (!c->ctx_) return sslError("tls client configuration");
  c->serverName_ = std::move(serverName);
  c->verifier_ = std::move(verifier);
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  // A server that closes a data connection without close_notify still ends
  // the stream; sizes and the final reply tell a cut transfer from a whole one.
  SSL_CTX_set_options(c->ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Allows a repeated write to pass the same bytes from another address.
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // With SSL_VERIFY_PEER a refusal by verifyChain aborts the handshake; without it a client would
  // carry on.
  SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(c->ctx_, tlsCallbacks::verifyChain, nullptr);
  // Sessions live in our own small cache, keyed by server name.
  SSL_CTX_set_session_cache_mode(c->ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c->ctx_, tlsCallbacks::newSession);
  return c;
}

tlsClientConfig::~tlsClientConfig() {
  // Each entry in the cache owns one reference.
  for (auto& [name, s] : sessions_) SSL_SESSION_free(s);
  if (ctx_) SSL_CTX_free(ctx_);
}

// Takes over the caller's reference. An older session of the same name is released first, so a
// name has at most one entry, and the newest goes to the front.
void tlsClientConfig::storeSession(ssl_session_st* s) {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first == serverName_) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
      break;
    }
  }
  sessions_.emplace_front(serverName_, s);
  // The back holds the entry unused for longest, because cachedSession moves each hit to the
  // front.
  while (sessions_.size() > sessionCacheSize) {
    SSL_SESSION_free(sessions_.back().second);
    sessions_.pop_back();
  }
}

ssl_session_st* tlsClientConfig::cachedSession() {
  std::lock_guard lock(mu_);
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first != serverName_) continue;
    sessions_.splice(sessions_.begin(), sessions_, it);
    // The extra reference is taken under the lock, so a storeSession on another thread cannot free
    // the session while the caller uses it. The caller must release it.
    SSL_SESSION_up_ref(sessions_.front().second);
    return sessions_.front().second;
  }
  return nullptr;
}

fallible<std::shared_ptr<tlsServerConfig>> tlsServerConfig::make(const tlsIdentity& id) {
  ERR_clear_error();
  std::shared_ptr<tlsServerConfig> c(new tlsServerConfig());
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!c->ctx_) return sslError("tls server configuration");
  SSL_CTX_set_min_proto_version(c->ctx_, TLS1_2_VERSION);
  SSL_CTX_set_mode(c->ctx_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // The certificate goes in first: setting the key then fails if it does not match.
  if (SSL_CTX_use_certificate(c->ctx_, id.cert.raw()) != 1 ||
      SSL_CTX_use_PrivateKey(c->ctx_, id.key.get()) != 1)
    return sslError("tls server configuration");
  static const unsigned char sessionContext[] = "corvidel";
  // Marks sessions as belonging to this server for resumption. The length is 8, leaving out the
  // closing NUL of the literal.
  SSL_CTX_set_session_id_context(c->ctx_, sessionContext, sizeof sessionContext - 1);
  return c;
}

tlsServerConfig::~tlsServerConfig() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// --- connections -----------------------------------------------------------

fallible<std::unique_ptr<tlsConn>> tlsConn::client(std::unique_ptr<tcpConn> tcp,
                                                   std::shared_ptr<tlsClientConfig> config, bool keepSessions) {
  std::unique_ptr<tlsConn> c(new tlsConn());
  c->tcp_ = std::move(tcp);
  c->clientConfig_ = std::move(config);
  if (auto e = c->handshake(true, keepSessions)) {
    c->close();
    return *e;
  }
  return c;
}

fallible<std::unique_ptr<tlsConn>> tlsConn::server(std::unique_ptr<tcpConn> tcp,
                                                   std::shared_ptr<tlsServerConfig> config) {
  std::unique_ptr<tlsConn> c(new tlsConn());
  c->tcp_ = std::move(tcp);
  c->serverConfig_ = std::move(config);
  if (auto e = c->handshake(false)) {
    c->close();
    return *e;
  }
  return c;
}

// Runs before the members are destroyed, so the SSL object goes while the state and the
// configuration it points to still exist.
tlsConn::~tlsConn() { close(); }

void tlsConn::close() {
  // The tcpConn owns the descriptor; SSL_free does not close one that was given through
  // SSL_set_fd. Freeing the SSL object sends no close_notify either. A second close finds nothing
  // left to do.
  if (tcp_) tcp_->close();
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
}

// Decides what follows a failed SSL call and must come straight after it, on the same thread.
// `again` is true only when the socket became ready and the same call should be repeated;
// otherwise the returned error is final.
std::optional<error> tlsConn::settle(int rc, std::string_view what, bool& again) {
  again = false;
  // The reason, not the caller, picks the direction: a read may need to send first, and then waits
  // under the write deadline.
  int reason = SSL_get_error(ssl_, rc);
  switch (reason) {
    case SSL_ERROR_WANT_READ:
      if (auto e = tcp_->waitReady(POLLIN)) return e;
      again = true;
      return std::nullopt;
    case SSL_ERROR_WANT_WRITE:
      if (auto e = tcp_->waitReady(POLLOUT)) return e;
      again = true;
      return std::nullopt;
    case SSL_ERROR_ZERO_RETURN:
      return error::endOfStream(std::string(what));
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {
        // The callers set errno to 0 beforehand, so 0 here means that the peer ended the
        // connection without a system error.
        if (errno == 0) return error::unexpectedEnd(std::string(what));
        if (errno == EPIPE) return error::closedPipe(std::string(what));
        return error::system(errno, std::string(what));
      }
      return sslError(what);
    default:
      return sslError(what);
  }
}

std::optional<error> tlsConn::handshake(bool client, bool keepSessions) {
  ERR_clear_error();
  ssl_ = SSL_new(client ? clientConfig_->ctx_ : serverConfig_->ctx_);
  if (!ssl_) return sslError("tls");
  if (SSL_set_fd(ssl_, tcp_->fd()) != 1) return sslError("tls");
  state_ = std::make_unique<handshakeState>();
  state_->client = client ? clientConfig_.get() : nullptr;
  state_->keepSessions = keepSessions;
  // The slot holds a plain pointer, so state_ must not be replaced while ssl_ exists.
  SSL_set_ex_data(ssl_, stateIndex(), state_.get());
  if (client) {
    const std::string& name = clientConfig_->serverName();
    // RFC 6066: a literal IP address is never sent as the server name.
    if (!name.empty() && !isIPAddress(name)) SSL_set_tlsext_host_name(ssl_, name.c_str());
    if (ssl_session_st* s = clientConfig_->cachedSession()) {
      // OpenSSL marks a TLS 1.3 session used once as spent; resuming from a
      // copy keeps the cached one for the next data connection.
      if (SSL_SESSION* copy = SSL_SESSION_dup(s)) {
        SSL_set_session(ssl_, copy);
        // SSL_set_session took its own reference to the copy. The free below it returns the one
        // that cachedSession added.
        SSL_SESSION_free(copy);
      }
      SSL_SESSION_free(s);
    }
    SSL_set_connect_state(ssl_);
  } else {
    SSL_set_accept_state(ssl_);
  }
  for (;;) {
    // Checked on every turn: the SSL object remembers only the descriptor's number, which the
    // system may give to another file once the connection has closed.
    if (tcp_->closed()) return error::text("tls handshake: use of closed network connection");
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(ssl_);
    if (rc == 1) return std::nullopt;
    bool again = false;
    auto e = settle(rc, "tls handshake", again);
    // Looked at before `e`, since the verifier's own words tell more than the TLS error that its
    // refusal caused.
    if (state_->verifyFailure) return *state_->verifyFailure;
    if (e) return e;
    if (!again) return error::text("tls handshake failed");
  }
}

fallible<std::size_t> tlsConn::read(char* buffer, std::size_t n) {
  for (;;) {
    if (!ssl_ || tcp_->closed()) return error::text("read: use of closed network connection");
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    int rc = SSL_read_ex(ssl_, buffer, n, &got);
    if (rc == 1) return got;
    bool again = false;
    auto e = settle(rc, "read", again);
    if (e) {
      // A clean end becomes 0 bytes, as netStream promises. On the client side this includes a
      // peer that left without close_notify, because of SSL_OP_IGNORE_UNEXPECTED_EOF.
      if (e->type() == error::kind::endOfStream) return std::size_t{0};
      return *e;
    }
    if (!again) return error::text("read failed");
  }
}

std::optional<error> tlsConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!ssl_ || tcp_->closed()) return error::text("write: use of closed network connection");
    ERR_clear_error();
    errno = 0;
    std::size_t sent = 0;
    // After a wait `bytes` is unchanged, as OpenSSL requires a pending write to be repeated with
    // the same data.
    int rc = SSL_write_ex(ssl_, bytes.data(), bytes.size(), &sent);
    if (rc == 1) {
      bytes.remove_prefix(sent);
      continue;
    }
    bool again = false;
    if (auto e = settle(rc, "write", again)) return e;
    if (!again) return error::text("write failed");
  }
  return std::nullopt;
}

std::optional<error> tlsConn::closeNotify() {
  // The alert goes out once; later calls succeed without touching the connection. A failed attempt
  // leaves the flag unset.
  if (shutdownSent_) return std::nullopt;
  for (;;) {
    if (!ssl_ || tcp_->closed()) return error::text("close: use of closed network connection");
    ERR_clear_error();
    errno = 0;
    int rc = SSL_shutdown(ssl_);
    if (rc >= 0) {  // 0: our alert is out; we do not wait for the peer's
      shutdownSent_ = true;
      return std::nullopt;
    }
    bool again = false;
    if (auto e = settle(rc, "close", again)) return e;
    if (!again) return error::text("close failed");
  }
}

// False after close, when the SSL object is gone.
bool tlsConn::resumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

}  // namespace corvidel
