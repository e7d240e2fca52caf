// A private OpenSSH server for tests: its own host key and configuration in
// a temporary folder, listening on a free loopback port, with one user who
// signs in with a key (corvkey) and one with a password (corvpw). It needs
// root (CI runs as root): users are made once per machine, and password
// sign-in reads the shadow file. Stopped by its process group.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "system/child_process.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

struct sshdOptions {
  bool sftp = true;        // the sftp subsystem (internal-sftp)
  int maxSessions = 0;     // MaxSessions; 0 leaves the default
  std::string banner;      // text of a pre-authentication banner
  std::string sftpFlags;   // extra arguments of internal-sftp (for example "-P hardlink")
  std::string sftpCommand; // a program with its arguments in place of internal-sftp
  std::string ciphers;     // the only ciphers offered (Ciphers); empty leaves the default
  // Each user's SFTP home folder (the start folder of the sftp subsystem)
  // and a second authorized_keys in its .ssh lie in the server's own
  // folder, so a test may change them without touching the users' homes.
  bool privateHomes = false;
};

// Makes the two test users once per machine (corvkey signs in with a key
// only, corvpw with the password); false when that failed.
bool ensureTestUsers();

class sshdServer {
 public:
  static constexpr const char* keyUser = "corvkey";
  static constexpr const char* passwordUser = "corvpw";
  static const std::string& password();

  // True when this process may run sshd (root); tests skip otherwise (and
  // fail under CI=true).
  static bool available();

  explicit sshdServer(sshdOptions o = {});
  ~sshdServer();
  sshdServer(const sshdServer&) = delete;
  sshdServer& operator=(const sshdServer&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  // The client's private key for corvkey.
  std::string clientKey() const { return dir_ / "client_ed25519"; }
  // A folder both test users can read, for listing fixtures.
  std::string shared() const { return dir_ / "shared"; }
  // The user's private SFTP home (with privateHomes).
  std::string home(const std::string& user) const { return dir_ / ("home/" + user); }
  std::string hostKeyLine() const;  // "[127.0.0.1]:port type base64"
  std::string log() const;
  // The sftp sessions the server has started so far, from its log.
  int sftpStarts() const;
  // Kills the process of every open sftp session, as a server that ends
  // them would, and waits until they ended; how many there were.
  int killSftpSessions();

  // Stops and starts again on the same port with a new host key.
  bool restartWithNewHostKey();
  void stop();

 private:
  bool start();
  bool writeConfig();
  bool makeHomes();
  sshdOptions options_;
  tempFolder dir_;
  childProcess child_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace corvidel::testing
