#include "transfer/kept_session.hpp"

#include <condition_variable>
#include <system_error>
#include <thread>

#include "core/wipe.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

// The thread that holds one open session, and what it shares with the users.
struct keptSession::holder {
  std::mutex mu;
  std::condition_variable cv;
  wire* w = nullptr;     // the open session, while the thread holds it
  bool release = false;  // the thread may end the session
  bool finished = false; // `openSession` returned
  std::optional<problem> failure;  // what it returned
  context session;       // cancelled to kill the session's child
  std::jthread thread;
};

namespace {

// The session's waits end with the operation, and the session carries the
// operation's values, until this ends.
class lent {
 public:
  lent(wire& w, const context& op, const context& session) : w_(w), saved_(w.ctx), joined_(op.withCancel()) {
    tie_ = session.onDone([j = joined_] { j.cancel(); });
    w_.ctx = joined_;
  }
  ~lent() { w_.ctx = saved_; }
  lent(const lent&) = delete;
  lent& operator=(const lent&) = delete;
  bool ended() const { return joined_.done(); }

 private:
  wire& w_;
  std::optional<context> saved_;
  context joined_;
  context::hook tie_;
};

}  // namespace

keptSession::keptSession(sshClient& ssh, context parent, std::chrono::milliseconds timeout)
    : ssh_(ssh), parent_(std::move(parent)), timeout_(timeout) {}

keptSession::~keptSession() { close(); }

void keptSession::close() {
  std::lock_guard use(use_);
  end(false);
}

void keptSession::end(bool kill) {
  if (!held_) return;
  if (kill) held_->session.cancel();
  {
    std::lock_guard lock(held_->mu);
    held_->release = true;
  }
  held_->cv.notify_all();
  if (held_->thread.joinable()) held_->thread.join();
  held_.reset();
}

std::optional<problem> keptSession::open(const context& op, const profile& p) {
  auto h = std::make_unique<holder>();
  h->session = parent_.withCancel();
  holder* raw = h.get();
  try {
    h->thread = std::jthread([this, raw, server = p]() mutable {
      auto outcome = openSession(ssh_, raw->session, server, timeout_, false, [raw](wire& w) -> std::optional<problem> {
        std::unique_lock lock(raw->mu);
        raw->w = &w;
        raw->cv.notify_all();
        raw->cv.wait(lock, [raw] { return raw->release; });
        raw->w = nullptr;
        return std::nullopt;
      });
      wipe(server.password);
      std::lock_guard lock(raw->mu);
      raw->finished = true;
      raw->failure = std::move(outcome);
      raw->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    return explain("Start SFTP", error::text(e.what()));
  }
  held_ = std::move(h);

  // Waits for the session, its failure, or the end of the operation.
  auto wake = op.onDone([raw] {
    std::lock_guard lock(raw->mu);
    raw->cv.notify_all();
  });
  bool ready = false;
  std::optional<problem> failure;
  {
    std::unique_lock lock(raw->mu);
    raw->cv.wait(lock, [&] { return raw->w || raw->finished || op.done(); });
    ready = raw->w != nullptr;
    if (!ready && raw->finished) failure = raw->failure;
  }
  if (ready) return std::nullopt;
  end(true);
  if (failure) return failure;
  return connectionEnded();
}

bool keptSession::alive(const context& op) {
  lent use(*held_->w, op, held_->session);
  return static_cast<bool>(held_->w->realpath("."));
}

std::optional<problem> keptSession::run(const context& op, const profile& p, const sessionWork& work) {
  std::lock_guard use(use_);
  if (held_ && !alive(op)) end(true);
  if (!held_) {
    if (auto p2 = open(op, p)) return p2;
  }
  std::optional<problem> outcome;
  bool ended = false;
  {
    lent session(*held_->w, op, held_->session);
    outcome = work(*held_->w);
    ended = session.ended();
  }
  if (outcome && !outcome->warning) {
    // As over a session of its own: a failure once the operation or the
    // session ended is the end of the connection, told as such.
    if (ended) {
      problem closed = connectionEnded();
      closed.resumable = outcome->resumable;
      outcome = closed;
    }
    end(ended);
  }
  return outcome;
}

}  // namespace corvidel
