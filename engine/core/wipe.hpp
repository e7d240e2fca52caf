// Secrets (passwords, passphrases, tokens) are overwritten before their
// memory is given back, so they do not linger in freed heap blocks or in a
// core file.
#pragma once

#include <string.h>

#include <string>
#include <vector>

namespace corvidel {

inline void wipe(void* bytes, std::size_t n) {
  if (n) ::explicit_bzero(bytes, n);
}

// Clears the whole capacity, not only the current length: a string that
// shrank keeps old bytes beyond its end.
inline void wipe(std::string& secret) {
  secret.resize(secret.capacity());
  wipe(secret.data(), secret.size());
  secret.clear();
}

inline void wipe(std::vector<char>& secret) {
  wipe(secret.data(), secret.size());
  secret.clear();
}

// A string that wipes itself when it goes.
class secretText {
 public:
  secretText() = default;
  explicit secretText(std::string_view s) : s_(s) {}
  secretText(secretText&& o) noexcept : s_(std::move(o.s_)) { wipe(o.s_); }
  secretText& operator=(secretText&& o) noexcept {
    if (this != &o) {
      wipe(s_);
      s_ = std::move(o.s_);
      wipe(o.s_);
    }
    return *this;
  }
  secretText(const secretText&) = delete;
  secretText& operator=(const secretText&) = delete;
  ~secretText() { wipe(s_); }

  const std::string& text() const { return s_; }
  bool empty() const { return s_.empty(); }
  std::size_t size() const { return s_.size(); }

 private:
  std::string s_;
};

}  // namespace corvidel
