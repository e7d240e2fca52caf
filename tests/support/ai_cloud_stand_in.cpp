/*
 * Runs a Python server as a child process and steers it from a test. The constructor starts it and
 * reads one JSON line with its ports and pins. control() then sends requests to the control port,
 * and script(), reset() and recorded() are built on it. stream() and reply() only build the JSON
 * that script() sends, and waitFor() polls recorded().
 */
#include "ai_cloud_stand_in.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "test_support.hpp"

namespace corvidel::testing {

bool aiCloudStandIn::available() {
  return ::access("/usr/bin/python3", X_OK) == 0 &&
         ::access("/usr/lib/python3/dist-packages/cryptography", F_OK) == 0;
}

aiCloudStandIn::aiCloudStandIn() {
  spawnOptions so;
  so.pipeStdout = true;
  so.newProcessGroup = true;
  auto c = childProcess::spawn(
      {"/usr/bin/python3", std::string(CORVIDEL_SOURCE_DIR) + "/tests/peers/ai_cloud_server.py"}, so);
  if (!c) return;
  child_ = std::move(*c);
  // The first line of its output names its ports and pins.
  std::string line;
  char ch;
  pollfd p{child_.out().get(), POLLIN, 0};
  // Reading one byte at a time leaves everything after the newline in the pipe. The 15 seconds
  // bound the wait for each byte, not for the whole line, and a server that ends closes the pipe
  // and so ends the loop.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1 &&
         ::read(child_.out().get(), &ch, 1) == 1)
    line += ch;
  auto first = parseJSON(line);
  if (!first || !first->is_object() || !first->contains("port")) return;
  otherPort_ = (*first)["otherPort"].get<std::uint16_t>();
  tls12Port_ = (*first)["tls12Port"].get<std::uint16_t>();
  controlPort_ = (*first)["controlPort"].get<std::uint16_t>();
  pin_ = (*first)["pin"].get<std::string>();
  otherPin_ = (*first)["otherPin"].get<std::string>();
  // Set last because started() tests port_; each early return above leaves it 0.
  port_ = (*first)["port"].get<std::uint16_t>();
}

aiCloudStandIn::~aiCloudStandIn() {
  if (child_.reaped()) return;
  ::kill(-child_.pid(), SIGKILL);
  (void)child_.wait();
}

std::string aiCloudStandIn::control(const std::string& method, const std::string& path, const std::string& body) {
  httpClient c(controlPort_);
  auto reply = c.exchange(method, path, {{"Host", "127.0.0.1"}}, body);
  return reply ? reply->body : std::string();
}

void aiCloudStandIn::script(const std::string& path, const json& replies) {
  json body = json::object();
  // A single reply becomes a list of one: {status: 500} for /a is sent as {"/a": [{status: 500}]}.
  body[path] = replies.is_array() ? replies : json::array({replies});
  (void)control("POST", "/_script", body.dump());
}

json aiCloudStandIn::stream(const std::vector<std::string>& chunks, double holdSeconds) {
  json r = {{"status", 200}, {"headers", json::array({json::array({"Content-Type", "text/event-stream"})})},
            {"chunks", chunks}};
  if (holdSeconds > 0) r["hold"] = holdSeconds;
  return r;
}

json aiCloudStandIn::reply(int status, const std::string& body,
                           const std::vector<std::pair<std::string, std::string>>& headers) {
  // json::array is spelled out because a bare list of string pairs would turn into an object, not
  // a list of pairs.
  json h = json::array({json::array({"Content-Type", "application/json"})});
  for (const auto& [name, value] : headers) h.push_back(json::array({name, value}));
  return {{"status", status}, {"headers", h}, {"chunks", json::array({body})}};
}

void aiCloudStandIn::reset() { (void)control("POST", "/_reset"); }

json aiCloudStandIn::recorded() {
  auto parsed = parseJSON(control("GET", "/_recorded"));
  return parsed ? *parsed : json::array();
}

bool aiCloudStandIn::waitFor(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const json& r : recorded())
      if (r.value("path", "") == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace corvidel::testing
