// Helpers for tests that reach the private sshd: profiles for its two users
// and a pin of its host key.
#pragma once

#include <string>

#include "api/app.hpp"
#include "sshd_server.hpp"

namespace corvidel::testing {

inline profile keyProfile(const sshd_server& s) {
  profile p;
  p.protocol = "sftp";
  p.host = "127.0.0.1";
  p.port = s.port();
  p.user = sshd_server::keyUser;
  p.key = s.clientKey();
  return p;
}

inline profile passwordProfile(const sshd_server& s) {
  profile p;
  p.protocol = "sftp";
  p.host = "127.0.0.1";
  p.port = s.port();
  p.user = sshd_server::passwordUser;
  return p;
}

// Writes the pin a reviewed first connection would have written.
inline void pinHost(app& a, const sshd_server& s, const profile& p) {
  writeFile(trustPath(a, p), s.hostKeyLine() + "\n", 0600);
}

// Connects the first tab through the engine's API as a first visit does: the
// answer that shows the server's key, then the same request approving it.
inline json connectReviewed(engine_process& engine, const json& profileJSON) {
  json first = engine.api({{"action", "connect"}, {"profile", profileJSON}});
  if (!first.contains("keys") || first["keys"].empty()) return first;
  return engine.api({{"action", "connect"}, {"profile", profileJSON},
                     {"fingerprint", first["keys"][0]["fingerprint"]}});
}

}  // namespace corvidel::testing
