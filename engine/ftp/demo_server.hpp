// The built-in demo FTP and FTPS server: a small server on the loopback
// interface that serves sample files from one folder of the data folder, so
// that a new user can try the program without a server of their own.
//
// It answers only connections this engine dialled itself: every dial to it
// announces its local port first, and an accepted socket whose peer is not
// such a port is closed without a word. Its folder is opened as a root, so
// no name or link inside can reach other files.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/profile.hpp"  // demoHostName, isDemoProfile
#include "ftp/demo_session.hpp"
#include "net/net.hpp"
#include "net/tls.hpp"

namespace corvidel {

// The server listens from the first dial until it goes.
class demoServer {
 public:
  // Serves `folder`; nothing listens until the first dial.
  explicit demoServer(std::string folder = {});
  ~demoServer();
  demoServer(const demoServer&) = delete;
  demoServer& operator=(const demoServer&) = delete;

  // Where the login is read at each sign-in (kiwi / kiwi without one).
  void setLogin(std::function<demoLogin()> source);

  // Starts the server when needed and connects to it.
  fallible<std::unique_ptr<tcpConn>> dial(const context& ctx);
  // A data connection to one of the server's passive ports.
  fallible<std::unique_ptr<tcpConn>> dialData(const context& ctx, const std::string& ip, std::uint16_t port,
                                              netClock::duration timeout);

 private:
  struct running;
  struct session;

  fallible<netAddress> start();
  void acceptLoop(running& r);
  demoLogin login();

  const std::string folder_;
  context stop_;
  announcedDials dials_;
  std::mutex loginMu_;
  std::function<demoLogin()> login_;
  std::mutex mu_;  // guards listener_
  std::unique_ptr<running> listener_;
  std::mutex sessionsMu_;
  std::list<std::unique_ptr<session>> sessions_;
};

// A pool holding only the demo certificate (made once per process).
fallible<std::shared_ptr<certPool>> demoRoots();

}  // namespace corvidel
