// ProFTPD's mod_sftp for tests: a second SFTP implementation beside
// OpenSSH's, as many hosting servers run it. Its own Ed25519 and RSA host
// keys and configuration in a temporary folder, a free loopback port, and
// the two users of the test sshd: corvkey signing in with a key of its own,
// corvpw with its password. Needs root (the users are system users, and the
// password is checked against the shadow file). Stopped by its process group.
#pragma once

#include <cstdint>
#include <string>

#include "core/records.hpp"
#include "system/child_process.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

struct proftpdOptions {
  // SFTPMaxChannels: the channels one connection may hold open at once; 0
  // leaves the server's default (10).
  int maxChannels = 0;
};

class proftpdSFTP {
 public:
  static bool available();

  explicit proftpdSFTP(proftpdOptions o = {});
  ~proftpdSFTP();
  proftpdSFTP(const proftpdSFTP&) = delete;
  proftpdSFTP& operator=(const proftpdSFTP&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  // The key user's profile, signing in with the client key.
  corvidel::profile keyProfile() const;
  // The password user's profile, carrying the password.
  corvidel::profile passwordProfile() const;
  // The known_hosts lines of both host keys, for the port given.
  std::string hostKeyLines(std::uint16_t port) const;
  std::string log() const;
  void stop();

 private:
  bool start();
  proftpdOptions options_;
  tempFolder dir_;
  childProcess child_;
  std::uint16_t port_ = 0;
  bool started_ = false;
};

}  // namespace corvidel::testing
