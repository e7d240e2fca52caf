#include "ftp/demo_server.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "system/rooted.hpp"
#include "store/settings.hpp"

namespace corvidel {

namespace {

constexpr auto dialTimeout = std::chrono::seconds(5);
constexpr auto idleTimeout = std::chrono::minutes(10);      // read deadline per command line
constexpr auto replyTimeout = std::chrono::seconds(10);     // writing one reply
constexpr std::size_t commandLineLimit = 4096;              // including LF
constexpr std::size_t readerBuffer = 4096;
constexpr auto tlsHandshakeTimeout = std::chrono::seconds(15);
constexpr auto dataAcceptTimeout = std::chrono::seconds(10);
constexpr auto dataTimeout = std::chrono::seconds(120);     // one deadline for a whole data connection
constexpr std::uint64_t largestFile = 209'715'200;          // 200 MiB; one byte more is refused
constexpr std::size_t treeLimit = 5000;                     // entries, the folder itself counted
constexpr std::size_t copyBuffer = 64 * 1024;
// A dial announces its port and the server must see it within this time;
// a port that was never seen is forgotten, so a later socket of another
// program on the same port is not let in.
constexpr auto announcedDialLifetime = std::chrono::seconds(30);
constexpr std::int64_t sampleTime = 1793439000;             // 31 October 2026 09:30:00 UTC
constexpr std::string_view listingTime = "20261031093000";
constexpr std::int64_t certificateLead = 3600;              // valid from one hour before creation
constexpr std::int64_t certificateLife = 30 * 86400;

// --- dials of this engine --------------------------------------------------

class announcedDials {
 public:
  void add(std::uint16_t port) {
    std::lock_guard lock(mu_);
    ports_[port] = netClock::now() + announcedDialLifetime;
  }
  void remove(std::uint16_t port) {
    std::lock_guard lock(mu_);
    ports_.erase(port);
  }
  // True once for a port this engine announced and has not been seen yet.
  bool take(std::uint16_t port) {
    std::lock_guard lock(mu_);
    auto now = netClock::now();
    std::erase_if(ports_, [&](const auto& p) { return p.second < now; });
    return ports_.erase(port) > 0;
  }

