/*
 * Keeps a log of finished transfers in the data folder, one JSON object per line with the newest
 * last, and turns it into pages, filtered lists and CSV. recordTransfer builds an entry from the
 * job, its answer and the progress, and append numbers and writes it under a lock. The log object
 * remembers the file's device, inode, size, line count and highest number, and reads the file
 * again when these no longer match what is on disk. Readers take the entries newest first from
 * entries, and historyQuery relies on that order when it pages backwards by number.
 */
#include "transfer/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <sstream>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "system/atomic_file.hpp"
#include "system/disk_place.hpp"
#include "system/file_io.hpp"
#include "system/file_lock.hpp"
#include "system/store_file.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

namespace {

// The whole file may be read; rotation keeps it near 5 MiB, a file grown
// by hand past this is refused rather than read into memory.
constexpr std::size_t historyReadLimit = 32 * 1024 * 1024;

std::string historyPath(const std::string& dataFolder) { return joinPath(dataFolder, historyFileName); }

// A line that is not a JSON object, does not decode or has no result gives nothing, so one damaged
// line costs only itself. Fields this build does not know are ignored rather than refused.
std::optional<historyEntry> decodeLine(std::string_view line) {
  json j = json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  historyEntry e;
  json_fields::decodeOptions lenient;
  lenient.ignoreUnknown = true;
  if (json_fields::decodeValue(j, e, lenient)) return std::nullopt;
  if (e.result.empty()) return std::nullopt;
  return e;
}

// dump() without an indent escapes line breaks inside strings, so a path containing one still
// takes a single line of the file. It throws on text that is not valid UTF-8, which recordTransfer
// catches.
std::string encodeLine(const historyEntry& e) { return json_fields::encodeValue(e).dump() + "\n"; }

// Trailing slashes are dropped first, so "/a/b/" gives "b". An empty source gives "." and one made
// only of slashes gives "/".
std::string lastElement(std::string_view source) {
  while (source.size() > 1 && source.back() == '/') source.remove_suffix(1);
  if (source.empty()) return ".";
  if (source == "/") return "/";
  return baseName(source);
}

// A job path of "/srv" and a source of "/home/a.txt" give "/srv/a.txt"; without a job path the
// bare name is all that is known.
std::string joinedDestination(const transferJob& job) {
  const std::string name = lastElement(job.source);
  if (job.path.empty()) return name;
  return cleanPath(job.path + "/" + name);
}

std::string rfc3339Local(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s = text;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");  // +0100 → +01:00
  return s;
}

// Division truncates toward zero, so a time before 1970 with a part of a second needs one second
// less to round down: -1500 ms gives -1 - 1 = -2, while -1000 ms stays at -1.
std::string utcText(std::int64_t millis) {
  const std::time_t t = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0 ? 1 : 0));
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Quotes a field only when a comma, quote, line break or leading space calls for it, or when it is
// exactly \. on its own. Inner quotes are doubled: a"b becomes "a""b".
std::string csvField(std::string_view value) {
  const bool quote = value.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) || value == "\\.";
  if (!quote) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

void reportNotRecorded(const std::string& why) {
  const std::string line = rfc3339Local(std::chrono::system_clock::now()) + " transfer history not recorded: " + why + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

// Gives the raw lines oldest first, without checking that they decode. A missing file is an empty
// history, not a failure, and a last line without its newline still counts.
fallible<std::vector<std::string>> readHistoryLines(const std::string& dataFolder) {
  std::string text;
  if (auto e = readStoreFile(historyPath(dataFolder), historyReadLimit, text)) {
    if (e->is(ENOENT)) return std::vector<std::string>{};
    return *e;
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!trimSpace(line).empty()) lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Rebuilds the counters from the file. Lines that do not parse count toward lines_, since they
// take up room until a rotation, but add nothing to the highest number.
std::optional<error> historyLog::load(const std::string& dataFolder) {
  std::string text;
  if (auto e = readStoreFile(historyPath(dataFolder), historyReadLimit, text)) {
    if (!e->is(ENOENT)) return e;
    text.clear();
  }
  lines_ = 0;
  seq_ = std::max<std::int64_t>(seq_, 0);
  std::int64_t highest = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (!trimSpace(line).empty()) {
      ++lines_;
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("seq") && j["seq"].is_number_integer())
        highest = std::max(highest, j["seq"].get<std::int64_t>());
    }
    start = end + 1;
  }
  size_ = text.size();
  // A last line that was cut short has no newline; append then starts with one so that the new
  // entry does not run into it.
  needNewline_ = !text.empty() && text.back() != '\n';
  // The larger of the two wins, so numbers this process has already given out are not used again
  // after the file was emptied or trimmed elsewhere.
  seq_ = std::max(seq_, highest);
  loaded_ = true;
  return std::nullopt;
}

