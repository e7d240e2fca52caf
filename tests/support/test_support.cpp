/*
 * Gives tests temporary folders, loopback ports, file helpers, a plain HTTP/1.1 client and ways to
 * run the engine or other programs as child processes. engineProcess learns the port and token
 * from the engine's first output line, and its API calls send them over a new httpClient for each
 * request. httpClient keeps bytes it has read but not used, so replies on one connection come out
 * in order. The polling loops fix a deadline at their start, so data arriving in small pieces does
 * not restart the time allowed.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "system/rooted.hpp"

namespace corvidel::testing {

// Like the engine, test programs take a write to a closed socket as EPIPE,
// never as the end of the program (OpenSSL writes with plain write()).
[[maybe_unused]] const bool sigpipeIgnored = (::signal(SIGPIPE, SIG_IGN), true);

tempFolder::tempFolder() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X's in place, so it gets a writable copy
  // with its own terminating null.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/corvidel-test-XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

// The contents go first, because rmdir removes only an empty folder.
tempFolder::~tempFolder() {
  auto root = rooted::open(path_);
  if (root) {
    // Make every folder writable again so a test that took rights away
    // cannot leave its files behind.
    (void)removeContents(root->fd());
  }
  ::rmdir(path_.c_str());
}

loopbackListener listenOnLoopback() {
  loopbackListener l;
  uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0, so bind lets the system choose a port and getsockname has to read it
  // back. If a step fails, the listener is returned without a socket.
  if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd.get(), 16) == 0 &&
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    l.fd = std::move(fd);
    l.port = ntohs(a.sin_port);
  }
  return l;
}

std::uint16_t freePort() {
  // A port below the system's ephemeral range: no connection takes it as its
  // own end and no server asking for any port is given it between this probe
  // and the test server's bind, and a probe of a port nobody listens on yet
  // cannot connect to itself.
  static std::mt19937 pick{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  // The upper bound is one below 32768, where Linux's ephemeral range starts by default.
  std::uniform_int_distribution<int> below(20000, 32767);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const auto port = static_cast<std::uint16_t>(below(pick));
    uniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // The probe socket closes on return so that the test's server can bind the port. Nothing
    // reserves it meanwhile, which is why sshdServer tries up to three ports.
    if (fd && ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return port;
  }
  // The last resort is a port chosen by the system; its listener closes at the end of this
  // statement.
  return listenOnLoopback().port;
}

// open applies the umask to `mode` and ignores it for a file that exists, so the fchmod at the end
// is what sets the exact rights.
void writeFile(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

// A file that cannot be opened reads as an empty string. ended() in sshd_server.cpp relies on this
// to see that a process is gone.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Changes a file's content while its size and modification time stay the same, so only the change
// time tells. An empty file is refused, having no byte to change.
bool rewriteKeepingTimes(const std::string& path) {
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0 || before.st_size == 0) return false;
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  char first = 0;
  bool done = ::pread(fd, &first, 1, 0) == 1;
  // Flips the lowest bit, so the byte always differs and the length does not: 'a' (0x61) becomes
  // '`' (0x60). A second call restores it.
  first ^= 1;
  done = done && ::pwrite(fd, &first, 1, 0) == 1;
  ::close(fd);
  const timespec times[2] = {before.st_atim, before.st_mtim};
  // Must follow the write, which moves the modification time itself.
  done = done && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
  struct stat after {};
  // The change time cannot be set back, so it must differ here. The result is false if the file
  // system's clock has not ticked since the previous change.
  return done && ::stat(path.c_str(), &after) == 0 && after.st_size == before.st_size &&
         after.st_mtim.tv_sec == before.st_mtim.tv_sec && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
         (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec);
}

std::string httpReply::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// A refused connection does not throw: fd_ becomes -1, send() fails on it and exchange() returns
// nullopt, which the api() helpers report as a failed transport.
httpClient::httpClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

httpClient::~httpClient() { close(); }

void httpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Marks the socket as closed, so the destructor may follow an explicit close().
  fd_ = -1;
}

bool httpClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The kernel may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Returns one whole reply, or nullopt if the time runs out or the connection ends before it is
// complete.
std::optional<httpReply> httpClient::read(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  bool eof = false;
  // Appends whatever has arrived, which may be part of a reply or more than one, so the callers
  // loop until they have enough.
  auto fill = [&]() -> bool {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  // Looks in pending_ before reading, so a reply that came along with the previous one is found
  // without waiting on the socket.
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  httpReply reply;
  std::string head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  std::istringstream lines(head);
  std::string line;
  std::getline(lines, line);
  // In "HTTP/1.1 200 OK" the status starts at index 9, and 12 characters are the least that hold
  // all three digits.
  if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    // getline splits at the line feed only, which leaves the carriage return on each line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Header names ignore case, and header() looks them up in lower case.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  // A missing Content-Length gives an empty string, which atoll turns into 0, so the body is
  // empty.
  std::size_t length = static_cast<std::size_t>(std::atoll(reply.header("content-length").c_str()));
  while (pending_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = pending_.substr(0, length);
  // Bytes past this body belong to the next reply and stay for the next read().
  pending_.erase(0, length);
  if (reply.header("connection") == "close") reply.closed = true;
  (void)eof;
  return reply;
}

// Data that still arrives is thrown away; an end of stream or a receive error counts as closed,
// and running out of time gives false.
bool httpClient::waitClosed(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

std::optional<httpReply> httpClient::exchange(
    const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
    std::chrono::milliseconds timeout) {
  std::string text = method + " " + target + " HTTP/1.1\r\n";
  for (auto& [k, v] : headers) text += k + ": " + v + "\r\n";
  // A POST states its length even when empty, as "Content-Length: 0"; other methods do so only
  // with a body.
  if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  if (!send(text) || !send(body)) return std::nullopt;
  return read(timeout);
}

// Failures do not throw: if the engine does not start or its first line has another form, port_
// and token_ are left unset.
engineProcess::engineProcess(const std::string& dataFolder, std::vector<std::string> extraArgs,
                               std::vector<std::string> env, bool opensBrowser,
                               const std::string& errorFile) {
  std::vector<std::string> argv = {CORVIDEL_ENGINE, "-data", dataFolder};
  if (!opensBrowser) argv.insert(argv.begin() + 1, "-no-open");
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  spawnOptions o;
  o.pipeStdout = true;
  if (!env.empty()) o.environment = env;
  // Declared outside the block so that the descriptor is still open when the child is spawned.
  uniqueFd errors;
  if (!errorFile.empty()) {
    errors.reset(::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (errors) o.keep.push_back({errors.get(), 2});
  }
  auto c = childProcess::spawn(argv, o);
  if (!c) return;
  child_ = std::move(*c);
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The line may arrive in pieces. Each poll waits 200 ms at most, so the deadline is checked even
  // if the engine stays silent.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{child_.out().get(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(child_.out().get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto nl = line.find('\n');
  if (nl == std::string::npos) return;
  firstLine_ = line.substr(0, nl);
  static constexpr std::string_view prefix = "http://127.0.0.1:";
  if (firstLine_.compare(0, prefix.size(), prefix) != 0) return;
  auto hash = firstLine_.find("/#");
  if (hash == std::string::npos) return;
  port_ = static_cast<std::uint16_t>(std::atoi(firstLine_.substr(prefix.size(), hash - prefix.size()).c_str()));
  token_ = firstLine_.substr(hash + 2);
}

engineProcess::~engineProcess() {
  child_.kill(SIGTERM);
  if (!child_.waitFor(std::chrono::seconds(5))) child_.kill(SIGKILL);
}

bool engineProcess::running() const {
  if (child_.pid() <= 0) return false;
  siginfo_t info{};
  // WNOWAIT leaves an ended child unreaped, so child_ can still collect its status later. With
  // WNOHANG, si_pid stays 0 while the child runs.
  if (::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  return info.si_pid == 0;
}

std::optional<httpReply> engineProcess::apiRaw(std::string_view body, std::chrono::milliseconds timeout) {
  httpClient c(port_);
  return c.exchange("POST", "/api",
                    {{"Host", host()}, {"Origin", origin()}, {"X-Corvidel-Token", token_},
                     {"Content-Type", "application/json"}},
                    body, timeout);
}

// Failures come back as objects too, under "transport", "status" or "unparsed", so a test can look
// at the answer without a separate error path.
json engineProcess::api(const json& body, std::chrono::milliseconds timeout) {
  auto reply = apiRaw(body.dump(), timeout);
  if (!reply) return json{{"transport", "failed"}};
  if (reply->status != 200) return json{{"status", reply->status}, {"body", reply->body}};
  auto parsed = parseJSON(reply->body);
  return parsed ? *parsed : json{{"unparsed", reply->body}};
}

// Reads both pipes in one loop, since a child blocks once a pipe nobody reads is full. If it
// cannot start or overruns the timeout, r.status keeps its initial value.
runResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      const std::string& workingFolder, std::chrono::milliseconds timeout) {
  spawnOptions o;
  o.pipeStdout = true;
  o.pipeStderr = true;
  if (!env.empty()) o.environment = env;
  o.workingFolder = workingFolder;
  runResult r;
  auto c = childProcess::spawn(argv, o);
  if (!c) {
    r.err = c.failure().message();
    return r;
  }
  auto until = std::chrono::steady_clock::now() + timeout;
  bool outOpen = true, errOpen = true;
  while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{c->out().get(), POLLIN, 0}, {c->err().get(), POLLIN, 0}};
    // poll skips negative descriptors; a pipe at its end would otherwise report a hangup at once
    // on every round.
    if (!outOpen) p[0].fd = -1;
    if (!errOpen) p[1].fd = -1;
    if (::poll(p, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP may come without POLLIN, and the read that then returns 0 is what marks the pipe
      // as closed.
      if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        (i == 0 ? outOpen : errOpen) = false;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // The time left may be zero or less by now; waiting at least 1 ms still collects a child that
  // has already ended.
  auto status = c->waitFor(std::max(std::chrono::milliseconds(1),
                                    std::chrono::duration_cast<std::chrono::milliseconds>(
                                        until - std::chrono::steady_clock::now())));
  if (!status) {
    c->kill(SIGKILL);
    return r;
  }
  // A child ended by a signal has no exit code and is reported as -1.
  r.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  return r;
}

}  // namespace corvidel::testing
