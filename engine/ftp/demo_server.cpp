/*
 * Runs a loopback FTP listener on demand and gives each accepted connection its own thread, which
 * serves one session over the folder. dial() makes sure the listener is up and then connects
 * through dials_, the same object the accept loop asks whether a peer is expected. Cancelling
 * stop_ is what ends the accept loop and the sessions, so the destructor cancels first and joins
 * afterwards. The listener, the session list and the login source each have their own mutex.
 */
#include "ftp/demo_server.hpp"

#include <atomic>
#include <thread>

#include "ftp/demo_samples.hpp"

namespace corvidel {

namespace {

constexpr auto dialTimeout = std::chrono::seconds(5);

}  // namespace

struct demoServer::running {
  netAddress address;
  std::unique_ptr<tcpListener> listener;
  context stop;
  std::jthread accept;
  // The accept thread works on this object by reference, so it is joined here, before the listener
  // and the stop context are destroyed.
  ~running() {
    stop.cancel();
    if (accept.joinable()) accept.join();
  }
};

struct demoServer::session {
  // Set as the last step of the session's thread, so the accept loop can delete a finished session
  // without waiting long in its join.
  std::atomic<bool> done{false};
  std::jthread thread;
  ~session() {
    if (thread.joinable()) thread.join();
  }
};

demoServer::demoServer(std::string folder) : folder_(std::move(folder)) {}

demoServer::~demoServer() {
  stop_.cancel();
  std::unique_ptr<running> r;
  {
    std::lock_guard lock(mu_);
    // Taken out under the lock but joined after it is released.
    r = std::move(listener_);
  }
  r.reset();
  std::lock_guard lock(sessionsMu_);
  sessions_.clear();  // each thread ends with the stop context and is joined
}

void demoServer::setLogin(std::function<demoLogin()> source) {
  std::lock_guard lock(loginMu_);
  login_ = std::move(source);
}

demoLogin demoServer::login() {
  std::function<demoLogin()> source;
  {
    std::lock_guard lock(loginMu_);
    // Copied so that the source runs without the lock: it may be slow, or call setLogin itself,
    // without a deadlock.
    source = login_;
  }
  return source ? source() : demoLogin{};
}

fallible<netAddress> demoServer::start() {
  std::lock_guard lock(mu_);
  if (folder_.empty()) return error::text("the demo server has no folder");
  if (auto e = seedDemoFiles(folder_)) return *e;
  // The samples are seeded before this check, so every dial repeats that step even when the server
  // already listens.
  if (listener_) return listener_->address;
  auto l = tcpListener::listen("127.0.0.1", 0);
  if (!l) return l.failure();
  auto r = std::make_unique<running>();
  r->address = l->address();
  r->listener = std::make_unique<tcpListener>(std::move(*l));
  r->stop = stop_.withCancel();
  try {
    r->accept = std::jthread([this, raw = r.get()] { acceptLoop(*raw); });
  } catch (const std::system_error& e) {
    return error::system(e.code().value(), "start the demo server");
  }
  listener_ = std::move(r);
  return listener_->address;
}

void demoServer::acceptLoop(running& r) {
  for (;;) {
    auto conn = r.listener->accept(r.stop, std::nullopt);
    if (!conn) return;
    if (!dials_.accepts(**conn)) continue;  // closed without a word
    std::lock_guard lock(sessionsMu_);
    // Finished sessions are only cleared here, when the next connection is let in, or by the
    // destructor.
    sessions_.remove_if([](const std::unique_ptr<session>& s) { return s->done.load(); });
    auto s = std::make_unique<session>();
    session* raw = s.get();
    try {
      raw->thread = std::jthread([this, raw, c = std::move(*conn)]() mutable {
        serveDemoSession(std::move(c), stop_, folder_, dials_, [this] { return login(); });
        raw->done = true;
      });
    } catch (const std::system_error&) {
      continue;  // no thread for this session now: its connection closes, the server goes on
    }
    sessions_.push_back(std::move(s));
  }
}

fallible<std::unique_ptr<tcpConn>> demoServer::dial(const context& ctx) {
  auto address = start();
  if (!address) return address.failure();
  return dials_.dial(ctx, address->ip, address->port, dialTimeout);
}

fallible<std::unique_ptr<tcpConn>> demoServer::dialData(const context& ctx, const std::string& ip,
                                                        std::uint16_t port, netClock::duration timeout) {
  return dials_.dial(ctx, ip, port, timeout);
}

fallible<std::shared_ptr<certPool>> demoRoots() {
  const auto& c = demoCertificate();
  if (!c.roots) return c.identity ? error::text("demo certificate unavailable") : c.identity.failure();
  return c.roots;
}

}  // namespace corvidel
