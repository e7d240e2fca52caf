// The SFTP benchmarks' start: the engine connected to the private sshd as its
// key user, the server's key approved as a first visit would approve it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "sftp_testing.hpp"

namespace corvidel::bench {

struct keyConnection {
  profile p;
  json profileJSON;  // as the API's requests carry it
};

// Nothing, after saying why on stderr, when the server or the engine did not
// start or the connection failed: a benchmark without its peer has no figure.
inline std::optional<keyConnection> connectKeyUser(const testing::sshdServer& server,
                                                   testing::engineProcess& engine) {
  if (!server.started() || !engine.started()) {
    std::fprintf(stderr, "the server or the engine did not start\n");
    return std::nullopt;
  }
  keyConnection c{testing::keyProfile(server), {}};
  c.profileJSON = json_fields::encodeValue(c.p);
  json ok = testing::connectReviewed(engine, c.profileJSON);
  if (ok.contains("error")) {
    std::fprintf(stderr, "connect failed: %s\n", ok.dump().c_str());
    return std::nullopt;
  }
  return c;
}

// The options every peer ssh and sftp run takes against the private sshd:
// no user config, the engine's known hosts, the key user's key, one cipher.
inline std::vector<std::string> peerSSHOptions(const std::string& knownHostsOption,
                                               const testing::sshdServer& server, const std::string& cipher) {
  return {"-F", "none", "-o", "BatchMode=yes", "-o", knownHostsOption,
          "-o", "IdentitiesOnly=yes", "-i", server.clientKey(), "-c", cipher};
}

// OpenSSH's sftp running one batch command as the key user; the batch file
// is written in `folder`.
inline bool sftpBatch(const std::vector<std::string>& ssh, const testing::sshdServer& server,
                      const std::string& folder, const std::string& command) {
  const std::string batch = folder + "/batch";
  testing::writeFile(batch, command + "\n");
  std::vector<std::string> argv{"sftp", "-q"};
  argv.insert(argv.end(), ssh.begin(), ssh.end());
  argv.insert(argv.end(), {"-P", std::to_string(server.port()), "-b", batch, "corvkey@127.0.0.1"});
  return run(argv);
}

}  // namespace corvidel::bench
