#include "system/process_handle.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>

#include "system/atomic_file.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"

namespace corvidel {

namespace {

// /proc/<pid>/stat is one line of some 50 numbers after a name of at most
// 16 bytes.
constexpr std::size_t statRead = 4096;
// The arguments read: an ssh master's are well under 4 KiB even with long
// key and pin paths; more is not needed to tell one.
constexpr std::size_t argumentsRead = 64 * 1024;
// /proc/<pid>/status: some 60 short lines; the user ids are the ninth.
constexpr std::size_t statusRead = 8192;
// The fields of /proc/<pid>/stat after the name: the state is the first, the
// start time the twentieth (fields 3 and 22 of the whole line).
constexpr std::size_t stateField = 0;
constexpr std::size_t startField = 19;

struct statFields {
  char state = '?';
  std::uint64_t started = 0;
};

// The name stands in parentheses and may itself hold blanks and ")" (a
// program's name is anyone's choice), so the fields begin after the last ")".
std::optional<statFields> parseStat(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  statFields out;
  std::size_t index = 0;
  for (std::size_t at = 0; at < rest.size();) {
    while (at < rest.size() && rest[at] == ' ') ++at;
    std::size_t end = rest.find(' ', at);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view field = rest.substr(at, end - at);
    at = end;
    if (field.empty()) break;
    if (index == stateField) out.state = field.front();
    if (index == startField) {
      auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), out.started);
      if (ec != std::errc() || p != field.data() + field.size()) return std::nullopt;
      return out;
    }
    ++index;
  }
  return std::nullopt;
}

std::string procPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

std::optional<statFields> readStat(pid_t pid) {
  std::string line;
  if (readFileHead(procPath(pid, "stat"), statRead, line)) return std::nullopt;
  return parseStat(line);
}

}  // namespace

fallible<std::vector<pid_t>> runningProcesses() {
  auto proc = rooted::open("/proc");
  if (!proc) return proc.failure();
  auto names = proc->names();
  if (!names) return names.failure();
  std::vector<pid_t> out;
  for (const std::string& name : *names) {
    pid_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec == std::errc() && p == name.data() + name.size() && pid > 0) out.push_back(pid);
  }
  return out;
}

fallible<processHandle> processHandle::open(pid_t pid) {
  if (pid <= 0) return error::system(ESRCH);
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd < 0) return error::system(errno, "pidfd_open");
  return processHandle(uniqueFd(static_cast<int>(fd)), pid);
}

std::optional<processHandle> processHandle::reopen(const processIdentity& id) {
  auto handle = open(id.pid);
  if (!handle) return std::nullopt;
  auto now = handle->identity();
  if (!now || *now != id) return std::nullopt;
  return std::move(*handle);
}

// The descriptor is readable once the process ended. What /proc said of the
// id before that was said of this process: its id cannot pass to another
// before it is reaped, and it cannot be reaped before it ended. None: the
// wait failed, nothing can be told.
std::optional<bool> processHandle::ended() const {
  pollfd p{fd_.get(), POLLIN, 0};
  auto n = waitOn(&p, 1, 0);
  if (!n) return std::nullopt;
  return *n > 0;
}

std::optional<processIdentity> processHandle::identity() const {
  auto fields = readStat(pid_);
  if (!fields || ended() != false) return std::nullopt;
  return processIdentity{pid_, fields->started};
}

processState processHandle::state() const {
  auto fields = readStat(pid_);
  auto over = ended();
  if (over == true) return processState::ended;
  // A process that runs but cannot be read (no descriptor left, say) is not
  // taken for ended: something that is still there would be left beside
  // what replaced it.
  if (!fields || !over) return processState::running;
  switch (fields->state) {
    case 'T':
    case 't': return processState::stopped;
    case 'Z':
    case 'X': return processState::ended;
    default: return processState::running;
  }
}

std::optional<std::vector<std::string>> processHandle::arguments() const {
  std::string raw;
  if (readFileHead(procPath(pid_, "cmdline"), argumentsRead, raw)) return std::nullopt;
  if (ended() != false) return std::nullopt;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < raw.size();) {
    std::size_t end = raw.find('\0', at);
    if (end == std::string::npos) end = raw.size();
    out.emplace_back(raw, at, end - at);
    at = end + 1;
  }
  return out;
}

std::optional<uid_t> processHandle::user() const {
  std::string status;
  if (readFileHead(procPath(pid_, "status"), statusRead, status)) return std::nullopt;
  if (ended() != false) return std::nullopt;
  // "Uid:" and the real, effective, saved and file-system user ids.
  auto at = status.find("\nUid:");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(status).substr(at + 5);
  rest = rest.substr(0, rest.find('\n'));
  std::size_t field = 0;
  for (std::size_t i = 0; i < rest.size();) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    std::size_t end = std::min(rest.find_first_of(" \t", i), rest.size());
    if (i < end && field++ == 1) {
      uid_t uid = 0;
      auto [p, ec] = std::from_chars(rest.data() + i, rest.data() + end, uid);
      if (ec != std::errc() || p != rest.data() + end) return std::nullopt;
      return uid;
    }
    i = end;
  }
  return std::nullopt;
}

std::optional<error> processHandle::signal(int number) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), number, nullptr, 0) != 0)
    return error::system(errno, "pidfd_send_signal");
  return std::nullopt;
}

bool processHandle::waitEnded(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{fd_.get(), POLLIN, 0};
    auto n = waitOn(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n && *n > 0) return true;
    if (!n && n.failure().number() != EINTR) return false;  // its end cannot be seen
    if (left.count() <= 0) return false;
  }
}

}  // namespace corvidel
