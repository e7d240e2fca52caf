// Watch and upload: a local folder polled every 2 seconds, each new or
// changed file uploaded to a server folder over SFTP once it has rested for
// 1.5 seconds. Nothing is ever deleted on the server, a new file never
// replaces one already there, and links are never followed. Each upload
// sends a private copy taken while proving the file did not change, through
// the ordinary single-file transfer; the uploads of one cycle share one SFTP
// session. Watchers live in memory only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ssh/ssh.hpp"
#include "system/rooted.hpp"
#include "transfer/kept_session.hpp"

namespace corvidel {

inline constexpr std::size_t watchMaxWatchers = 3;
inline constexpr std::size_t watchFileLimit = 20000;
inline constexpr std::size_t watchMaxPatterns = 64;
inline constexpr std::size_t watchMaxEvents = 50;
inline constexpr std::chrono::seconds watchStopWait{5};
// Name prefix of the private folders holding the copies being uploaded,
// inside the data folder.
inline constexpr std::string_view watchCopyPrefix = "corvidel-watch-";

// Always applied, and shown in the dialog.
const std::vector<std::string>& defaultWatchExcludes();

// --- Exclude patterns ---------------------------------------------------------

// The defaults followed by the user's valid patterns, once each; WATCH_EXCLUDE
// for too many or for one that cannot be used.
result<std::vector<std::string>> watchExcludes(const std::vector<std::string>& user);
// True when a pattern excludes the item (relative path with "/" separators).
bool watchExcluded(std::string_view rel, bool folder, const std::vector<std::string>& patterns);
// Shell-style matching: "*" any run without "/", "?" one character other
// than "/", "[...]" one of a class ("!" or "^" first negates). False for a
// malformed pattern.
bool watchPatternMatch(std::string_view pattern, std::string_view text);
bool validWatchPattern(std::string_view pattern);

// --- Scanning -----------------------------------------------------------------

struct watchSig {
  std::int64_t size = 0;
  std::int64_t mod = 0;  // nanoseconds since the Unix epoch
  bool operator==(const watchSig&) const = default;
};
struct watchIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const watchIdentity&) const = default;
};
struct watchEntry {
  watchSig sig;
  watchIdentity info;
};

watchSig watchSigOf(const struct stat& st);

struct watchScan {
  std::map<std::string, watchEntry> files;  // relative path -> entry
  std::optional<error> fault;               // reading the root failed
  bool tooMany = false;                     // more than the limit
};
// A walk of the folder that never follows a link and skips what the
// patterns exclude, what is not valid UTF-8 and what it cannot read.
watchScan scanWatchFolder(const std::string& root, const std::vector<std::string>& patterns, std::size_t limit);

// The same walk of a folder already opened as a root.
watchScan scanWatchRoot(const rooted& root, const std::vector<std::string>& patterns, std::size_t limit);

// The path of the first link on the way to `rel` below the opened root, or "".
std::string watchLinkIn(const rooted& root, std::string_view rel);

// --- The clock ------------------------------------------------------------------

// The watchers' time: the wall clock for events and rests, and the wait
// between cycles. Tests give a clock they move by hand.
class watchClock {
 public:
  using time = std::chrono::system_clock::time_point;
  virtual ~watchClock() = default;
  virtual time now() = 0;
  // Waits `d` or until the context ends; true when it ended.
  virtual bool wait(const context& ctx, std::chrono::milliseconds d) = 0;
};
std::shared_ptr<watchClock> systemWatchClock();

// --- Records the page sees ------------------------------------------------------

struct watchEvent {
  std::int64_t time = 0;  // Unix milliseconds
  std::string kind;       // info, uploaded, replaced, waiting, failed, deleted
  std::string path;
  std::string text;
  std::string code;
  json params;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("time", &watchEvent::time), jf::always("kind", &watchEvent::kind),
                     jf::field("path", &watchEvent::path), jf::always("text", &watchEvent::text),
                     jf::always("code", &watchEvent::code), jf::field("params", &watchEvent::params));
  }
};

struct watchInfo {
  std::string id;
  std::string connectionId;
  std::string localPath;
  std::string remotePath;
  std::vector<std::string> exclude;
  std::string state;  // active or paused
  std::int64_t files = 0;
  std::int64_t uploaded = 0;
  std::int64_t failed = 0;
  std::int64_t pending = 0;
  std::string current;
  std::int64_t started = 0;
  std::vector<watchEvent> events;  // newest first

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("id", &watchInfo::id), jf::always("connectionId", &watchInfo::connectionId),
                     jf::always("localPath", &watchInfo::localPath), jf::always("remotePath", &watchInfo::remotePath),
                     jf::always("exclude", &watchInfo::exclude), jf::always("state", &watchInfo::state),
                     jf::always("files", &watchInfo::files), jf::always("uploaded", &watchInfo::uploaded),
                     jf::always("failed", &watchInfo::failed), jf::always("pending", &watchInfo::pending),
                     jf::field("current", &watchInfo::current), jf::always("started", &watchInfo::started),
                     jf::always("events", &watchInfo::events));
  }
};

