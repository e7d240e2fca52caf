// The tests' private sshd for the page tests, which run in node, with a TCP
// relay in front of it that a test can hold: prints one JSON line (the
// server's and the relay's ports, the two users, the password user's
// password, the key user's private key and the host key line for a pin),
// then answers each command on standard input ("pause-after N", "resume",
// "wait-paused": until the relay has paused, at most a minute) with "ok"
// once done, and stops everything when the input closes. With
// "--private-homes" the users' SFTP homes lie in the server's own folder
// (and the line names the password user's).
#include <iostream>
#include <string>

#include "sshd_server.hpp"
#include "transfer_testing.hpp"

int main(int argc, char** argv) {
  using corvidel::testing::sshdServer;
  using corvidel::testing::tcpRelay;
  if (!sshdServer::available()) {
    std::cout << R"({"skip":"needs root and /usr/sbin/sshd"})" << std::endl;
    return 0;
  }
  corvidel::testing::sshdOptions options;
  options.privateHomes = argc > 1 && std::string(argv[1]) == "--private-homes";
  sshdServer server(options);
  if (!server.started()) {
    std::cerr << "the test sshd did not start\n" << server.log();
    return 1;
  }
  tcpRelay relay(server.port());
  corvidel::json line{{"port", server.port()},
                      {"relayPort", relay.port()},
                      {"keyUser", sshdServer::keyUser},
                      {"passwordUser", sshdServer::passwordUser},
                      {"password", sshdServer::password()},
                      {"clientKey", server.clientKey()},
                      {"hostKeyLine", server.hostKeyLine()}};
  if (options.privateHomes) line["passwordHome"] = server.home(sshdServer::passwordUser);
  std::cout << line.dump() << std::endl;
  std::string command;
  while (std::getline(std::cin, command)) {
    if (command.rfind("pause-after ", 0) == 0) relay.pauseAfter(std::stoull(command.substr(12)));
    else if (command == "resume") relay.resume();
    else if (command == "wait-paused" && !corvidel::testing::waitFor([&] { return relay.paused(); }, std::chrono::minutes(1))) {
      std::cout << "never paused" << std::endl;
      continue;
    }
    std::cout << "ok" << std::endl;
  }
  return 0;
}
