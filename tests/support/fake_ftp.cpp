/*
 * Plays the server side of FTP from a script that a test supplies. acceptLoop() gives each control
 * connection a thread, a copy of the current script and a fakeFTPConn, through which the script
 * reads commands with hear() and answers with say(). conn_ points at the plain or the encrypted
 * stream, whichever is in use. A data transfer needs listenData() before acceptData(), as in
 * serveData(). say() and hear() set a fresh ten second deadline on each call, so a silent client
 * cannot hold up a script for good.
 */
#include "fake_ftp.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvidel::testing {

namespace {
constexpr auto scriptTimeout = std::chrono::seconds(10);
}

fakeFTPConn::fakeFTPConn(std::unique_ptr<tcpConn> c, const context& stop, std::shared_ptr<tlsServerConfig> tls,
                         std::string ip)
    : stop_(stop), tls_(std::move(tls)), ip_(std::move(ip)), plain_(std::move(c)) {
  conn_ = plain_.get();
  plain_->watch(&stop_);
  reader_ = std::make_unique<bufReader>(*conn_, 8192);
}

void fakeFTPConn::say(std::string_view line) { sayRaw(std::string(line) + "\r\n"); }

void fakeFTPConn::sayRaw(std::string_view bytes) {
  if (!conn_) return;
  conn_->setWriteDeadline(netClock::now() + scriptTimeout);
  (void)conn_->write(bytes);
}

std::string fakeFTPConn::hear() {
  if (!conn_) return {};
  conn_->setReadDeadline(netClock::now() + scriptTimeout);
  std::string line;
  error e;
  // A timeout, a closed connection or a failed read gives an empty string and leaves heard_ as it
  // was.
  if (reader_->readLine(line, 1 << 20, e) != bufReader::status::line) return {};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  heard_.push_back(line);
  return line;
}

bool fakeFTPConn::expect(std::string_view line) {
  std::string got = hear();
  EXPECT_EQ(got, line);
  return got == line;
}

void fakeFTPConn::startTLS() {
  auto secure = tlsConn::server(std::move(plain_), tls_);
  if (!secure) {
    // plain_ was given away to the handshake, so nothing is left to talk on. A null conn_ turns
    // say(), hear() and close() into no-ops, and the script runs on without blocking.
    conn_ = nullptr;
    return;
  }
  secure_ = std::move(*secure);
  conn_ = secure_.get();
  reader_ = std::make_unique<bufReader>(*conn_, 8192);
}

void fakeFTPConn::userAndPass(std::string_view passReply) {
  std::string user = hear();
  EXPECT_EQ(user.rfind("USER ", 0), 0u) << user;
  say("331 password please");
  std::string pass = hear();
  EXPECT_EQ(pass.rfind("PASS ", 0), 0u) << pass;
  say(passReply);
}

void fakeFTPConn::signIn(const std::vector<std::string>& features, bool explicitTLS, bool implicitDone) {
  say("220 fake ready");
  if (explicitTLS) {
    if (!expect("AUTH TLS")) return;
    say("234 go ahead");
    startTLS();
    if (!conn_) return;  // the client refused the certificate
  }
  userAndPass();
  // With explicit TLS the handshake came after AUTH TLS; with implicitDone it took place before
  // the script, so only PBSZ and PROT are expected.
  if (explicitTLS || implicitDone) {
    if (!expect("PBSZ 0")) return;
    say("200 PBSZ=0");
    if (!expect("PROT P")) return;
    say("200 private");
  }
  if (!expect("FEAT")) return;
  if (features.empty()) {
    say("500 FEAT not understood");  // the features stay unknown
  } else {
    std::string reply = "211-Features:\r\n";
    // The leading space marks a feature line: for UTF8 alone the client gets "211-Features:", then
    // " UTF8", then "211 End".
    for (const auto& f : features) reply += " " + f + "\r\n";
    reply += "211 End\r\n";
    sayRaw(reply);
  }
  bool utf8 = false;
  for (const auto& f : features) utf8 = utf8 || f == "UTF8";
  if (utf8) {
    if (!expect("OPTS UTF8 ON")) return;
    say("200 ok");
  }
  if (!expect("TYPE I")) return;
  say("200 binary");
}

