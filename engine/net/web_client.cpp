/*
 * Runs one HTTP request on a new libcurl easy handle inside a multi handle of its own and answers
 * how it ended, with the last status. webExchange sets the options, attaches the handle, then
 * alternates between letting libcurl move data and waiting, so a finished context or the request's
 * `overdue` can end the exchange between waits. Header lines and body pieces reach the request's
 * readers from inside curl_multi_perform, on the caller's thread. libcurl holds pointers into the
 * request and into a local record, so both must stay in place until the handle is detached.
 */
#include "net/web_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace corvidel {

namespace {

// libcurl's global state is made once, before the first exchange.
void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct easyFree {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct multiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct listFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The user pointer of the header and body callbacks. It lives on webExchange's stack, and the
// handle in it lets a callback ask for the status in mid-transfer.
struct running {
  const webRequest* req;
  CURL* handle;
};

// The status stays 0 until a status line has arrived, so an exchange ended while still connecting
// answers 0.
long statusOf(CURL* e) {
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Any count other than the bytes handed over makes libcurl stop with CURLE_WRITE_ERROR, which
// endingOf turns into `stopped`. The view includes the line's own ending and holds only during the
// call.
size_t onHeaderLine(char* data, size_t size, size_t count, void* out) {
  auto* r = static_cast<running*>(out);
  const size_t n = size * count;
  return r->req->onHeader(std::string_view(data, n), statusOf(r->handle)) ? n : 0;
}

// A 0 ends the transfer with a write error.
size_t onBodyPiece(char* data, size_t size, size_t count, void* out) {
  auto* r = static_cast<running*>(out);
  const size_t n = size * count;
  return r->req->onBody(std::string_view(data, n), statusOf(r->handle)) ? n : 0;
}

// Without a write function libcurl would print the body to standard output. Claiming every byte
// keeps the transfer going to its end.
size_t dropBody(char*, size_t size, size_t count, void*) { return size * count; }

// Plain options for every exchange: one scheme, no redirect, no proxy from the
// environment (libcurl would take one from http_proxy even for 127.0.0.1), no
// connection kept, no signals.
void setOptions(CURL* e, const webRequest& req, running& r) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, req.scheme);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, req.scheme);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  // libcurl compares the pinned key even with the chain and host checks off, so another key still
  // ends the handshake.
  if (!req.pinnedKey.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_PINNEDPUBLICKEY, req.pinnedKey.c_str());
    // The low half of this value is the lowest version and the high half the highest, so setting
    // both allows TLS 1.3 alone.
    curl_easy_setopt(e, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_3) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3));
    // A resumed TLS 1.3 handshake carries no certificate, so a full one is made each time to have
    // a key to compare.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (req.connectTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeout.count()));
  if (req.overallTimeout.count() > 0)
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(req.overallTimeout.count()));
  if (!req.userAgent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, req.userAgent.c_str());
  if (req.onHeader) {
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, req.onBody ? onBodyPiece : dropBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl does not copy the body here, so the caller's string must stay unchanged until the
    // exchange is over. The explicit size lets it hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  }
}

webEnding endingOf(CURLcode outcome) {
  switch (outcome) {
    case CURLE_OK:
      return webEnding::complete;
    case CURLE_WRITE_ERROR:
      return webEnding::stopped;
    // A key other than the pinned one, or a handshake that would not give
    // TLS 1.3 with a certificate.
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return webEnding::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return webEnding::timedOut;
    default:
      return webEnding::failed;
  }
}

}  // namespace

webAnswer webExchange(const context& ctx, const webRequest& req) {
  // Starts as `failed` with status 0, which is what the bare returns below report when a libcurl
  // call fails.
  webAnswer answer;
  curlOnce();
  std::unique_ptr<CURL, easyFree> h(curl_easy_init());
  std::unique_ptr<CURLM, multiFree> m(curl_multi_init());
  if (!h || !m) return answer;
  CURL* e = h.get();
  running r{&req, e};
  setOptions(e, req, r);
  std::unique_ptr<curl_slist, listFree> headers;
  if (!req.headers.empty()) {
    curl_slist* list = nullptr;
    for (const std::string& line : req.headers) {
      // A failed append leaves the old list untouched and still ours to free, hence the second
      // pointer.
      curl_slist* longer = curl_slist_append(list, line.c_str());
      if (!longer) {
        curl_slist_free_all(list);
        return answer;
      }
      list = longer;
    }
    headers.reset(list);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  }
  if (curl_multi_add_handle(m.get(), e) != CURLM_OK) return answer;
  // Declared last, so destroyed first: the easy handle leaves the multi handle before the header
  // list and both handles are freed, on the early returns too.
  struct detach {
    CURLM* m;
    CURL* e;
    ~detach() { curl_multi_remove_handle(m, e); }
  } detached{m.get(), e};

  int active = 1;
  while (active) {
    // Asked before the first perform, so a context that is already done sends nothing.
    if (ctx.done()) {
      const auto why = ctx.err();
      answer.end = why && why->type() == error::kind::deadline ? webEnding::deadline : webEnding::cancelled;
      answer.status = statusOf(e);
      return answer;
    }
    if (curl_multi_perform(m.get(), &active) != CURLM_OK) return answer;
    if (!active) break;
    if (req.overdue) {
      // Both times are in microseconds and stay 0 until their step is done. Over plain HTTP the
      // second stays 0, so `overdue` sees no handshake there.
      curl_off_t tcp = 0, tls = 0;
      curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &tcp);
      curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &tls);
      if (req.overdue(tcp > 0, tls > 0)) {
        answer.end = webEnding::overdue;
        answer.status = statusOf(e);
        return answer;
      }
    }
    // A cancel only wakes the poll; the check at the top of the loop then names the ending.
    curl_waitfd cancel{ctx.cancelFd(), CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(m.get(), &cancel, 1, req.pollSliceMs, nullptr) != CURLM_OK) return answer;
  }
  int left = 0;
  // Stands when no final message is found, so the answer is then `failed`. The messages must be
  // read before the handle is detached, which discards them.
  CURLcode outcome = CURLE_FAILED_INIT;
  while (CURLMsg* msg = curl_multi_info_read(m.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) outcome = msg->data.result;
  answer.end = endingOf(outcome);
  answer.status = statusOf(e);
  return answer;
}

}  // namespace corvidel
