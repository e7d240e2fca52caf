// Real FTP servers for tests, each in its own temporary folder on a free
// loopback port, with a certificate made at test time: pyftpdlib, ProFTPD
// and vsftpd (unpacked from its package by scripts/setup), started by the
// scripts of tests/peers/ and stopped by their process group.
#pragma once

#include <cstdint>
#include <string>

#include "system/child_process.hpp"
#include "core/records.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

enum class ftpServerKind { pyftpdlib, proftpd, vsftpd };
const char* kindName(ftpServerKind k);

struct ftpServerOptions {
  ftpServerKind kind = ftpServerKind::pyftpdlib;
  std::string tls = "none";  // "none", "explicit" or "implicit"
  int maxClients = 0;        // 0: the server's default
  bool noSTOU = false;       // pyftpdlib without the STOU command
  // pyftpdlib without these commands, or refusing RNTO over an existing file.
  bool noMDTM = false;
  bool noSIZE = false;
  bool noSiteChmod = false;
  bool noRenameOverFile = false;
  bool noMLST = false;   // pyftpdlib without MLST and MLSD: LIST only
  bool plainPWD = false;  // pyftpdlib whose PWD resolves links and does not double quotes
  // pyftpdlib renames on RNTO, then makes "held" in this folder and holds
  // the reply back until "release" appears there.
  std::string holdRenameIn{};
};

class ftpServer {
 public:
  static constexpr const char* user = "corvftp";
  static constexpr const char* password = "corv-ftp-test-pw";

  // ProFTPD and vsftpd need root (their test user is a system user).
  static bool available(ftpServerKind k);

  explicit ftpServer(ftpServerOptions o);
  ~ftpServer();
  ftpServer(const ftpServer&) = delete;
  ftpServer& operator=(const ftpServer&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  // The account's home folder (what the server shows as its root or home).
  std::string home() const { return dir_ / "home"; }
  std::string cert() const { return dir_ / "cert.pem"; }
  std::string key() const { return dir_ / "key.pem"; }
  // Gives the test user the files a test wrote into home().
  void handOver() const;
  std::string log() const;
  corvidel::profile profileFor(const std::string& protocol, const std::string& tls = "") const;
  void stop();
  // Stops and starts again on the same port (ProFTPD and vsftpd): every
  // connection to it drops.
  bool restart();

 private:
  bool start(bool samePort = false);
  ftpServerOptions options_;
  tempFolder dir_;
  childProcess child_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace corvidel::testing
