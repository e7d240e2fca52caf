// A scripted FTP server for the faults real servers will not produce: odd
// greetings, PASV replies naming other hosts, lying or oversized replies and
// dropped connections. Each accepted control connection runs the script on a
// thread of its own; the server stops and joins them when it goes.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "net/net.hpp"
#include "core/records.hpp"
#include "net/tls.hpp"

namespace corvidel::testing {

class fakeFTPConn {
 public:
  fakeFTPConn(std::unique_ptr<tcpConn> c, const context& stop, std::shared_ptr<tlsServerConfig> tls,
              std::string ip);

  void say(std::string_view line);    // one reply line; CR LF is added
  void sayRaw(std::string_view bytes);
  std::string hear();                 // the next command line, "" when the connection ended
  bool expect(std::string_view line); // hear() must give exactly this line
  // The usual sign-in: 220, USER 331, PASS 230, FEAT (the given features,
  // one per line; none: FEAT refused), OPTS UTF8 when offered, TYPE I 200. With TLS: AUTH TLS
  // first, then PBSZ and PROT.
  void signIn(const std::vector<std::string>& features = {"MLST type*;size*;modify*;", "UTF8"},
              bool explicitTLS = false, bool implicitDone = false);
  // The USER and PASS of a sign-in, each checked to be one: 331 to USER, then
  // the given reply to PASS.
  void userAndPass(std::string_view passReply = "230 welcome");
  void startTLS();  // a server handshake on the control connection

  // Passive data: listen on the control connection's address family.
  std::uint16_t listenData();
  std::unique_ptr<netStream> acceptData(bool tls = false);
  // Answers EPSV, then the data command with 150, sends the bytes and 226.
  void serveData(std::string_view command, std::string_view bytes, bool tls = false);

  void close();
  const std::vector<std::string>& heard() const { return heard_; }

 private:
  const context& stop_;
  std::shared_ptr<tlsServerConfig> tls_;
  std::string ip_;
  std::unique_ptr<tcpConn> plain_;
  std::unique_ptr<tlsConn> secure_;
  netStream* conn_ = nullptr;
  std::unique_ptr<bufReader> reader_;
  std::unique_ptr<tcpListener> data_;
  std::vector<std::string> heard_;
};

class fakeFTPServer {
 public:
  using script = std::function<void(fakeFTPConn&)>;
  // Listens on the address; with `implicitTLS` every connection starts with
  // a TLS handshake.
  explicit fakeFTPServer(script s, std::string ip = "127.0.0.1", std::shared_ptr<tlsServerConfig> tls = nullptr,
                         bool implicitTLS = false);
  ~fakeFTPServer();
  fakeFTPServer(const fakeFTPServer&) = delete;
  fakeFTPServer& operator=(const fakeFTPServer&) = delete;

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }
  corvidel::profile profileFor(std::string protocol = "ftp") const;
  // Replaces the script for connections accepted from now on.
  void setScript(script s);
  void setTLS(std::shared_ptr<tlsServerConfig> tls);

 private:
  void acceptLoop();

  context stop_;
  std::string ip_;
  bool implicit_;
  std::mutex mu_;
  script script_;
  std::shared_ptr<tlsServerConfig> tls_;
  std::unique_ptr<tcpListener> listener_;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::list<std::thread> threads_;
  std::thread acceptThread_;
};

// A TLS identity for tests from PEM files made by the openssl tool.
std::shared_ptr<tlsServerConfig> serverTLS(const std::string& certPem, const std::string& keyPem);

}  // namespace corvidel::testing
