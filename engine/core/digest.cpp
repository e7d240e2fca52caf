/*
 * Wraps OpenSSL's digest and base64 calls so that callers handle only strings. Bytes held whole
 * are hashed in one call, while the stream class keeps a digest state from construction through
 * each added piece to the final hex text. Decoding checks the text itself before the library sees
 * it.
 */
#include "core/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "core/problem.hpp"

namespace corvidel {

std::string sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  ::SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

std::string sha256Hex(std::string_view bytes) {
  std::string d = sha256(bytes);
  return hexText(reinterpret_cast<const unsigned char*>(d.data()), d.size());
}

// The allocation may yield null; adding then does nothing and `hex` returns an empty string, so a
// failure shows only there.
sha256Stream::sha256Stream() : ctx_(::EVP_MD_CTX_new()) {
  if (ctx_) ::EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), ::EVP_sha256(), nullptr);
}

sha256Stream::~sha256Stream() { ::EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void sha256Stream::add(std::string_view bytes) {
  if (ctx_) ::EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string sha256Stream::hex() {
  unsigned char out[SHA256_DIGEST_LENGTH];
  unsigned int n = 0;
  if (!ctx_ || ::EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n) != 1) return {};
  return hexText(out, n);
}

std::string base64Encode(std::string_view bytes, bool padded) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 4 bytes need 8 + 1. The returned length leaves the NUL out, and the
  // resize drops it.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (!padded)
    while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  // EVP_DecodeBlock skips leading and trailing blanks and accepts them
  // inside; the alphabet is checked first so only canonical text passes.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the next branch refuses a letter after
      // it, so `pad` is at most 2.
      if (i + 2 < text.size()) return std::nullopt;
      ++pad;
    } else if (!alpha || pad) {
      return std::nullopt;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = ::EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives n = 3 and pad = 2, leaving the
  // single byte "M".
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace corvidel