std::optional<error> historyLog::rotate(const std::string& dataFolder) {
  auto read = readHistoryLines(dataFolder);
  if (!read) return read.failure();
  std::vector<std::string> kept;
  for (std::string& l : *read) kept.emplace_back(trimSpace(l));
  auto keepNewerHalf = [&kept] {
    const std::size_t n = kept.size();
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n / 2));
  };
  keepNewerHalf();
  // The extra byte per line is the newline added when the text is joined, so this matches the size
  // of the file to be written.
  auto bytesOf = [&kept] {
    std::uint64_t n = 0;
    for (const std::string& l : kept) n += l.size() + 1;
    return n;
  };
  while (kept.size() > 1 && bytesOf() > historyMaxBytes) keepNewerHalf();
  std::string text;
  for (const std::string& l : kept) text += l + "\n";
  if (auto e = writeFileAtomic(dataFolder, historyFileName, text, historyTemporary.prefix, historyTemporary.suffix)) return e;
  lines_ = kept.size();
  size_ = text.size();
  needNewline_ = false;
  inode_ = 0;  // a new file: the next append looks at it afresh
  return std::nullopt;
}

// An append by another process changes the size and a replaced file changes the inode; either
// makes the remembered counters stale.
bool historyLog::knows(const struct stat& st) const {
  return loaded_ && st.st_dev == device_ && st.st_ino == inode_ && static_cast<std::uint64_t>(st.st_size) == size_;
}

// The order matters: lock, open, compare with the remembered state, draw the number, write, and
// only then rotate. A failure to open, write or close clears loaded_, so the next append reads the
// file again instead of trusting counters that may be off.
std::optional<error> historyLog::append(const std::string& dataFolder, historyEntry e) {
  // Held from the look at the file to the rotation: another process's lines
  // are counted before this one's seq is drawn, and none is dropped by a
  // rotation that read the file before they were written.
  auto held = storeLock::take(mu_, dataFolder, historyLockName);
  if (!held) return held.failure();
  // Without O_NONBLOCK a FIFO in the file's place would hold the writer
  // until someone reads it.
  auto fd = openPath(historyPath(dataFolder), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     0600);
  if (!fd) {
    loaded_ = false;
    return error::system(fd.failure().number(), "open " + historyPath(dataFolder));
  }
  auto st = statFile(fd->get());
  // O_NONBLOCK lets the open succeed on a FIFO that has a reader, so the kind of file is checked
  // here before anything is written.
  if (!st || !S_ISREG(st->st_mode)) {
    loaded_ = false;
    return error::system(EINVAL, historyPath(dataFolder) + " is not a regular file");
  }
  // The file as this process last left it, or it is read again: another
  // process appended, rotated or cleared it meanwhile.
  if (!knows(*st)) {
    if (auto err = load(dataFolder)) return err;
  }
  device_ = st->st_dev;
  inode_ = st->st_ino;
  e.seq = seq_ + 1;
  std::string bytes = (needNewline_ ? "\n" : "") + encodeLine(e);
  auto written = writeAll(fd->get(), bytes, "write " + historyPath(dataFolder));
  // The file is closed even when the write failed, and a close can itself report a write that did
  // not reach the disk. If both fail, the write's error is the one returned.
  const auto closed = closeFile(std::move(*fd));
  size_ += bytes.size();
  if (written || closed) {
    loaded_ = false;
    return written ? *written : error::system(closed->number(), "close " + historyPath(dataFolder));
  }
  // The number is used up only now. After a failed write the next append loads the file and goes
  // on from the highest number found there or given out before.
  seq_ = e.seq;
  needNewline_ = false;
  ++lines_;
  if (lines_ > historyMaxLines || size_ > historyMaxBytes) return rotate(dataFolder);
  return std::nullopt;
}

// Walks the lines backwards for newest first and skips those that do not decode. It holds only
// this object's mutex, not the named lock that append and clear take, so a line another process is
// still writing may be seen in part and is then left out.
fallible<std::vector<historyEntry>> historyLog::entries(const std::string& dataFolder) {
  std::lock_guard lock(mu_);
  auto lines = readHistoryLines(dataFolder);
  if (!lines) return lines.failure();
  std::vector<historyEntry> out;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it)
    if (auto e = decodeLine(*it)) out.push_back(std::move(*e));
  return out;
}

