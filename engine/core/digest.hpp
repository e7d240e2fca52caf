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

// SHA-256 over bytes given piece by piece.
class sha256Stream {
 public:
  sha256Stream();
  ~sha256Stream();
  sha256Stream(const sha256Stream&) = delete;
  sha256Stream& operator=(const sha256Stream&) = delete;
  void add(std::string_view bytes);
  // 64 lower-case hexadecimal characters; the stream is done after it.
  std::string hex();

 private:
  void* ctx_;  // the library's digest state
};

// Standard base64 (RFC 4648 section 4), with or without "=" padding.
std::string base64Encode(std::string_view bytes, bool padded = true);
// Strict standard base64 with padding; nothing for any other text.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace corvidel