 private:
  std::mutex mu_;
  std::map<std::uint16_t, netClock::time_point> ports_;
};

announcedDials& dials() {
  static announcedDials d;
  return d;
}

bool dialledByUs(const tcpConn& c) {
  auto peer = c.peer();
  return peer && !peer->v6 && peer->ip == "127.0.0.1" && dials().take(peer->port);
}

fallible<std::unique_ptr<tcpConn>> announcedDial(const context& ctx, const std::string& ip, std::uint16_t port,
                                                  netClock::duration timeout) {
  std::uint16_t local = 0;
  auto conn = dialTCP(ctx, ip, port, timeout, [&](std::uint16_t p) {
    local = p;
    dials().add(p);
  });
  if (!conn && local) dials().remove(local);
  return conn;
}

// --- the login -------------------------------------------------------------

std::mutex loginMu;
std::function<demoLogin()>& loginSource() {
  static std::function<demoLogin()> source;
  return source;
}

demoLogin currentLogin() {
  std::function<demoLogin()> source;
  {
    std::lock_guard lock(loginMu);
    source = loginSource();
  }
  return source ? source() : demoLogin{};
}

// --- certificate -----------------------------------------------------------

struct demoCrypto {
  fallible<tlsIdentity> identity = error::text("not made");
  std::shared_ptr<tlsServerConfig> server;
  std::shared_ptr<certPool> roots;
};

const demoCrypto& crypto() {
  static const demoCrypto c = [] {
    demoCrypto made;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    made.identity = makeSelfSigned({std::string(demoHostName), "Corvidel demo server", {std::string(demoHostName)},
                                    now - certificateLead, now + certificateLife, true});
    if (!made.identity) return made;
    if (auto server = tlsServerConfig::make(*made.identity)) made.server = *server;
    auto pool = std::make_shared<certPool>();
    if (!pool->add(made.identity->cert)) made.roots = pool;
    return made;
  }();
  return c;
}

// --- samples ---------------------------------------------------------------

struct sample {
  const char* path;
  std::string_view bytes;
};

constexpr sample samples[] = {
    {"README.txt",
     "Welcome to the Corvidel demo server.\n\n"
     "Everything here is sample data on your own computer. Upload, download,\n"
     "rename and delete freely: when this folder is empty, the samples come\n"
     "back at the next connection.\n"},
    {"public_html/index.html",
     "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
     "<title>Kiwi Corner Coffee</title>\n<link rel=\"stylesheet\" href=\"css/site.css\">\n</head>\n<body>\n"
     "<header><img src=\"images/logo.svg\" alt=\"Kiwi Corner Coffee\"></header>\n"
     "<h1>Fresh roasts every Monday</h1>\n<p>Order by Sunday evening and we roast your beans first.</p>\n"
     "<script src=\"js/app.js\"></script>\n</body>\n</html>\n"},
    {"public_html/about.html",
     "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>About us</title></head>\n"
     "<body><h1>About us</h1><p>We roast small batches in Aarhus.</p></body>\n</html>\n"},
    {"public_html/css/site.css",
     "body { font-family: Georgia, serif; color: #2b2118; background: #fbf7f2; }\n"
     "header { background: #3b6b3a; }\nh1 { color: #8a4b22; }\n"},
    {"public_html/js/app.js",
     "document.querySelector(\"h1\").addEventListener(\"click\", () => console.log(\"Fresh roasts!\"));\n"},
    {"public_html/images/logo.svg",
     "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"120\" height=\"40\">"
     "<rect width=\"120\" height=\"40\" rx=\"8\" fill=\"#3b6b3a\"/>"
     "<text x=\"60\" y=\"26\" font-size=\"12\" text-anchor=\"middle\" fill=\"#fff\">Kiwi Corner</text></svg>\n"},
    {"public_html/robots.txt", "User-agent: *\nAllow: /\n"},
    {"public_html/menu/espresso.html",
     "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Espresso</title></head>\n"
     "<body><h1>Espresso</h1></body>\n</html>\n"},
    {"reports/sales-2026-q3.csv", "month,orders,revenue\n2026-07,412,9870\n2026-08,455,10920\n2026-09,498,11950\n"},
    {"reports/notes.md", "# Notes for Q3\n\n- September was our best month yet.\n- The new espresso blend sells well.\n"},
    {"photos/README.txt", "Product photos go here.\n"},
    {"backups/.keep", ""},
    {"config/settings.example.json",
     "{\n  \"siteName\": \"Kiwi Corner Coffee\",\n  \"currency\": \"DKK\",\n  \"newsletter\": true\n}\n"},
};

std::string_view sampleBytes(std::string_view path) {
  for (const auto& s : samples)
    if (s.path == path) return s.bytes;
  return {};
}

// The backup archive: three files of the site, deflated.
fallible<std::string> sampleZip() {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  if (!buffer) return error::text("zip: " + std::string(zip_error_strerror(&ze)));
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &ze);
  if (!archive) {
    zip_source_free(buffer);
    return error::text("zip: " + std::string(zip_error_strerror(&ze)));
  }
  zip_source_keep(buffer);
  for (const char* name : {"public_html/index.html", "public_html/about.html", "public_html/css/site.css"}) {
    std::string_view bytes = sampleBytes(name);
    zip_source_t* src = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    zip_int64_t index = src ? zip_file_add(archive, name, src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (src) zip_source_free(src);
      zip_discard(archive);
      zip_source_free(buffer);
      return error::text("zip: cannot add " + std::string(name));
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 9);
    zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), static_cast<time_t>(sampleTime), 0);
  }
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    zip_source_free(buffer);
    return error::text("zip: cannot write the archive");
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_open(buffer) == 0) {
    if (zip_source_stat(buffer, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
      out.resize(st.size);
      if (zip_source_read(buffer, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (out.empty()) return error::text("zip: cannot read the archive");
  return out;
}

std::optional<error> setSampleTime(int fd) {
  timespec times[2] = {{static_cast<time_t>(sampleTime), 0}, {static_cast<time_t>(sampleTime), 0}};
  if (::futimens(fd, times) != 0) return error::system(errno, "set time");
  return std::nullopt;
}

std::optional<error> writeSample(const rooted& root, const std::string& path, std::string_view bytes) {
  // Parent folders first.
  for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    if (auto e = root.mkdir(path.substr(0, slash), 0700); e && !e->is(EEXIST)) return e;
  }
  auto fd = root.openAt(path, O_WRONLY | O_CREAT | O_EXCL, 0600, rooted::links::never);
  if (!fd) return fd.failure();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd->get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return error::system(errno, "write " + path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return setSampleTime(fd->get());
}

std::optional<error> timeFolders(const rooted& folder) {
  auto names = folder.names();
  if (!names) return names.failure();
  for (const auto& name : *names) {
    auto st = folder.lstat(name);
    if (!st || !S_ISDIR(st->st_mode)) continue;
    auto sub = folder.openFolder(name, rooted::links::never);
    if (!sub) return sub.failure();
    if (auto e = timeFolders(*sub)) return e;
    if (auto e = setSampleTime(sub->fd())) return e;
  }
  return std::nullopt;
}

// Puts the samples into an empty folder; a folder with anything in it is
// left as it is.
std::optional<error> seedDemoFiles(const std::string& folder) {
  if (auto e = makeFolders(folder, 0700)) return e;
  auto root = rooted::open(folder);
  if (!root) return root.failure();
  auto names = root->names();
  if (!names) return names.failure();
  if (!names->empty()) return std::nullopt;
  for (const auto& s : samples)
    if (auto e = writeSample(*root, s.path, s.bytes)) return e;
  auto zip = sampleZip();
  if (!zip) return zip.failure();
  if (auto e = writeSample(*root, "backups/site-2026-10-31.zip", *zip)) return e;
  return timeFolders(*root);
}

// --- one session -----------------------------------------------------------

bool isOpenCommand(std::string_view c) {
  for (std::string_view open : {"USER", "PASS", "FEAT", "SYST", "OPTS", "QUIT", "NOOP", "AUTH", "PBSZ", "PROT"})
    if (c == open) return true;
  return false;
}

std::string ftpQuoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string utcStamp(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

std::string listTime(std::int64_t t) {
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%s %2d %02d:%02d", months[tm.tm_mon], tm.tm_mday, tm.tm_hour, tm.tm_min);
  return buffer;
}

struct demoItem {
  std::string name;
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
};

class demoSession {
 public:
  demoSession(std::unique_ptr<tcpConn> conn, const context& stop) : stop_(stop) {
    tcp_ = conn.get();
    plain_ = std::move(conn);
    conn_ = plain_.get();
    tcp_->watch(&stop_);
    reader_ = std::make_unique<bufReader>(*conn_, readerBuffer);
  }

  void serve(const std::string& folder) {
    auto root = rooted::open(folder);
    if (!root) return;
    root_ = std::make_unique<rooted>(std::move(*root));
    reply(220, "Corvidel demo server ready");
    while (step()) {
    }
    passive_.reset();
    conn_->close();
  }

 private:
  // One command line; false ends the session.
  bool step() {
    tcp_->setReadDeadline(netClock::now() + idleTimeout);
    std::string line;
    error err;
    if (reader_->readLine(line, commandLineLimit, err) != bufReader::status::line) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto space = line.find(' ');
    const std::string command = asciiUpper(line.substr(0, space));
    const std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (!authed_ && !isOpenCommand(command)) {
      // Whatever speaks something else before signing in (a browser tricked
      // into posting here, a scanner) gets one refusal and is cut off.
      reply(530, "Please log in with USER and PASS");
      return false;
    }
    bool keepGoing = run(command, arg);
    if (command != "RNFR") rename_.clear();
    if (command != "REST") rest_ = 0;
    return keepGoing;
  }

  void reply(int code, std::string_view text) {
    std::string line = std::to_string(code) + " " + std::string(text) + "\r\n";
    conn_->setWriteDeadline(netClock::now() + replyTimeout);
    (void)conn_->write(line);  // a failed write shows at the next read
  }

  void replyRaw(std::string_view bytes) {
    conn_->setWriteDeadline(netClock::now() + replyTimeout);
    (void)conn_->write(bytes);
  }

  // The absolute path and the name inside the served folder.
  std::pair<std::string, std::string> resolve(std::string_view arg) const {
    std::string joined = (arg.empty() || arg[0] != '/') ? cwd_ + "/" + std::string(arg) : std::string(arg);
    std::string abs = cleanPath("/" + joined);
    return {abs, abs == "/" ? std::string(".") : abs.substr(1)};
  }

  bool treeFull() const {
    std::size_t count = 1;
    countTree(*root_, count);
    return count > treeLimit;
  }

  static void countTree(const rooted& folder, std::size_t& count) {
    auto names = folder.names();
    if (!names) return;
    for (const auto& name : *names) {
      if (++count > treeLimit) return;
      auto st = folder.lstat(name);
      if (!st || !S_ISDIR(st->st_mode)) continue;
      if (auto sub = folder.openFolder(name, rooted::links::never)) countTree(*sub, count);
      if (count > treeLimit) return;
    }
  }

  bool run(const std::string& command, const std::string& arg) {
    if (command == "USER") {
      given_ = arg;
      authed_ = false;
      reply(331, "Password required");
    } else if (command == "PASS") {
      demoLogin login = currentLogin();
      if (given_ == login.user && arg == login.password) {
        authed_ = true;
        reply(230, "Logged in to the Corvidel demo server");
      } else {
        // The hint names the login only while it is the default one.
        const demoLogin standard;
        reply(530, login.user == standard.user && login.password == standard.password
                       ? "Login incorrect: use kiwi / kiwi"
                       : "Login incorrect");
      }
      std::string wipe = arg;
      explicit_bzero(wipe.data(), wipe.size());
    } else if (command == "QUIT") {
      reply(221, "Goodbye");
      return false;
    } else if (command == "SYST") {
      reply(215, "UNIX Type: L8");
    } else if (command == "NOOP" || command == "OPTS" || command == "SITE") {
      reply(200, "OK");
    } else if (command == "FEAT") {
      replyRaw("211-Features\r\n MLST type*;size*;modify*;\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n UTF8\r\n"
               " EPSV\r\n PASV\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n211 End\r\n");
    } else if (command == "TYPE") {
      std::string t = asciiUpper(arg);
      if (t == "I" || t == "A") reply(200, "Type set");
      else reply(504, "Type not supported");
    } else if (command == "AUTH") {
      return startTLS(asciiUpper(arg));
    } else if (command == "PBSZ") {
      if (secure_) reply(200, "PBSZ=0");
      else reply(503, "Use AUTH TLS first");
    } else if (command == "PROT") {
      std::string level = asciiUpper(arg);
      if (!secure_) reply(503, "Use AUTH TLS first");
      else if (level == "P") private_ = true, reply(200, "Data channels are private");
      else if (level == "C") private_ = false, reply(200, "Data channels are clear");
      else reply(504, "Use PROT P or PROT C");
    } else if (command == "PWD" || command == "XPWD") {
      reply(257, ftpQuoted(cwd_) + " is the current folder");
    } else if (command == "CWD" || command == "CDUP") {
      auto [abs, rel] = resolve(command == "CDUP" ? ".." : arg);
      auto st = root_->stat(rel);
      if (st && S_ISDIR(st->st_mode)) {
        cwd_ = abs;
        reply(250, "Folder changed");
      } else {
        reply(550, "No such folder");
      }
    } else if (command == "MKD" || command == "XMKD") {
      auto [abs, rel] = resolve(arg);
      if (rel != "." && !treeFull() && !root_->mkdir(rel, 0700)) reply(257, ftpQuoted(abs) + " created");
      else reply(550, "Cannot create folder");
    } else if (command == "RMD" || command == "XRMD") {
      auto [abs, rel] = resolve(arg);
      auto st = rel == "." ? fallible<struct stat>(error::text("root")) : root_->lstat(rel);
      if (st && S_ISDIR(st->st_mode) && !root_->rmdir(rel)) reply(250, "Folder removed");
      else reply(550, "Cannot remove folder");
    } else if (command == "DELE") {
      auto [abs, rel] = resolve(arg);
      auto st = rel == "." ? fallible<struct stat>(error::text("root")) : root_->lstat(rel);
      if (st && !S_ISDIR(st->st_mode) && !root_->unlink(rel)) reply(250, "File deleted");
      else reply(550, "Cannot delete file");
    } else if (command == "RNFR") {
      auto [abs, rel] = resolve(arg);
      if (rel != "." && root_->lstat(rel)) {
        rename_ = rel;
        reply(350, "Ready for RNTO");
      } else {
        reply(550, "No such file");
      }
    } else if (command == "RNTO") {
      if (rename_.empty()) {
        reply(503, "RNFR first");
      } else {
        auto [abs, rel] = resolve(arg);
        if (rel != "." && !root_->renameNoReplace(rename_, rel)) reply(250, "Renamed");
        else reply(553, "Cannot rename");
      }
      rename_.clear();
    } else if (command == "REST") {
      bool digits = !arg.empty() && arg.size() <= 19 &&
                    std::all_of(arg.begin(), arg.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (digits) {
        rest_ = std::stoull(arg);
        reply(350, "Restarting");
      } else {
        reply(501, "Invalid offset");
      }
    } else if (command == "SIZE" || command == "MDTM") {
      auto [abs, rel] = resolve(arg);
      auto st = root_->stat(rel);
      if (!st || !S_ISREG(st->st_mode)) reply(550, "No such file");
      else if (command == "SIZE") reply(213, std::to_string(st->st_size));
      else reply(213, utcStamp(st->st_mtim.tv_sec));
    } else if (command == "EPSV" || command == "PASV") {
      passive_.reset();
      auto l = tcpListener::listen("127.0.0.1", 0);
      if (!l) {
        reply(425, "Cannot open passive port");
      } else {
        const std::uint16_t port = l->address().port;
        passive_ = std::make_unique<tcpListener>(std::move(*l));
        if (command == "EPSV") {
          reply(229, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        } else {
          reply(227, "Entering Passive Mode (127,0,0,1," + std::to_string(port >> 8) + "," +
                         std::to_string(port & 0xff) + ")");
        }
      }
    } else if (command == "LIST" || command == "NLST" || command == "MLSD") {
      listing(command, arg);
    } else if (command == "RETR") {
      retrieve(arg);
    } else if (command == "STOR" || command == "STOU") {
      store(command == "STOU", arg);
    } else {
      reply(502, "Command not implemented");
    }
    return true;
  }

  bool startTLS(const std::string& kind) {
    const auto& c = crypto();
    if (secure_ || !c.server || (kind != "TLS" && kind != "SSL")) {
      reply(504, "Use AUTH TLS");
      return true;
    }
    reply(234, "Starting TLS");
    tcp_->setDeadline(netClock::now() + tlsHandshakeTimeout);
    auto secure = tlsConn::server(std::move(plain_), c.server);
    if (!secure) return false;
    secure_conn_ = std::move(*secure);
    tcp_ = &secure_conn_->tcp();
    conn_ = secure_conn_.get();
    tcp_->setDeadline(std::nullopt);
    reader_ = std::make_unique<bufReader>(*conn_, readerBuffer);
    secure_ = true;
    authed_ = false;
    return true;
  }

  // Waits for the client's data connection on the passive port. Nothing but
  // a dial of this engine is taken; others are closed and the wait goes on.
  struct dataConn {
    std::unique_ptr<tcpConn> plain;
    std::unique_ptr<tlsConn> secure;
    netStream* stream = nullptr;
  };
  std::optional<dataConn> data() {
    if (!passive_) {
      reply(425, "Use EPSV or PASV first");
      return std::nullopt;
    }
    std::unique_ptr<tcpListener> listener = std::move(passive_);
    const auto acceptBy = netClock::now() + dataAcceptTimeout;
    std::unique_ptr<tcpConn> conn;
    while (!conn) {
      auto accepted = listener->accept(stop_, acceptBy);
      if (!accepted) {
        reply(425, "No data connection");
        return std::nullopt;
      }
      if (dialledByUs(**accepted)) conn = std::move(*accepted);
    }
    listener.reset();
    conn->setDeadline(netClock::now() + dataTimeout);
    conn->watch(&stop_);
    dataConn d;
    if (private_) {
      const auto& c = crypto();
      if (!c.server) {
        reply(425, "No data connection");
        return std::nullopt;
      }
      auto secure = tlsConn::server(std::move(conn), c.server);
      if (!secure) {
        reply(425, "The secure data connection could not start");
        return std::nullopt;
      }
      d.secure = std::move(*secure);
      d.stream = d.secure.get();
    } else {
      d.plain = std::move(conn);
      d.stream = d.plain.get();
    }
    return d;
  }

  static void closeData(dataConn& d) {
    if (d.secure) (void)d.secure->closeNotify();
    d.stream->close();
  }

  void listing(const std::string& command, const std::string& argument) {
    std::string arg = (!argument.empty() && argument[0] == '-') ? std::string() : argument;
    auto [abs, rel] = resolve(arg);
    std::vector<demoItem> items;
    auto folder = root_->openFolder(rel);
    auto names = folder ? folder->names() : fallible<std::vector<std::string>>(folder.failure());
    if (!names) {
      passive_.reset();
      reply(550, "No such folder");
      return;
    }
    for (const auto& name : *names) {
      auto st = folder->lstat(name);
      if (!st || (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))) continue;
      items.push_back({name, S_ISDIR(st->st_mode), static_cast<std::uint64_t>(st->st_size), st->st_mtim.tv_sec});
    }
    std::sort(items.begin(), items.end(), [](const demoItem& a, const demoItem& b) { return a.name < b.name; });

    std::string text;
    if (command == "MLSD") text += "type=cdir;modify=" + std::string(listingTime) + "; " + abs + "\r\n";
    for (const auto& item : items) {
      if (command == "MLSD") {
        char head[160];
        std::snprintf(head, sizeof head, "type=%s;size=%llu;modify=%s;unix.mode=0%o; ", item.folder ? "dir" : "file",
                      static_cast<unsigned long long>(item.size), utcStamp(item.modified).c_str(),
                      item.folder ? 0755u : 0644u);
        text += head;
      } else if (command == "LIST") {
        text += item.folder ? "drwxr-xr-x" : "-rw-r--r--";
        text += " 1 kiwi kiwi " + std::to_string(item.size) + " " + listTime(item.modified) + " ";
      }
      text += item.name + "\r\n";
    }
    reply(150, "Opening data connection for listing");
    auto d = data();
    if (!d) return;
    auto e = d->stream->write(text);
    closeData(*d);
    if (e) reply(426, "Listing interrupted");
    else reply(226, "Listing sent");
  }

  void retrieve(const std::string& arg) {
    auto [abs, rel] = resolve(arg);
    auto fd = root_->openAt(rel, O_RDONLY);
    if (!fd) {
      passive_.reset();
      reply(550, "No such file");
      return;
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
      passive_.reset();
      reply(550, "Not a file");
      return;
    }
    if (rest_ > 0 && ::lseek(fd->get(), static_cast<off_t>(rest_), SEEK_SET) < 0) {
      passive_.reset();
      reply(550, "Cannot restart");
      return;
    }
    reply(150, "Opening data connection");
    auto d = data();
    if (!d) return;
    std::vector<char> buffer(copyBuffer);
    bool failed = false;
    for (;;) {
      ssize_t n = ::read(fd->get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0;
        break;
      }
      if (d->stream->write(std::string_view(buffer.data(), static_cast<std::size_t>(n)))) {
        failed = true;
        break;
      }
    }
    closeData(*d);
    if (failed) reply(426, "Transfer interrupted");
    else reply(226, "Transfer complete");
  }

  void store(bool unique, const std::string& arg) {
    std::string abs, rel;
    if (!unique) {
      std::tie(abs, rel) = resolve(arg);
    } else {
      std::string base = "upload", folder;
      if (!arg.empty()) {
        auto slash = arg.rfind('/');
        base = slash == std::string::npos ? arg : arg.substr(slash + 1);
        folder = slash == std::string::npos ? std::string() : arg.substr(0, slash + 1);
        if (base.empty()) base = "upload";
      }
      for (int n = 0;; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        std::tie(abs, rel) = resolve(folder + name);
        if (rel == "." || !root_->lstat(rel)) break;
      }
    }
    if (rel == "." || treeFull()) {
      passive_.reset();
      reply(553, "Cannot store this file");
      return;
    }
    int flags = O_WRONLY | O_CREAT | (unique ? O_EXCL : O_TRUNC);
    auto fd = root_->openAt(rel, flags, 0600);
    if (!fd) {
      passive_.reset();
      reply(553, "Cannot create file");
      return;
    }
    reply(150, unique ? "FILE: " + abs : std::string("Opening data connection"));
    auto d = data();
    if (!d) return;
    std::vector<char> buffer(copyBuffer);
    std::uint64_t received = 0;
    bool failed = false;
    while (received <= largestFile) {
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), largestFile + 1 - received));
      auto n = d->stream->read(buffer.data(), want);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      received += *n;
      std::string_view chunk(buffer.data(), *n);
      while (!chunk.empty()) {
        ssize_t w = ::write(fd->get(), chunk.data(), chunk.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          failed = true;
          break;
        }
        chunk.remove_prefix(static_cast<std::size_t>(w));
      }
      if (failed) break;
    }
    closeData(*d);
    fd->reset();
    if (!failed && received > largestFile) {
      (void)root_->unlink(rel);
      reply(552, "The demo server takes files up to 200 MB");
    } else if (failed) {
      reply(426, "Transfer interrupted");
    } else {
      reply(226, "Transfer complete");
    }
  }

  const context& stop_;
  std::unique_ptr<tcpConn> plain_;
  std::unique_ptr<tlsConn> secure_conn_;
  netStream* conn_ = nullptr;
  tcpConn* tcp_ = nullptr;
  std::unique_ptr<bufReader> reader_;
  std::unique_ptr<rooted> root_;
  std::string given_;
  bool authed_ = false;
  std::string cwd_ = "/";
  std::unique_ptr<tcpListener> passive_;
  std::uint64_t rest_ = 0;
  std::string rename_;
  bool secure_ = false;
  bool private_ = false;
};

// --- the server ------------------------------------------------------------

class demoServer {
 public:
  ~demoServer() {
    stop_.cancel();
    std::unique_ptr<running> r;
    {
      std::lock_guard lock(mu_);
      r = std::move(listener_);
    }
    r.reset();
    std::lock_guard lock(sessionsMu_);
    sessions_.clear();  // each thread ends with the stop context and is joined
  }

  void setRoot(const std::string& folder) {
    std::unique_ptr<running> old;
    {
      std::lock_guard lock(mu_);
      if (folder != root_ && listener_) old = std::move(listener_);
      root_ = folder;
    }
    old.reset();  // stops and joins its accept task outside the lock
  }

  fallible<netAddress> start() {
    std::lock_guard lock(mu_);
    if (root_.empty()) return error::text("the demo server has no folder");
    if (auto e = seedDemoFiles(root_)) return *e;
    if (listener_) return listener_->address;
    auto l = tcpListener::listen("127.0.0.1", 0);
    if (!l) return l.failure();
    auto r = std::make_unique<running>();
    r->address = l->address();
    r->listener = std::make_unique<tcpListener>(std::move(*l));
    r->stop = stop_.withCancel();
    r->accept = std::thread([this, raw = r.get(), folder = root_] { acceptLoop(*raw, folder); });
    listener_ = std::move(r);
    return listener_->address;
  }

 private:
  struct running {
    netAddress address;
    std::unique_ptr<tcpListener> listener;
    context stop;
    std::thread accept;
    ~running() {
      stop.cancel();
      if (accept.joinable()) accept.join();
    }
  };
  struct session {
    std::atomic<bool> done{false};
    std::thread thread;
    ~session() {
      if (thread.joinable()) thread.join();
    }
  };

  void acceptLoop(running& r, const std::string& folder) {
    for (;;) {
      auto conn = r.listener->accept(r.stop, std::nullopt);
      if (!conn) return;
      if (!dialledByUs(**conn)) continue;  // closed without a word
      std::lock_guard lock(sessionsMu_);
      sessions_.remove_if([](const std::unique_ptr<session>& s) { return s->done.load(); });
      auto s = std::make_unique<session>();
      session* raw = s.get();
      raw->thread = std::thread([this, raw, folder, c = std::move(*conn)]() mutable {
        demoSession(std::move(c), stop_).serve(folder);
        raw->done = true;
      });
      sessions_.push_back(std::move(s));
    }
  }

  context stop_;
  std::mutex mu_;  // guards root_ and listener_
  std::string root_;
  std::unique_ptr<running> listener_;
  std::mutex sessionsMu_;
  std::list<std::unique_ptr<session>> sessions_;
};

demoServer& builtInDemo() {
  static demoServer server;
  return server;
}

}  // namespace

void setDemoRoot(const std::string& folder) { builtInDemo().setRoot(folder); }

void setDemoLoginSource(std::function<demoLogin()> source) {
  std::lock_guard lock(loginMu);
  loginSource() = std::move(source);
}

demoLogin readDemoLogin(const std::string& dataFolder) {
  demoLogin login;
  if (readSettingsKey(dataFolder, demoLoginKey, login) || login.user.empty() || login.password.empty()) return {};
  return login;
}

fallible<std::unique_ptr<tcpConn>> dialDemo(const context& ctx) {
  auto address = builtInDemo().start();
  if (!address) return address.failure();
  return announcedDial(ctx, address->ip, address->port, dialTimeout);
}

fallible<std::unique_ptr<tcpConn>> dialDemoData(const context& ctx, const std::string& ip, std::uint16_t port,
                                                netClock::duration timeout) {
  return announcedDial(ctx, ip, port, timeout);
}

fallible<std::shared_ptr<certPool>> demoRoots() {
  const auto& c = crypto();
  if (!c.roots) return c.identity ? error::text("demo certificate unavailable") : c.identity.failure();
  return c.roots;
}

}  // namespace corvidel
