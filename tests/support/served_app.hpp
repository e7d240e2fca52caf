// The real loopback HTTP server and its routes over an `app` of the test's
// own, so a test can both reach into the engine's state and talk to it as
// the page does.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/app.hpp"
#include "api/routes.hpp"
#include "http/http_server.hpp"
#include "test_support.hpp"

namespace corvidel::testing {

class served {
 public:
  // An engine on the data folder given (none by default).
  explicit served(httpLimits limits = {}, std::string dataFolder = {}) : engine(std::move(dataFolder)) {
    auto s = httpServer::listenLoopback(limits);
    if (!s) throw std::runtime_error(s.failure().message());
    server = std::move(*s);
    engine.token = std::string(48, 'a');
    engine.origin = "http://" + server->address();
    thread = std::thread([this] { (void)server->serve(routes(engine, server->address())); });
  }
  ~served() {
    server->stop();
    thread.join();
  }
  served(const served&) = delete;
  served& operator=(const served&) = delete;

  std::vector<std::pair<std::string, std::string>> goodHeaders() const {
    return {{"Host", server->address()}, {"Origin", engine.origin}, {"X-Corvidel-Token", engine.token}};
  }
  // POSTs an API request as the page does; its parsed answer.
  json api(const json& body) {
    httpClient c(server->port());
    auto reply = c.exchange("POST", "/api", goodHeaders(), body.dump());
    if (!reply) return json{{"transport", "failed"}};
    if (reply->status != 200) return json{{"status", reply->status}, {"body", reply->body}};
    auto parsed = parseJSON(reply->body);
    return parsed ? *parsed : json{{"unparsed", reply->body}};
  }

  app engine;
  std::unique_ptr<httpServer> server;
  std::thread thread;
};

}  // namespace corvidel::testing
