// SHA-256 and base64, the two OpenSSL services that names and fingerprints
// are made of.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvidel {

// The 32-byte SHA-256 digest of the bytes.
std::string sha256(std::string_view bytes);
// The same as 64 lower-case hexadecimal characters.
std::string sha256Hex(std::string_view bytes);

// Standard base64 (RFC 4648 section 4), with or without "=" padding.
std::string base64Encode(std::string_view bytes, bool padded = true);
// Strict standard base64 with padding; nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvidel
