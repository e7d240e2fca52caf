// Strict reading of the web addresses the shell has to judge: the engine's
// address line and every navigation the web view asks about. Only the parts
// the shell compares are kept; anything that is not a well-formed absolute
// URI (RFC 3986) is refused outright rather than guessed at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvidel::shell {

struct webAddress {
  std::string scheme;                 // as written, not folded
  std::optional<std::string> host;    // only with an authority ("//")
  std::optional<std::uint16_t> port;  // only when written with digits
};

// The address parsed, or nothing when the text is not an absolute URI: a
// scheme, then characters of RFC 3986 only (no blank, no control byte, no
// byte outside ASCII), a port of 1 to 65535 when one is written.
std::optional<webAddress> parseWebAddress(std::string_view text);

// The same origin as the engine's page: scheme "http", host "127.0.0.1" and
// the port written explicitly.
bool isEngineOrigin(const webAddress& address, std::uint16_t port);

}  // namespace corvidel::shell