// --- What the watchers need of the rest of the engine ---------------------------

struct watchUpload {
  std::string transferId;
  profile server;
  std::string connectionId;
  std::string source;       // the private copy
  std::string shownSource;  // the watched file, as the history names it
  std::string path;         // the server folder
  bool overwrite = false;
  std::shared_ptr<keptSession> session;  // the cycle's session; none: the upload opens its own
};

struct watchServices {
  std::string dataFolder;  // where the private copies go
  // The checked profile of the connection registered under the id, or none.
  std::function<std::optional<profile>(const std::string& connectionId)> connected;
  // The ordinary single-file transfer; its outcome (a warning is success).
  std::function<std::optional<problem>(const context&, const watchUpload&)> upload;
  // A session the uploads of one cycle share, closed at the cycle's end;
  // none: each upload opens its own.
  std::function<std::shared_ptr<keptSession>(const context&)> keepSession;
  // The work gate without waiting: its release, or nothing when it is busy.
  std::function<std::function<void()>()> tryGate;
  // One SFTP session for the profile, running the work.
  std::function<std::optional<problem>(const context&, const profile&, const sessionWork&)> session;
  // Called while a file is copied for its upload: with -1 before its checks,
  // then before each read with the bytes copied so far. Tests change the
  // file there; nothing else sets it.
  std::function<void(const std::string& rel, std::int64_t copied)> copyStep;
};

// --- The watchers ----------------------------------------------------------------

struct watchFile {
  watchSig sig;
  watchIdentity info;
  watchClock::time since;
  std::string state;  // synced, pending, failed
  bool onServer = false;
  std::string lastCode;
};

class watchRegistry;

class watcher {
 public:
  std::string id;
  std::uint64_t num = 0;
  std::string connectionID;
  profile server;
  std::string local;
  watchIdentity localInfo;
  std::string remote;
  std::vector<std::string> exclude;
  watchClock::time started;
  context ctx;

  watchInfo info();
  // Sets or clears the pause; records the event when it really changes.
  void setPaused(bool paused);
  // One poll of the folder and the uploads it makes ready.
  void cycle();
  // True once the task has ended.
  bool finished();
  bool waitDone(std::chrono::milliseconds limit);

 private:
  friend class watchRegistry;
  struct copy;
  enum class snapshotOutcome { ok, changed, folderChanged, link, fault };

  void loop();
  void upload(const std::string& rel, const std::shared_ptr<keptSession>& session);
  snapshotOutcome snapshot(const std::string& rel, const watchSig& sig, const watchIdentity& info,
                           std::unique_ptr<copy>& out, std::string& link, std::optional<problem>& fault);
  std::optional<problem> ensureFolder(const std::string& folder);
  bool sameFolder();
  void folderChanged();
  void event(std::string kind, std::string code, std::string path, std::string text, json params = {});
  void eventLocked(std::string kind, std::string code, std::string path, std::string text, json params = {});

  watchRegistry* registry_ = nullptr;
  std::shared_ptr<watchClock> clock_;
  watchServices* services_ = nullptr;
  std::mutex cycleMu_;
  std::mutex mu_;
  bool paused_ = false;
  std::map<std::string, watchFile> files_;
  std::set<std::string> gone_;
  std::set<std::string> dirs_;
  std::int64_t uploaded_ = 0;
  std::string current_;
  std::vector<watchEvent> events_;
  std::uint64_t seq_ = 0;

  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool done_ = false;
  std::jthread task_;
};

class watchRegistry {
 public:
  watchRegistry();
  ~watchRegistry();
  watchRegistry(const watchRegistry&) = delete;
  watchRegistry& operator=(const watchRegistry&) = delete;

  std::chrono::milliseconds interval{2000};
  std::chrono::milliseconds settle{1500};
  std::size_t fileLimit = watchFileLimit;
  std::shared_ptr<watchClock> now;
  watchServices services;

  struct startRequest {
    std::string localPath;
    std::string remotePath;
    profile server;
    std::vector<std::string> exclude;
    std::string connectionId;
  };
  result<watchInfo> start(const startRequest& r);
  std::shared_ptr<watcher> get(const std::string& id);
  std::vector<watchInfo> list();
  // Removes and cancels the watcher; records the reason when one is given.
  void stop(const std::shared_ptr<watcher>& w, std::string_view reason);
  // Every watcher of the connection id, without waiting for their tasks.
  void stopConnection(const std::string& connectionId);
  // Removes the private copy folders a previous run left in the data folder.
  void cleanStaleCopies();

 private:
  friend class watcher;
  void reap();
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<watcher>> m_;
  std::vector<std::shared_ptr<watcher>> retired_;  // stopped, their tasks not yet joined
  std::uint64_t next_ = 0;
};

// The actions' problems.
problem watchNotFound();

}  // namespace corvidel
