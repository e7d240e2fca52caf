#include "api/routes.hpp"

#include "api/api.hpp"
#include "api/app.hpp"
#include "http/embedded_files.hpp"
#include "http/launch.hpp"
#include "http/static_files.hpp"

namespace corvidel {

http_answer plainText(unsigned status, std::string_view message) {
  http_answer a;
  a.status = status;
  a.set("Content-Type", "text/plain; charset=utf-8");
  a.body = std::string(message) + "\n";
  return a;
}

namespace {

void securityHeaders(http_answer& a) {
  a.set("Content-Security-Policy", contentSecurityPolicy);
  a.set("X-Content-Type-Options", "nosniff");
  a.set("Referrer-Policy", "no-referrer");
  a.set("Cache-Control", "no-store");
}

http_answer serveAPI(app& a, http_request& req) {
  if (req.method != "POST") return plainText(403, "Forbidden");
  auto origin = req.header("Origin");
  if (!origin || *origin != a.origin) return plainText(403, "Forbidden");
  auto token = req.header("X-Corvidel-Token");
  if (!token || !constantTimeEqual(*token, a.token)) return plainText(403, "Forbidden");

  std::string body;
  if (req.readBody(apiBodyLimit, body) != body_read::ok) return plainText(400, "Invalid request");
  auto decoded = decodeRequest(body);
  if (!decoded) return plainText(400, "Invalid request");

  response r = a.handle(req.ctx, *decoded);
  http_answer answer;
  answer.set("Content-Type", "application/json");
  answer.body = encodeResponse(r);
  answer.body += '\n';  // appended in place: an answer may be many megabytes
  return answer;
}

}  // namespace

http_handler routes(app& a, std::string host) {
  return [&a, host = std::move(host)](http_request& req) {
    http_answer answer;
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
