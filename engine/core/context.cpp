#include "core/context.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace corvidel {

struct context::hook::state {
  std::mutex mu;
  std::function<void()> fn;  // cleared once run or released
};

struct context::node : std::enable_shared_from_this<context::node> {
  std::shared_ptr<node> parent;  // for values; cancellation flows by `children`
  const void* key = nullptr;
  std::shared_ptr<void> value;
  std::optional<clock::time_point> deadline;

  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::optional<error> reason;
  int fd = -1;  // created on first use of cancelFd()
  std::vector<std::weak_ptr<node>> children;
  std::list<std::weak_ptr<hook::state>> hooks;
  // Below a grace context: the node whose end asks the work to stop.
  std::shared_ptr<node> asked;
  hook graceStart;  // a grace context's own: starts its grace at the parent's end
  // Set before the node is shared when it may wait in the deadline service,
  // so a node that never does ends without asking the service anything.
  std::atomic<bool> timed{false};
  // When it waits there; guarded by the service's lock, not by `mu`.
  std::optional<clock::time_point> due;

  ~node();

  void end(error why);
};

namespace {

// One thread ends contexts at their deadlines, earliest first. A context
// that ends sooner (its work finished, its parent ended, it was dropped)
// leaves the service at once: an operation's 24-hour limit would otherwise
// keep its entry, and the node it points to, for a day after the operation,
// so a long run of transfers grows by every one of them.
class deadlineService {
 public:
  static deadlineService& get() {
    static deadlineService* s = new deadlineService;  // lives as long as the process
    return *s;
  }

  void add(context::clock::time_point at, const std::shared_ptr<context::node>& n,
           error why = error::deadlineExceeded()) {
    {
      std::lock_guard lock(mu_);
      if (!worker_.joinable()) {
        try {
          worker_ = std::jthread([this] { run(); });
        } catch (const std::system_error&) {
          // No thread to end it at its deadline: it ends now, on the safe
          // side, rather than run without a limit (the next one tries again).
        }
      }
      if (worker_.joinable()) {
        // One that ended meanwhile has nothing to wait for; one that ends
        // after this check takes its entry out once this lock is free.
        {
          std::lock_guard ended(n->mu);
          if (n->ended) return;
        }
        forget(*n);
        due_.emplace(key{at, n.get()}, due{n, why});
        n->due = at;
        cv_.notify_one();
        return;
      }
    }
    n->end(why);
  }

  // Takes the node's entry out, if it has one.
  void remove(context::node& n) {
    std::lock_guard lock(mu_);
    forget(n);
  }

  std::size_t waiting() {
    std::lock_guard lock(mu_);
    return due_.size();
  }

 private:
  // An entry is found by its time and its node: a node waits at most once.
  using key = std::pair<context::clock::time_point, context::node*>;
  struct due {
    std::weak_ptr<context::node> node;
    error why;  // what the context ends with
  };

  // Under mu_.
  void forget(context::node& n) {
    if (!n.due) return;
    due_.erase(key{*n.due, &n});
    n.due.reset();
  }

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      // A copy: while this thread waits, the entry may leave.
      const context::clock::time_point at = first->first.first;
      if (context::clock::now() < at) {
        cv_.wait_until(lock, at);
        continue;
      }
      // The node is alive while its entry is here: its destructor takes the
      // entry out under this lock first.
      first->first.second->due.reset();
      std::weak_ptr<context::node> w = std::move(first->second.node);
      error why = std::move(first->second.why);
      due_.erase(first);
      lock.unlock();
      // The last reference may go here, and the node's destructor takes
      // the lock: never while this thread holds it.
      if (auto n = w.lock()) n->end(why);
      w.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<key, due> due_;
  std::jthread worker_;
};

void runHook(const std::shared_ptr<context::hook::state>& h) {
  std::function<void()> fn;
  {
    std::lock_guard lock(h->mu);
    fn = std::move(h->fn);
    h->fn = nullptr;
  }
  if (fn) fn();
}

}  // namespace

void context::node::end(error why) {
  std::vector<std::weak_ptr<node>> kids;
  std::list<std::weak_ptr<hook::state>> toRun;
  {
    std::lock_guard lock(mu);
    if (ended) return;
    ended = true;
    reason = std::move(why);
    if (fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(fd, &one, sizeof one);
    }
    kids.swap(children);
    toRun.swap(hooks);
    cv.notify_all();
  }
  if (timed) deadlineService::get().remove(*this);
  for (auto& h : toRun)
    if (auto s = h.lock()) runHook(s);
  for (auto& k : kids)
    if (auto c = k.lock()) c->end(*reason);
}

context::node::~node() {
  if (timed) deadlineService::get().remove(*this);
  if (fd >= 0) ::close(fd);
}

