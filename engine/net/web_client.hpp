// One HTTP exchange through libcurl, driven by a context: the library's set-up
// and handles, the options every exchange of ours shares, and the loop that
// waits on the connection and on the context's cancel descriptor together.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"

namespace corvidel {

struct webRequest {
  std::string url;
  // The one scheme allowed, redirects included ("http" or "https").
  const char* scheme = "http";
  // "sha256//<base64>": the server's key replaces the chain and the host
  // name, and the exchange speaks TLS 1.3 over HTTP/1.1 with no session kept.
  std::string pinnedKey;
  std::string userAgent;               // none when empty
  std::vector<std::string> headers;    // whole lines ("Expect:" clears one); none when empty
  const std::string* body = nullptr;   // POSTed when given, else a GET
  std::chrono::milliseconds connectTimeout{0};  // the library's own when 0
  std::chrono::milliseconds overallTimeout{0};  // none when 0
  // How long one wait lasts when nothing arrives; the cancel descriptor
  // wakes it at once in any case.
  int pollSliceMs = 1000;

  // Each header line as it arrives, with the status known so far; false ends
  // the exchange (`webEnding::stopped`).
  std::function<bool(std::string_view line, long status)> onHeader;
  // Each piece of the body, with the status known so far; false ends the
  // exchange (`webEnding::stopped`).
  std::function<bool(std::string_view data, long status)> onBody;
  // Asked between waits, with whether the connection and its handshake are
  // made: true ends the exchange (`webEnding::overdue`).
  std::function<bool(bool connected, bool handshaken)> overdue;
};

enum class webEnding {
  complete,   // the reply was read to its end
  stopped,    // a reader of the headers or the body had enough
  cancelled,  // the context was cancelled
  deadline,   // the context ran out of time
  overdue,    // the request's own `overdue` said so
  refused,    // the TLS connection failed its check (the key, the version): nothing was sent
  timedOut,   // the library's own time limit passed
  failed,     // anything else, set-up included
};

struct webAnswer {
  webEnding end = webEnding::failed;
  long status = 0;  // the last status the server sent, 0 when none
};

webAnswer webExchange(const context& ctx, const webRequest& req);

}  // namespace corvidel
