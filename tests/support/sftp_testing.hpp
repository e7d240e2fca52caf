// Helpers for tests that reach the private sshd: profiles for its two users
// and a pin of its host key.
#pragma once

#include <string>

#include "api/app.hpp"
#include "sshd_server.hpp"

namespace corvidel::testing {

// The private sshd on loopback as `user`; the two users differ only in how
// they sign in.
inline profile sshdProfile(const sshdServer& s, const char* user) {
  profile p;
  p.protocol = "sftp";
  p.host = "127.0.0.1";
  p.port = s.port();
  p.user = user;
  return p;
}

inline profile keyProfile(const sshdServer& s) {
  profile p = sshdProfile(s, sshdServer::keyUser);
  p.key = s.clientKey();
  return p;
}

inline profile passwordProfile(const sshdServer& s) { return sshdProfile(s, sshdServer::passwordUser); }

// Writes the pin a reviewed first connection would have written.
inline void pinHost(app& a, const sshdServer& s, const profile& p) {
  writeFile(trustPath(a.data, p), s.hostKeyLine() + "\n", 0600);
}

// Connects the first tab through the engine's API as a first visit does: the
// answer that shows the server's key, then the same request approving it.
inline json connectReviewed(engineProcess& engine, const json& profileJSON) {
  json first = engine.api({{"action", "connect"}, {"profile", profileJSON}});
  if (!first.contains("keys") || first["keys"].empty()) return first;
  return engine.api({{"action", "connect"}, {"profile", profileJSON},
                     {"fingerprint", first["keys"][0]["fingerprint"]}});
}

}  // namespace corvidel::testing
