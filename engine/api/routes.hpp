// The routing handler of the loopback server: security headers on every
// answer, the Host check, the launch link, the API checks and the page files.
#pragma once

#include <cstddef>
#include <string>

#include "http/http_server.hpp"

namespace corvidel {

struct app;

// The API body limit: 4 MiB, enforced while reading.
inline constexpr std::size_t apiBodyLimit = 4 * 1024 * 1024;

inline constexpr const char* contentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; frame-ancestors 'none'; form-action 'none'";

// GET /launch: the one-time code for the page's address with the token.
httpAnswer serveLaunch(app& a, const httpRequest& req);

// Builds the handler; `host` is the listener's address ("127.0.0.1:" and the port).
httpHandler routes(app& a, std::string host);

}  // namespace corvidel
