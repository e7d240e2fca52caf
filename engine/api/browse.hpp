// The browse group: read-only actions (listings, searches, previews, text
// reads, folder sizes, the history page). They never wait for a gated action,
// but each server account, and this computer as a whole, gets only a few
// read slots so that parallel reads cannot swamp it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "api/request.hpp"
#include "api/response.hpp"
#include "core/context.hpp"
#include "core/records.hpp"
#include "core/problem.hpp"

namespace corvidel {

// Reads that may run at once per slot key.
constexpr int readSlotsPerKey = 4;
// How long a read waits for a free slot before it answers BUSY.
constexpr std::chrono::seconds browseWait{5};
// The slot key of every read of this computer.
constexpr std::string_view localSlotKey = "local";

// A held read slot; the place is given back when it goes.
class readSlot {
 public:
  struct places;
  readSlot() = default;
  explicit readSlot(std::shared_ptr<places> p) : places_(std::move(p)) {}
  readSlot(readSlot&&) noexcept = default;
  readSlot& operator=(readSlot&&) noexcept;
  readSlot(const readSlot&) = delete;
  readSlot& operator=(const readSlot&) = delete;
  ~readSlot();

 private:
  void release();
  std::shared_ptr<places> places_;
};

// The read slots of every key seen since start (field `browsing` of app).
class browseSlots {
 public:
  // Takes one of the key's places, waiting at most `wait` for one; BUSY when
  // none came free in time or the context ended first.
  result<readSlot> acquire(const context& ctx, const std::string& key);

  // Reads of `key` blocked in acquire's wait at this moment: a test cancels a
  // read only once it is known to wait, not merely about to.
  int waiting(const std::string& key);

  // How long acquire waits; tests shorten it.
  std::chrono::milliseconds wait = browseWait;

 private:
  std::mutex mu_;  // guards the table only, never held while waiting
  std::map<std::string, std::shared_ptr<readSlot::places>, std::less<>> slots_;
};

// The slot key of a server account: "invalid" for a profile that fails the
// check, else the profile's account identity (protocol, host, port, user and
// the ssh-configuration choice).
std::string slotKey(const profile& p);
// The slot key of a request: "local" for reads of this computer.
std::string browseKey(const request& req);

// Runs one action of the browse group: takes the read slot and the
// registry's read lock it needs, then `run`, which is empty when the action
// has no handler.
response browse(browseSlots& slots, std::shared_mutex& registry, const context& ctx, const request& req,
                const std::function<response()>& run);

}  // namespace corvidel
