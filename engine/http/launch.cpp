#include "http/launch.hpp"

#include "api/app.hpp"
#include "http/http_server.hpp"
#include "api/routes.hpp"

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
  std::lock_guard lock(mu);
  unsigned char bytes[16];
  if (auto e = randomBytes(bytes, sizeof bytes)) return *e;
  code = hexText(bytes, sizeof bytes);
  expires = clock() + ttl;
  return code;
}

bool launchCode::redeem(std::string_view offered) {
  std::lock_guard lock(mu);
  if (code.empty() || !constantTimeEqual(code, offered)) return false;
  code.clear();
  return clock() < expires;
}

http_answer serveLaunch(app& a, const http_request& req) {
  if (req.method != "GET") return plainText(405, "Method not allowed");
  auto origin = req.header("Origin");
  if (origin && !origin->empty() && *origin != a.origin) return plainText(403, "Forbidden");
  // Only a navigation typed or opened from outside any page may redeem.
  auto site = req.header("Sec-Fetch-Site");
  if (site && !site->empty() && *site != "none") return plainText(403, "Forbidden");
  if (a.launch && a.launch->redeem(req.queryValue("code"))) {
    http_answer answer;
    answer.status = 303;
    answer.set("Location", "/#" + a.token);
    return answer;
  }
  return plainText(403, "This Corvidel link has expired or was already used. Open Corvidel again.");
}

}  // namespace corvidel
