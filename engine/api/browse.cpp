#include "api/browse.hpp"

#include <condition_variable>
#include <shared_mutex>

#include "api/app.hpp"
#include "local/local_listing.hpp"
#include "store/settings.hpp"

namespace corvidel {

namespace {

// Folder-size ids come from the page; anything else is never looked up.
constexpr std::size_t maxSizeIdLength = 128;

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool validSizeId(std::string_view id) {
  if (id.empty() || id.size() > maxSizeIdLength) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string_view trimBlanks(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\v\f";
  auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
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

response run(app& a, action_handler handler, const context& ctx, const request& req) {
  request copy = req;  // every handler gets its own copy
  return handler(a, ctx, copy);
}

problem slotsBusy() {
  return issue("Wait", "BUSY", "Corvidel is already reading several folders on this server",
               "Wait a moment, then try again.");
}

}  // namespace

struct readSlot::places {
  std::mutex mu;
  std::condition_variable cv;
  int free = readSlotsPerKey;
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
    std::lock_guard lock(mu);
    auto& found = slots[key];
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
  p->cv.wait_for(lock, wait, [&] { return p->free > 0 || ctx.done(); });
  if (p->free == 0 || ctx.done()) return slotsBusy();
  --p->free;
  return readSlot(p);
}

std::string slotKey(const profile& p) {
  // The account identity of a checked profile: protocol, host, port and user
  // as normalised for a connection, and whether the ssh configuration is used.
  std::string protocol = p.protocol.empty() ? "sftp" : p.protocol;
  std::string_view host = trimBlanks(p.host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  std::string lowerHost(host);
  for (char& c : lowerHost)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view user = trimBlanks(p.user);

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

response browse(app& a, const context& ctx, const request& req, action_handler handler) {
  const std::string& action = req.action;
  // The history page and the speed limit read their own small stores: no
  // slot, no lock.
  if (startsWith(action, "history") || action == "bandwidth" || action == "set-bandwidth") {
    if (!handler) return failed(unknownActionProblem());
    return run(a, handler, ctx, req);
  }
  if (action == "cancel-folder-size") {
    if (handler && validSizeId(req.sizeId)) (void)run(a, handler, ctx, req);
    return {};
  }
  if (!handler) return failed(unknownActionProblem());

  auto slot = a.browsing.acquire(ctx, browseKey(req));
  if (!slot) return failed(slot.failure());
  if (readsThisComputerOnly(req)) return run(a, handler, ctx, req);
  // Released before the slot, in reverse order of taking.
  std::shared_lock registry(a.connection);
  return run(a, handler, ctx, req);
}

response localListingRequest(app& a, const context&, request& req) {
  auto folder = listLocal(startLocalPath(a, req.path));
  if (!folder) return failed(explain("Open local folder", folder.failure()));
  response r;
  r.list = std::move(*folder);
  return r;
}

}  // namespace corvidel
