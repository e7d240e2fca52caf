// The SFTP benchmarks' start: the engine connected to the private sshd as its
// key user, the server's key approved as a first visit would approve it.
#pragma once

#include <cstdio>
#include <optional>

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

}  // namespace corvidel::bench
