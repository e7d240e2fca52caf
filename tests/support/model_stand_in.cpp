/*
 * Runs a Python HTTP server as a child process and steers it over loopback. The constructor learns
 * the port from the child's output, and until that has worked the port stays 0. Scene changes, the
 * request record and its clearing all pass through control, which makes a client for each call and
 * turns a failed exchange into an empty string.
 */
#include "model_stand_in.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "test_support.hpp"

namespace corvidel::testing {

bool modelStandIn::available() { return ::access("/usr/bin/python3", X_OK) == 0; }

modelStandIn::modelStandIn() {
  spawnOptions so;
  so.pipeStdout = true;
  so.newProcessGroup = true;
  auto c = childProcess::spawn(
      {"/usr/bin/python3", std::string(CORVIDEL_SOURCE_DIR) + "/tests/peers/model_server.py"}, so);
  if (!c) return;
  child_ = std::move(*c);
  // The first line of its output is the port it listens on.
  std::string line;
  char ch;
  pollfd p{child_.out().get(), POLLIN, 0};
  // Reading byte by byte takes nothing beyond the newline. The 15 seconds apply to each byte, and
  // a child that exits ends the loop because read returns 0.
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 15000) == 1 &&
         ::read(child_.out().get(), &ch, 1) == 1)
    line += ch;
  port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
}

modelStandIn::~modelStandIn() {
  // A reaped child's number may belong to another process group by now, so it must not be
  // signalled.
  if (child_.reaped()) return;
  ::kill(-child_.pid(), SIGKILL);
  (void)child_.wait();
}

std::string modelStandIn::control(const std::string& method, const std::string& path, const std::string& body) {
  httpClient c(port_);
  auto reply = c.exchange(method, path, {{"Host", "127.0.0.1"}}, body);
  return reply ? reply->body : std::string();
}

void modelStandIn::scene(const std::string& name) { (void)control("POST", "/_scene", name); }

json modelStandIn::recorded() {
  auto parsed = parseJSON(control("GET", "/_recorded"));
  // An answer that does not parse counts as no requests, so waitFor just polls again.
  return parsed ? *parsed : json::array();
}

void modelStandIn::clear() { (void)control("POST", "/_clear"); }

bool modelStandIn::waitFor(const std::string& path, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    for (const json& r : recorded())
      if (r["path"] == path) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace corvidel::testing
