#include "api/browse.hpp"

#include <condition_variable>
#include <shared_mutex>

#include <mutex>

#include "api/dispatcher.hpp"
#include "core/ascii.hpp"
#include "core/profile.hpp"

namespace corvidel {

namespace {

// Folder-size ids come from the page; anything else is never looked up.
constexpr std::size_t maxSizeIdLength = 128;

bool validSizeId(std::string_view id) {
  if (id.empty() || id.size() > maxSizeIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool hostText(std::string_view host) {
  // Host names, IPv4, and IPv6 (with a zone) in their plain form.
  if (host.empty() || host.front() == '-') return false;
  for (char c : host) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-' || c == ':' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// Reads of this computer that never touch a server connection: they must not
// wait behind a connect or disconnect holding the registry for writing.
bool readsThisComputerOnly(const request& req) {
  const std::string& a = req.action;
  if (a == "local" || a == "preview-local" || a == "local-text-read" || a == "archive-list" ||
      a == "archive-preview")
    return true;
  return (a == "search" || a == "folder-size") && req.side != "remote";
}

problem slotsBusy(bool here) {
  return issue("Wait", "BUSY",
               here ? "Corvidel is already reading several folders on this computer"
                    : "Corvidel is already reading several folders on this server",
               "Wait a moment, then try again.");
}

}  // namespace

struct readSlot::places {
  std::mutex mu;
  std::condition_variable cv;
  int free = readSlotsPerKey;
  // Reads inside acquire's wait. Counted under `mu`, which that wait gives up
  // only while blocked: a count seen under `mu` is a read that waits.
  int waiting = 0;
};

readSlot& readSlot::operator=(readSlot&& o) noexcept {
  if (this != &o) {
    release();
    places_ = std::move(o.places_);
  }
  return *this;
}

readSlot::~readSlot() { release(); }

void readSlot::release() {
  if (!places_) return;
  {
    std::lock_guard lock(places_->mu);
    ++places_->free;
  }
  places_->cv.notify_one();
  places_.reset();
}

result<readSlot> browseSlots::acquire(const context& ctx, const std::string& key) {
  std::shared_ptr<readSlot::places> p;
  {
    std::lock_guard lock(mu_);
    auto& found = slots_[key];
    if (!found) found = std::make_shared<readSlot::places>();
    p = found;
  }
  // Wake the wait when the request ends, so an abandoned read gives up at
  // once instead of at the end of its wait.
  auto wake = ctx.onDone([p] {
    std::lock_guard lock(p->mu);
    p->cv.notify_all();
  });
  std::unique_lock lock(p->mu);
  ++p->waiting;
  p->cv.wait_for(lock, wait, [&] { return p->free > 0 || ctx.done(); });
  --p->waiting;
  if (p->free == 0 || ctx.done()) return slotsBusy(key == localSlotKey);
  --p->free;
  return readSlot(p);
}

int browseSlots::waiting(const std::string& key) {
  std::shared_ptr<readSlot::places> p;
  {
    std::lock_guard lock(mu_);
    auto found = slots_.find(key);
    if (found == slots_.end()) return 0;
    p = found->second;
  }
  std::lock_guard lock(p->mu);
  return p->waiting;
}

std::string slotKey(const profile& p) {
  // The account identity of a checked profile: protocol, host, port and user
  // as normalised for a connection, and whether the ssh configuration is used.
  std::string protocol = p.protocol.empty() ? "sftp" : p.protocol;
  std::string lowerHost = normalHost(p.host);
  std::string_view user = trimSpace(p.user);

  bool valid = (protocol == "sftp" || protocol == "ftp" || protocol == "ftps") && p.port >= 1 &&
               p.port <= 65535 && hostText(lowerHost) && !user.empty() && user.size() <= 200 &&
               user.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos &&
               (!p.useSSHConfig || protocol == "sftp");
  if (!valid) return "invalid";

  std::string key = protocol;
  key += '\0';
  key += lowerHost;
  key += '\0';
  key += std::to_string(p.port);
  key += '\0';
  key += user;
  if (p.useSSHConfig) key += std::string_view("\0ssh-config", 11);
  return key;
}

std::string browseKey(const request& req) {
  const std::string& a = req.action;
  if (a == "local" || a == "preview-local" || a == "local-text-read" || startsWith(a, "archive-") ||
      startsWith(a, "edit-"))
    return std::string(localSlotKey);
  if (a == "search" || a == "folder-size" || a == "zivi-file-prepare" || a == "zivi-change-read" ||
      a == "zivi-change-diff") {
    if (req.side != "remote") return std::string(localSlotKey);
  }
  return slotKey(req.profile);
}

response browse(browseSlots& slots, std::shared_mutex& registry, const context& ctx, const request& req,
                const std::function<response()>& run) {
  const std::string& action = req.action;
  // The history page and the speed limit read their own small stores: no
  // slot, no lock.
  if (startsWith(action, "history") || action == "bandwidth" || action == "set-bandwidth") {
    if (!run) return failed(unknownActionProblem());
    return run();
  }
  if (action == "cancel-folder-size") {
    if (run && validSizeId(req.sizeId)) (void)run();
    return {};
  }
  if (!run) return failed(unknownActionProblem());

  auto slot = slots.acquire(ctx, browseKey(req));
  if (!slot) return failed(slot.failure());
  if (readsThisComputerOnly(req)) return run();
  // Released before the slot, in reverse order of taking.
  std::shared_lock reading(registry);
  return run();
}

}  // namespace corvidel
