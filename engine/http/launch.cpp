/*
 * Issues and redeems a one-time code, and writes the small HTML page that leads the browser to a
 * link. issue() and redeem() share the code and its expiry under mu_, so of several threads
 * offering one code at most one succeeds. writeLaunchPage() uses none of that state and puts the
 * address it is given into the page twice, as a refresh and as a link.
 */
#include "http/launch.hpp"

#include "system/atomic_file.hpp"


namespace corvidel {

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
  return diff == 0;
}

std::chrono::system_clock::time_point launchCode::clock() const {
  return now_ ? now_() : std::chrono::system_clock::now();
}

fallible<std::string> launchCode::issue(std::chrono::seconds ttl) {
  std::lock_guard lock(mu_);
  unsigned char bytes[16];
  // A failure here returns before code_ is touched, so an earlier code stays redeemable.
  if (auto e = randomBytes(bytes, sizeof bytes)) return *e;
  code_ = hexText(bytes, sizeof bytes);
  expires_ = clock() + ttl;
  return code_;
}

bool launchCode::redeem(std::string_view offered) {
  std::lock_guard lock(mu_);
  // Without the empty check, an empty offer would equal the cleared code_ and match.
  if (code_.empty() || !constantTimeEqual(code_, offered)) return false;
  code_.clear();
  return clock() < expires_;
}

fallible<std::string> writeLaunchPage(const std::string& folder, const std::string& address) {
  // The address is ours ("http://127.0.0.1:" and digits, the path, a
  // hexadecimal code): nothing in it needs escaping in an attribute.
  const std::string page =
      "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + address + "\">\n"
      "<title>Corvidel</title>\n</head>\n<body>\n<p><a href=\"" + address +
      "\">Open Corvidel</a></p>\n</body>\n</html>\n";
  unsigned char bytes[8];
  if (auto e = randomBytes(bytes, sizeof bytes)) return *e;
  std::string path = folder + "/launch-" + hexText(bytes, sizeof bytes) + ".html";
  if (auto e = writeFileExclusive(path, page)) return *e;
  return path;
}

}  // namespace corvidel
