// The private sshd for the queue's page tests, which run in node, with a TCP
// relay in front of it that the test can hold: prints one JSON line (the
// server's and the relay's ports, the key user, its private key and the host
// key line for the pin), then reads commands on standard input
// ("pause-after N", "resume") and stops everything when the input closes.
#include <iostream>
#include <string>

#include "sshd_server.hpp"
#include "transfer_testing.hpp"

int main() {
  using corvidel::testing::sshd_server;
  using corvidel::testing::tcp_relay;
  if (!sshd_server::available()) {
    std::cout << R"({"skip":"needs root and /usr/sbin/sshd"})" << std::endl;
    return 0;
  }
  sshd_server server;
  if (!server.started()) {
    std::cerr << "the test sshd did not start\n" << server.log();
    return 1;
  }
  tcp_relay relay(server.port());
  corvidel::json line{{"port", server.port()},
                      {"relayPort", relay.port()},
                      {"keyUser", sshd_server::keyUser},
                      {"clientKey", server.clientKey()},
                      {"hostKeyLine", server.hostKeyLine()}};
  std::cout << line.dump() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.rfind("pause-after ", 0) == 0) relay.pauseAfter(std::stoull(command.substr(12)));
    else if (command == "resume") relay.resume();
    std::cout << "ok" << std::endl;
  }
  return 0;
}