// A file that is already gone counts as cleared. The zeroed counters describe the empty file that
// the next append creates.
std::optional<error> historyLog::clear(const std::string& dataFolder) {
  auto held = storeLock::take(mu_, dataFolder, historyLockName);
  if (!held) return held.failure();
  if (auto e = unlinkPath(historyPath(dataFolder)); e && !e->is(ENOENT))
    return placedError(error::system(e->number(), "remove " + historyPath(dataFolder)), dataFolder);
  lines_ = 0;
  size_ = 0;
  needNewline_ = false;
  loaded_ = true;  // seq keeps counting within the process
  return std::nullopt;
}

// The checks go from strongest to weakest. A real problem decides first, as cancelled or failed; a
// warning still ends as completed but keeps its code. A single file that finished without a
// problem is completed even if a stop came in, whereas a stopped plan is cancelled because items
// may be left undone.
historyOutcomeOf historyOutcome(const transferJob& job, const transferAnswer& answer, bool stopped) {
  const auto& p = answer.error;
  if (p && !p->warning) {
    const bool cancelled = stopped || p->code == "TRANSFER_CANCELLED" || p->code == "PLAN_CANCELLED";
    return {cancelled ? "cancelled" : "failed", p->code};
  }
  if (job.plan && stopped) return {"cancelled", ""};
  if (job.plan && answer.planResult) {
    for (const planItemResult& item : answer.planResult->items) {
      // The first item that failed or is uncertain makes the whole plan failed and supplies the
      // code; later ones are not looked at.
      if (item.state != "failed" && item.state != "uncertain") continue;
      return {"failed", item.error && !item.error->code.empty() ? item.error->code : "PLAN_ITEM_FAILED"};
    }
  }
  return {"completed", p ? p->code : ""};
}

historyEntry historyRecord(const transferJob& job, const transferAnswer& answer, std::uint64_t moved,
                           std::uint64_t resumed, std::chrono::milliseconds duration, bool stopped,
                           std::chrono::system_clock::time_point ended) {
  historyEntry e;
  e.time = std::chrono::duration_cast<std::chrono::milliseconds>(ended.time_since_epoch()).count();
  e.direction = job.direction;
  e.protocol = job.server.protocol.empty() ? "sftp" : job.server.protocol;
  e.host = std::string(trimSpace(job.server.host));
  e.user = std::string(trimSpace(job.server.user));
  e.source = job.shownSource.empty() ? job.source : job.shownSource;
  e.kind = job.plan ? "plan" : job.kind.empty() ? "file" : job.kind;
  if (job.plan) {
    // A plan's own direction decides which root is source and which is destination. Without a body
    // the job's direction and source stand and the destination is left empty.
    if (job.plan->body) {
      const updatePlan& plan = *job.plan->body;
      e.direction = plan.direction;
      const bool up = plan.direction == "upload";
      e.source = up ? plan.localRoot : plan.remoteRoot;
      e.destination = up ? plan.remoteRoot : plan.localRoot;
    }
  } else if (!answer.destination.empty()) {
    e.destination = answer.destination;
  } else if (job.direction == "upload" || !job.path.empty()) {
    // The answer names no destination, so the intended one is recorded. A download without a job
    // path reaches neither branch and keeps it empty.
    e.destination = joinedDestination(job);
  }
  e.bytes = moved;
  e.durationMs = duration.count();
  // Resumed bytes were not moved in this run and do not count toward the speed: 10,000,000 moved
  // with 4,000,000 resumed in 3000 ms gives 2,000,000 per second. The test avoids a division by
  // zero, a negative duration after the clock was set back, and an unsigned subtraction that would
  // wrap.
  if (duration.count() > 0 && moved > resumed)
    e.bytesPerSecond = static_cast<std::uint64_t>(static_cast<double>(moved - resumed) * 1000.0 /
                                                  static_cast<double>(duration.count()));
  auto outcome = historyOutcome(job, answer, stopped);
  e.result = std::move(outcome.result);
  e.errorCode = std::move(outcome.errorCode);
  return e;
}