context::context() : n_(std::make_shared<node>()) {}

context context::background() { return context(); }

namespace {

// Links a new cancellable child under `parent` so that it ends with it.
void link(const std::shared_ptr<context::node>& parent, const std::shared_ptr<context::node>& child) {
  const std::shared_ptr<context::node>& p = parent;
  std::optional<error> already;
  {
    std::lock_guard lock(p->mu);
    if (p->ended) {
      already = p->reason;
    } else {
      std::erase_if(p->children, [](const std::weak_ptr<context::node>& w) { return w.expired(); });
      p->children.push_back(child);
    }
  }
  if (already) child->end(*already);
}

}  // namespace

context context::withCancel() const {
  auto n = std::make_shared<node>();
  n->parent = n_;
  n->deadline = n_->deadline;
  n->asked = n_->asked;
  link(n_, n);
  return context(n);
}

context context::withDeadline(clock::time_point at) const {
  context c = withCancel();
  if (!c.n_->deadline || at < *c.n_->deadline) {
    c.n_->deadline = at;
    if (clock::now() >= at) {
      c.n_->end(error::deadlineExceeded());
    } else {
      c.n_->timed = true;
      deadlineService::get().add(at, c.n_);
    }
  }
  return c;
}

context context::withTimeout(clock::duration timeout) const {
  return withDeadline(clock::now() + timeout);
}

context context::withoutCancel() const {
  auto n = std::make_shared<node>();
  n->parent = n_;
  // Not linked: the parent's end does not reach it; it has no deadline.
  return context(n);
}

context context::withGrace(clock::duration grace) const {
  auto n = std::make_shared<node>();
  n->parent = n_;
  if (n_->deadline) n->deadline = *n_->deadline + grace;
  n->asked = n_;
  // Not linked: the parent's end starts the grace, and the grace's end
  // ends this context with the parent's reason.
  n->timed = true;
  std::weak_ptr<node> self = n, parent = n_;
  n->graceStart = onDone([self, parent, grace] {
    auto p = parent.lock();
    std::optional<error> why;
    if (p) {
      std::lock_guard lock(p->mu);
      why = p->reason;
    }
    if (auto me = self.lock()) deadlineService::get().add(clock::now() + grace, me, why ? *why : error::cancelled());
  });
  return context(n);
}

context context::withValue(const void* key, std::shared_ptr<void> value) const {
  context c = withCancel();
  c.n_->key = key;
  c.n_->value = std::move(value);
  return c;
}

std::shared_ptr<void> context::findValue(const void* key) const {
  for (const node* n = n_.get(); n; n = n->parent.get()) {
    if (n->key == key) return n->value;
  }
  return nullptr;
}

void context::cancel() const { n_->end(error::cancelled()); }

bool context::done() const {
  std::lock_guard lock(n_->mu);
  return n_->ended;
}

std::optional<error> context::err() const {
  std::lock_guard lock(n_->mu);
  return n_->reason;
}

std::optional<error> context::stopping() const {
  if (n_->asked) {
    std::lock_guard lock(n_->asked->mu);
    if (n_->asked->reason) return n_->asked->reason;
  }
  return err();
}

std::optional<context::clock::time_point> context::deadline() const { return n_->deadline; }

std::size_t context::waitingForDeadline() { return deadlineService::get().waiting(); }

int context::cancelFd() const {
  std::lock_guard lock(n_->mu);
  if (n_->fd < 0) {
    n_->fd = ::eventfd(n_->ended ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return n_->fd;
}

bool context::waitFor(clock::duration timeout) const {
  std::unique_lock lock(n_->mu);
  return n_->cv.wait_for(lock, timeout, [&] { return n_->ended; });
}

context::hook::hook(hook&& o) noexcept : s_(std::move(o.s_)) {}
context::hook& context::hook::operator=(hook&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}
context::hook::~hook() { release(); }
void context::hook::release() {
  if (!s_) return;
  {
    std::lock_guard lock(s_->mu);
    s_->fn = nullptr;
  }
  // Outside the lock: the last reference takes the lock's memory with it.
  s_.reset();
}

context::hook context::onDone(std::function<void()> fn) const {
  hook h;
  h.s_ = std::make_shared<hook::state>();
  h.s_->fn = std::move(fn);
  bool runNow = false;
  {
    std::lock_guard lock(n_->mu);
    if (n_->ended) {
      runNow = true;
    } else {
      n_->hooks.remove_if([](const std::weak_ptr<hook::state>& w) { return w.expired(); });
      n_->hooks.push_back(h.s_);
    }
  }
  if (runNow) runHook(h.s_);
  return h;
}

}  // namespace corvidel
