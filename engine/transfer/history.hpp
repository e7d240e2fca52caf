// The transfer history: one JSON line per finished transfer, copy or plan in
// history.jsonl of the data folder, append-only and bounded by rotation,
// read back newest first for the page's table, its search and its export.
// Recording never fails a transfer.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "system/store_file.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

inline constexpr std::string_view historyFileName = "history.jsonl";
// Its temporary files: ".history-<hex>.jsonl".
inline constexpr storeTemporary historyTemporary{"history", ".jsonl"};
// The lock file every process holds across an append (and its rotation) or
// a clear of history.jsonl.
inline constexpr std::string_view historyLockName = "history.lock";
inline constexpr std::size_t historyMaxLines = 10'000;
inline constexpr std::uint64_t historyMaxBytes = 5 * 1024 * 1024;
inline constexpr std::int64_t historyPageSize = 100;
inline constexpr std::int64_t historyLargestPage = 500;

struct historyEntry {
  std::int64_t seq = 0;
  std::int64_t time = 0;  // Unix milliseconds at the end
  std::string direction;
  std::string protocol;
  std::string host;
  std::string user;
  std::string source;
  std::string destination;
  std::string kind;
  std::uint64_t bytes = 0;
  std::int64_t durationMs = 0;
  std::uint64_t bytesPerSecond = 0;
  std::string result;  // "completed", "failed", "cancelled" (and the sync's own words)
  std::string errorCode;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using h = historyEntry;
    return jf::table(jf::always("seq", &h::seq), jf::always("time", &h::time),
                     jf::always("direction", &h::direction), jf::always("protocol", &h::protocol),
                     jf::always("host", &h::host), jf::always("user", &h::user), jf::always("source", &h::source),
                     jf::always("destination", &h::destination), jf::always("kind", &h::kind),
                     jf::always("bytes", &h::bytes), jf::always("durationMs", &h::durationMs),
                     jf::always("bytesPerSecond", &h::bytesPerSecond), jf::always("result", &h::result),
                     jf::field("errorCode", &h::errorCode));
  }
};

struct historyPage {
  std::vector<historyEntry> entries;
  std::int64_t total = 0;
  bool more = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("entries", &historyPage::entries), jf::always("total", &historyPage::total),
                     jf::always("more", &historyPage::more));
  }
};

// The state behind the file, shared by every writer and reader of the
// process; another process's writes are noticed by the file's identity and
// size, and read again.
class historyLog {
 public:
  // Gives the entry the next seq, writes its line, rotates when needed.
  [[nodiscard]] std::optional<error> append(const std::string& dataFolder, historyEntry e);
  // Every entry that decodes, newest first.
  fallible<std::vector<historyEntry>> entries(const std::string& dataFolder);
  [[nodiscard]] std::optional<error> clear(const std::string& dataFolder);

 private:
  std::optional<error> load(const std::string& dataFolder);
  std::optional<error> rotate(const std::string& dataFolder);
  // The file is the one this process last wrote, as it left it.
  bool knows(const struct stat& st) const;

  std::mutex mu_;
  bool loaded_ = false;
  std::size_t lines_ = 0;
  std::uint64_t size_ = 0;
  std::int64_t seq_ = 0;
  bool needNewline_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;  // 0: not known
};

// The file's non-blank lines; a missing file has none.
fallible<std::vector<std::string>> readHistoryLines(const std::string& dataFolder);

struct historyOutcomeOf {
  std::string result;
  std::string errorCode;
};
historyOutcomeOf historyOutcome(const transferJob& job, const transferAnswer& answer, bool stopped);
historyEntry historyRecord(const transferJob& job, const transferAnswer& answer, std::uint64_t moved,
                           std::uint64_t resumed, std::chrono::milliseconds duration, bool stopped,
                           std::chrono::system_clock::time_point ended);
// One line per operation; a failure goes to standard error only.
void recordTransfer(historyLog& log, const std::string& dataFolder, const transferProgress& progress,
                    std::chrono::system_clock::time_point started, const transferJob& job,
                    const transferAnswer& answer);

std::vector<historyEntry> historyFilter(const std::vector<historyEntry>& entries, std::string_view query,
                                        std::string_view result);
historyPage historyQuery(const std::vector<historyEntry>& entries, std::string_view query, std::string_view result,
                         std::int64_t limit, std::int64_t before);
std::string csvSafe(std::string_view value);
std::string historyCSV(const std::vector<historyEntry>& entries);

// HISTORY_FILTER for anything but "", "completed", "failed" and "cancelled".
[[nodiscard]] std::optional<problem> checkHistoryFilter(std::string_view result);
problem historyStoreProblem();

}  // namespace corvidel