// Recording must not change how the transfer ends, so failures and exceptions go to stderr and
// nothing is returned. An empty data folder turns recording off.
void recordTransfer(historyLog& log, const std::string& dataFolder, const transferProgress& progress,
                    std::chrono::system_clock::time_point started, const transferJob& job,
                    const transferAnswer& answer) {
  if (dataFolder.empty()) return;
  try {
    const progressSnapshot s = progress.snapshot();
    const auto ended = std::chrono::system_clock::now();
    const auto duration = std::chrono::duration_cast<std::chrono::milliseconds>(ended - started);
    // Negative counts become 0 before the cast; -1 would otherwise turn into a huge unsigned
    // number.
    historyEntry e = historyRecord(job, answer, static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.bytes)),
                                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, s.resumed)), duration,
                                   progress.cancelled(), ended);
    if (auto err = log.append(dataFolder, std::move(e))) reportNotRecorded(err->message());
  } catch (const std::exception& ex) {
    reportNotRecorded(ex.what());
  }
}

std::optional<problem> checkHistoryFilter(std::string_view result) {
  if (result.empty() || result == "completed" || result == "failed" || result == "cancelled") return std::nullopt;
  return issue("Transfer history", "HISTORY_FILTER", "This result filter is unknown",
               "Choose All, Completed, Failed or Cancelled.");
}

problem historyStoreProblem() {
  return issue("Transfer history", "HISTORY_STORE", "The transfer history could not be read or changed",
               "Check access to Corvidel's settings folder and try again.");
}

// Each word must occur somewhere in the entry, but different words may match different fields:
// "upload failed" finds failed uploads. Case is ignored for ASCII letters only, and an empty query
// keeps every entry that passes the result filter.
std::vector<historyEntry> historyFilter(const std::vector<historyEntry>& entries, std::string_view query,
                                        std::string_view result) {
  std::vector<std::string> words;
  std::istringstream in(asciiLower(query));
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<historyEntry> out;
  for (const historyEntry& e : entries) {
    if (!result.empty() && e.result != result) continue;
    // NUL between the fields: a word never spans two of them.
    std::string text;
    for (const std::string* f : {&e.source, &e.destination, &e.host, &e.user, &e.protocol, &e.direction, &e.kind,
                                 &e.result, &e.errorCode}) {
      text += asciiLower(*f);
      text += '\0';
    }
    if (std::all_of(words.begin(), words.end(), [&](const std::string& w) { return text.find(w) != std::string::npos; }))
      out.push_back(e);
  }
  return out;
}

// `before` is the number of the last entry already shown, and 0 or less starts at the newest. With
// numbers 9 to 5, a limit of 2 and before 8, the page holds 7 and 6, and `more` is set. The total
// counts all matches, whatever the page.
historyPage historyQuery(const std::vector<historyEntry>& entries, std::string_view query, std::string_view result,
                         std::int64_t limit, std::int64_t before) {
  std::vector<historyEntry> matching = historyFilter(entries, query, result);
  historyPage page;
  page.total = static_cast<std::int64_t>(matching.size());
  const std::int64_t size = limit <= 0 ? historyPageSize : std::min(limit, historyLargestPage);
  for (historyEntry& e : matching) {
    if (before > 0 && e.seq >= before) continue;
    // Checked when a further match turns up, so a page that is exactly full with nothing after it
    // does not claim more.
    if (static_cast<std::int64_t>(page.entries.size()) == size) {
      page.more = true;
      break;
    }
    page.entries.push_back(std::move(e));
  }
  return page;
}

// Spreadsheets can run a cell that starts with one of these characters as a formula; the
// apostrophe makes it text, so "=1+1" becomes "'=1+1".
std::string csvSafe(std::string_view value) {
  if (!value.empty() && std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos)
    return "'" + std::string(value);
  return std::string(value);
}

std::string historyCSV(const std::vector<historyEntry>& entries) {
  std::string out =
      "time,direction,protocol,host,user,source,destination,kind,bytes,duration_ms,bytes_per_second,result,"
      "error_code\n";
  for (const historyEntry& e : entries) {
    // The order here must stay that of the header above.
    const std::string fields[] = {utcText(e.time), e.direction, e.protocol, e.host, e.user, e.source,
                                  e.destination, e.kind, std::to_string(e.bytes), std::to_string(e.durationMs),
                                  std::to_string(e.bytesPerSecond), e.result, e.errorCode};
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) out += ',';
      first = false;
      // The apostrophe goes in before quoting so that it lands inside the quotes: =a,b becomes
      // "'=a,b".
      out += csvField(csvSafe(f));
    }
    out += '\n';
  }
  return out;
}

}  // namespace corvidel
