#include "api/routes.hpp"

#include <unistd.h>

#include "api/app.hpp"
#include "http/embedded_files.hpp"
#include "http/launch.hpp"
#include "http/static_files.hpp"
#include "system/socket_owner.hpp"

namespace corvidel {

namespace {

void securityHeaders(httpAnswer& a) {
  a.set("Content-Security-Policy", contentSecurityPolicy);
  a.set("X-Content-Type-Options", "nosniff");
  a.set("Referrer-Policy", "no-referrer");
  a.set("Cache-Control", "no-store");
}

httpAnswer serveAPI(app& a, httpRequest& req) {
  if (req.method != "POST") return plainText(403, "Forbidden");
  auto origin = req.header("Origin");
  if (!origin || *origin != a.origin) return plainText(403, "Forbidden");
  auto token = req.header("X-Corvidel-Token");
  if (!token || !constantTimeEqual(*token, a.token)) return plainText(403, "Forbidden");

  std::string body;
  if (req.readBody(apiBodyLimit, body) != bodyRead::ok) return plainText(400, "Invalid request");
  auto decoded = decodeRequest(body);
  if (!decoded) return plainText(400, "Invalid request");

  response r = a.handle(req.ctx, *decoded);
  httpAnswer answer;
  answer.set("Content-Type", "application/json");
  answer.body = encodeResponse(r);
  answer.body += '\n';  // appended in place: an answer may be many megabytes
  return answer;
}

}  // namespace

httpAnswer serveLaunch(app& a, const httpRequest& req) {
  if (req.method != "GET") return plainText(405, "Method not allowed");
  auto origin = req.header("Origin");
  if (origin && !origin->empty() && *origin != a.origin) return plainText(403, "Forbidden");
  // Only a navigation typed or opened from outside any page, or the top
  // level navigation of the launch page the engine wrote (a file, so a
  // "cross-site" one), may redeem; never a fetch, a frame or a form.
  auto site = req.header("Sec-Fetch-Site");
  if (site && !site->empty() && *site != "none") {
    const bool fromLaunchPage = *site == "cross-site" && req.header("Sec-Fetch-Mode") == "navigate" &&
                                req.header("Sec-Fetch-Dest") == "document";
    if (!fromLaunchPage) return plainText(403, "Forbidden");
  }
  // The code is this user's: a request another local user's program sent is
  // refused before it can use the code up.
  auto owner = loopbackPeerOwner(req.localPort, req.peerPort);
  if (!owner || *owner != ::geteuid()) return plainText(403, "Forbidden");
  if (a.launch && a.launch->redeem(req.queryValue("code"))) {
    httpAnswer answer;
    answer.status = 303;
    answer.set("Location", "/#" + a.token);
    return answer;
  }
  return plainText(403, "This Corvidel link has expired or was already used. Open Corvidel again.");
}


httpHandler routes(app& a, std::string host) {
  return [&a, host = std::move(host)](httpRequest& req) {
    httpAnswer answer;
    if (auto h = req.header("Host"); !h || *h != host) {
      answer = plainText(404, "404 page not found");
    } else if (req.path == "/launch") {
      answer = serveLaunch(a, req);
    } else if (req.path == "/api") {
      answer = serveAPI(a, req);
    } else {
      answer = serveStatic(req, embeddedFiles());
    }
    securityHeaders(answer);
    return answer;
  };
}

}  // namespace corvidel
