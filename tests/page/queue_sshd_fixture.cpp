// The private sshd for the queue's page tests, which run in node: prints one
// JSON line (port, the key user, its private key and the host key line for
// the pin) and stops the server when its standard input closes.
#include <unistd.h>

#include <iostream>

#include "sshd_server.hpp"

int main() {
  using corvidel::testing::sshd_server;
  if (!sshd_server::available()) {
    std::cout << R"({"skip":"needs root and /usr/sbin/sshd"})" << std::endl;
    return 0;
  }
  sshd_server server;
  if (!server.started()) {
    std::cerr << "the test sshd did not start\n" << server.log();
    return 1;
  }
  corvidel::json line{{"port", server.port()},
                      {"keyUser", sshd_server::keyUser},
                      {"clientKey", server.clientKey()},
                      {"hostKeyLine", server.hostKeyLine()}};
  std::cout << line.dump() << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  return 0;
}