std::uint16_t fakeFTPConn::listenData() {
  auto l = tcpListener::listen(ip_, 0);
  if (!l) {
    ADD_FAILURE() << l.failure().message();
    return 0;
  }
  data_ = std::make_unique<tcpListener>(std::move(*l));
  return data_->address().port;
}

std::unique_ptr<netStream> fakeFTPConn::acceptData(bool tls) {
  if (!data_) return nullptr;
  auto c = data_->accept(stop_, netClock::now() + scriptTimeout);
  // Each listenData() serves one connection; a second acceptData() without a new listener returns
  // null.
  data_.reset();
  if (!c) return nullptr;
  (*c)->setDeadline(netClock::now() + scriptTimeout);
  if (!tls) return std::move(*c);
  auto secure = tlsConn::server(std::move(*c), tls_);
  if (!secure) return nullptr;
  return std::move(*secure);
}

void fakeFTPConn::serveData(std::string_view command, std::string_view bytes, bool tls) {
  if (!expect("EPSV")) return;
  // listenData() runs while this reply is built, so the port is open before the client learns it;
  // port 40001 is sent as (|||40001|).
  say("229 Entering Extended Passive Mode (|||" + std::to_string(listenData()) + "|)");
  if (!expect(command)) return;
  say("150 here it comes");
  auto d = acceptData(tls);
  if (!d) return;
  (void)d->write(bytes);
  // The TLS close alert tells the client that the data ended on purpose and was not cut off. 226
  // follows only after the close.
  if (auto* s = dynamic_cast<tlsConn*>(d.get())) (void)s->closeNotify();
  d->close();
  say("226 done");
}

void fakeFTPConn::close() {
  if (conn_) conn_->close();
}

fakeFTPServer::fakeFTPServer(script s, std::string ip, std::shared_ptr<tlsServerConfig> tls, bool implicitTLS)
    : ip_(std::move(ip)), implicit_(implicitTLS), script_(std::move(s)), tls_(std::move(tls)) {
  auto l = tcpListener::listen(ip_, 0);
  if (!l) {
    ADD_FAILURE() << "fake FTP server: " << l.failure().message();
    return;
  }
  port_ = l->address().port;
  listener_ = std::make_unique<tcpListener>(std::move(*l));
  // Started last, since acceptLoop() uses listener_; after a failed listen no thread runs and
  // port() stays 0.
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

fakeFTPServer::~fakeFTPServer() {
  stop_.cancel();
  // The accept thread must end first: it alone adds to threads_, and the list may not grow while
  // it is walked here.
  if (acceptThread_.joinable()) acceptThread_.join();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

corvidel::profile fakeFTPServer::profileFor(std::string protocol) const {
  corvidel::profile p;
  p.protocol = std::move(protocol);
  p.host = ip_;
  p.port = port_;
  p.user = "kiwi";
  return p;
}

void fakeFTPServer::setScript(script s) {
  std::lock_guard lock(mu_);
  script_ = std::move(s);
}

void fakeFTPServer::setTLS(std::shared_ptr<tlsServerConfig> tls) {
  std::lock_guard lock(mu_);
  tls_ = std::move(tls);
}

void fakeFTPServer::acceptLoop() {
  for (;;) {
    auto c = listener_->accept(stop_, std::nullopt);
    if (!c) return;
    ++connections_;
    script s;
    std::shared_ptr<tlsServerConfig> tls;
    {
      // Copied under the lock, so setScript() and setTLS() change later connections while running
      // ones keep what they started with.
      std::lock_guard lock(mu_);
      s = script_;
      tls = tls_;
    }
    threads_.emplace_back([this, s, tls, conn = std::move(*c)]() mutable {
      fakeFTPConn fc(std::move(conn), stop_, tls, ip_);
      if (implicit_) fc.startTLS();
      s(fc);
      fc.close();
    });
  }
}

std::shared_ptr<tlsServerConfig> serverTLS(const std::string& certPem, const std::string& keyPem) {
  auto id = tlsIdentity::fromPEM(readFile(certPem), readFile(keyPem));
  if (!id) {
    ADD_FAILURE() << id.failure().message();
    return nullptr;
  }
  auto config = tlsServerConfig::make(*id);
  if (!config) {
    ADD_FAILURE() << config.failure().message();
    return nullptr;
  }
  return *config;
}

}  // namespace corvidel::testing
