/*
 * Runs one FTP session on an accepted connection: it reads a command line, acts on it, answers,
 * and repeats until a step asks to stop. File access goes through a root handle opened on the
 * served folder. EPSV or PASV only opens a listener; the next listing, download or upload uses it
 * up, and takes a peer only if announcedDials knows its port. AUTH TLS swaps the stream and its
 * reader in mid-session. The table of announced ports and the self-signed certificate used by
 * control and data channels are kept here too.
 */
#include "ftp/demo_session.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "core/profile.hpp"
#include "core/wipe.hpp"
#include "ftp/demo_samples.hpp"
#include "store/settings.hpp"
#include "system/file_io.hpp"
#include "system/rooted.hpp"

namespace corvidel {

namespace {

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
constexpr std::int64_t certificateLead = 3600;              // valid from one hour before creation
constexpr std::int64_t certificateLife = 30 * 86400;

// The commands accepted before sign-in, compared in upper case. Any other command sent before
// sign-in ends the session in step(), so a command added here becomes usable without a password.
bool isOpenCommand(std::string_view c) {
  for (std::string_view open : {"USER", "PASS", "FEAT", "SYST", "OPTS", "QUIT", "NOOP", "AUTH", "PBSZ", "PROT"})
    if (c == open) return true;
  return false;
}

// Quotes inside the path are doubled, as FTP clients expect in a 257 reply: /a"b is sent as
// "/a""b".
std::string ftpQuoted(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Fourteen digits in UTC, as MDTM and MLSD use them: 0 gives 19700101000000.
std::string utcStamp(std::int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &tm);
  return buffer;
}

// The time column of a LIST line, in UTC and without a year: 0 gives "Jan  1 00:00". The month
// names are fixed here so that the locale cannot change them.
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

// The session's state and its command handlers. conn_ and tcp_ own nothing: they point into plain_
// at first and into secure_conn_ after AUTH TLS, and must be set again whenever the owner changes.
// conn_ carries the bytes, while tcp_ is the socket below it, used for read deadlines and for
// watching the stop context.
class demoSession {
 public:
  demoSession(std::unique_ptr<tcpConn> conn, const context& stop, announcedDials& dials,
              std::function<demoLogin()> login)
      : stop_(stop), dials_(dials), login_(std::move(login)) {
    // The raw pointer is taken before the move empties conn.
    tcp_ = conn.get();
    plain_ = std::move(conn);
    conn_ = plain_.get();
    tcp_->watch(&stop_);
    reader_ = std::make_unique<bufReader>(*conn_, readerBuffer);
  }

  void serve(const std::string& folder) {
    auto root = rooted::open(folder);
    // Without a usable folder the client gets no greeting at all.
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
    // The line and the words cut from it may hold a password (PASS): all are
    // wiped, whatever the command and however the read ended. The line's
    // room is taken at once, so it never moves and leaves a copy behind.
    std::string line, command, arg;
    line.reserve(commandLineLimit);
    struct wipeOnExit {
      std::string& line;
      std::string& command;
      std::string& arg;
      std::unique_ptr<bufReader>& reader;  // AUTH TLS replaces it
      ~wipeOnExit() {
        wipe(line);
        wipe(command);
        wipe(arg);
        if (reader) reader->wipeTaken();
      }
    } wiped{line, command, arg, reader_};
    error err;
    // An overlong line, a closed connection and an expired deadline all end the session here,
    // without a reply.
    if (reader_->readLine(line, commandLineLimit, err) != bufReader::status::line) return false;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    auto space = line.find(' ');
    // With no space, find returns npos and the whole line becomes the command, leaving arg empty.
    // Only the first space separates: the argument keeps further spaces, since they may belong to
    // a file name or password.
    command = asciiUpper(std::string_view(line).substr(0, space));
    if (space != std::string::npos) arg.assign(line, space + 1);
    if (!authed_ && !isOpenCommand(command)) {
      // Whatever speaks something else before signing in (a browser tricked
      // into posting here, a scanner) gets one refusal and is cut off.
      reply(530, "Please log in with USER and PASS");
      return false;
    }
    bool keepGoing = run(command, arg);
    // RNFR and REST hold for the very next command only. After "REST 100" a RETR starts at byte
    // 100, but with a PASV between them it starts at 0, so a client opens its passive port before
    // sending REST.
    if (command != "RNFR") rename_.clear();
    if (command != "REST") rest_ = 0;
    return keepGoing;
  }

  void reply(int code, std::string_view text) {
    std::string line = std::to_string(code) + " " + std::string(text) + "\r\n";
    conn_->setWriteDeadline(netClock::now() + replyTimeout);
    (void)conn_->write(line);  // a failed write shows at the next read
  }

  // For replies of several lines that already carry their own codes and line ends; reply() would
  // put one code in front of the whole text.
  void replyRaw(std::string_view bytes) {
    conn_->setWriteDeadline(netClock::now() + replyTimeout);
    (void)conn_->write(bytes);
  }

  // The absolute path and the name inside the served folder.
  std::pair<std::string, std::string> resolve(std::string_view arg) const {
    // A relative name is joined to the current folder and then cleaned: in /a, the argument ../b
    // becomes /a/../b and then /b, which gives the pair "/b" and "b".
    std::string joined = (arg.empty() || arg[0] != '/') ? cwd_ + "/" + std::string(arg) : std::string(arg);
    std::string abs = cleanPath("/" + joined);
    // The first value is what the client is shown, the second what root_ is asked for. The served
    // folder itself becomes ".", which the commands that change files test for and refuse.
    return {abs, abs == "/" ? std::string(".") : abs.substr(1)};
  }

  // The count starts at 1 for the folder itself, so 4999 names below it give 5000 and still leave
  // room, while 5000 names give 5001 and count as full. The tree is walked afresh on each call.
  bool treeFull() const {
    std::size_t count = 1;
    countTree(*root_, count);
    return count > treeLimit;
  }

  // Adds the names below the folder to count and stops as soon as the limit is passed, which
  // bounds the work in a huge tree. Links are counted but not entered, so a loop of links cannot
  // keep the walk going. A folder that cannot be read adds nothing beyond its own name.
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
      // A new USER cancels an earlier sign-in, so changing the name always needs the password
      // again.
      authed_ = false;
      reply(331, "Password required");
    } else if (command == "PASS") {
      // The login is asked for at every PASS, so a changed setting applies from the next sign-in
      // without a restart.
      const demoLogin login = login_ ? login_() : demoLogin{};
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
    } else if (command == "QUIT") {
      reply(221, "Goodbye");
      return false;
    } else if (command == "SYST") {
      reply(215, "UNIX Type: L8");
    } else if (command == "NOOP" || command == "OPTS" || command == "SITE") {
      reply(200, "OK");
    } else if (command == "FEAT") {
      // "211-" opens the reply and "211 " closes it; the feature lines between them start with a
      // space so that a client does not mistake one for the end.
      replyRaw("211-Features\r\n MLST type*;size*;modify*;\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n UTF8\r\n"
               " EPSV\r\n PASV\r\n AUTH TLS\r\n PBSZ\r\n PROT\r\n211 End\r\n");
    } else if (command == "TYPE") {
      std::string t = asciiUpper(arg);
      // Both types are accepted, but transfers send the file's bytes unchanged in either.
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
      // CDUP is the same as "CWD ..". At the top, /.. cleans to / and the client stays where it
      // is.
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
      // mkdir, rmdir, unlink and renameNoReplace return an error when they fail, so "!" in front
      // of them means success. The order matters: the change is tried only after the cheaper
      // refusals have passed.
      if (rel != "." && !treeFull() && !root_->mkdir(rel, 0700)) reply(257, ftpQuoted(abs) + " created");
      else reply(550, "Cannot create folder");
    } else if (command == "RMD" || command == "XRMD") {
      auto [abs, rel] = resolve(arg);
      // The served folder itself is turned into a failed lookup, so that it gets the same refusal
      // as a missing one. lstat looks at the name itself, so a link to a folder is not taken for a
      // folder.
      auto st = rel == "." ? fallible<struct stat>(error::text("root")) : root_->lstat(rel);
      if (st && S_ISDIR(st->st_mode) && !root_->rmdir(rel)) reply(250, "Folder removed");
      else reply(550, "Cannot remove folder");
    } else if (command == "DELE") {
      auto [abs, rel] = resolve(arg);
      auto st = rel == "." ? fallible<struct stat>(error::text("root")) : root_->lstat(rel);
      // The reverse of RMD: whatever is not a folder may go, and for a link that is the link, not
      // its target.
      if (st && !S_ISDIR(st->st_mode) && !root_->unlink(rel)) reply(250, "File deleted");
      else reply(550, "Cannot delete file");
    } else if (command == "RNFR") {
      auto [abs, rel] = resolve(arg);
      if (rel != "." && root_->lstat(rel)) {
        // Kept as the resolved name inside the root, so RNTO does not depend on the current
        // folder. step() clears it after the next command, whatever that is.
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
      // Nineteen digits are at most 9,999,999,999,999,999,999, which still fits in 64 unsigned
      // bits (about 1.8e19), so stoull below can neither overflow nor throw.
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
      // Folders get the same refusal as missing names, since both commands answer for regular
      // files only.
      if (!st || !S_ISREG(st->st_mode)) reply(550, "No such file");
      else if (command == "SIZE") reply(213, std::to_string(st->st_size));
      else reply(213, utcStamp(st->st_mtim.tv_sec));
    } else if (command == "EPSV" || command == "PASV") {
      // A second EPSV or PASV drops the earlier port, so a session holds at most one open
      // listener.
      passive_.reset();
      // Port 0 lets the system pick a free port; it is read from the listener before that is moved
      // into passive_.
      auto l = tcpListener::listen("127.0.0.1", 0);
      if (!l) {
        reply(425, "Cannot open passive port");
      } else {
        const std::uint16_t port = l->address().port;
        passive_ = std::make_unique<tcpListener>(std::move(*l));
        if (command == "EPSV") {
          reply(229, "Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        } else {
          // PASV sends the port as two bytes, high one first: port 50000 is sent as 195,80,
          // because 195 * 256 + 80 = 50000.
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

  // Moves the control connection to TLS. A refused request returns true and leaves the session in
  // plain text; a second AUTH is refused too, since secure_ is already set.
  bool startTLS(const std::string& kind) {
    const auto& c = demoCertificate();
    if (secure_ || !c.server || (kind != "TLS" && kind != "SSL")) {
      reply(504, "Use AUTH TLS");
      return true;
    }
    // The go-ahead has to leave in plain text before the handshake, because the client starts TLS
    // only after reading it.
    reply(234, "Starting TLS");
    tcp_->setDeadline(netClock::now() + tlsHandshakeTimeout);
    auto secure = tlsConn::server(std::move(plain_), c.server);
    if (!secure) return false;
    secure_conn_ = std::move(*secure);
    tcp_ = &secure_conn_->tcp();
    conn_ = secure_conn_.get();
    tcp_->setDeadline(std::nullopt);
    // A fresh reader on the new stream, so plain bytes the old one had buffered ahead of the
    // handshake are not run as commands inside TLS.
    reader_ = std::make_unique<bufReader>(*conn_, readerBuffer);
    secure_ = true;
    // A sign-in made in plain text does not carry over; the client has to send USER and PASS
    // again.
    authed_ = false;
    return true;
  }

  // Waits for the client's data connection on the passive port. Nothing but
  // a dial of this engine is taken; others are closed and the wait goes on.
  struct dataConn {
    std::unique_ptr<tcpConn> plain;
    std::unique_ptr<tlsConn> secure;
    // Points at whichever of plain and secure is set. Both live on the heap, so the pointer stays
    // good when the struct is moved.
    netStream* stream = nullptr;
  };
  std::optional<dataConn> data() {
    // A missing result means the 425 reply has already been sent, so callers just return.
    if (!passive_) {
      reply(425, "Use EPSV or PASV first");
      return std::nullopt;
    }
    // Taking the listener out of passive_ means every way out of here closes the port, and each
    // transfer needs its own EPSV or PASV.
    std::unique_ptr<tcpListener> listener = std::move(passive_);
    // Fixed before the loop, so refused peers do not prolong the ten seconds.
    const auto acceptBy = netClock::now() + dataAcceptTimeout;
    std::unique_ptr<tcpConn> conn;
    while (!conn) {
      auto accepted = listener->accept(stop_, acceptBy);
      if (!accepted) {
        reply(425, "No data connection");
        return std::nullopt;
      }
      if (dials_.accepts(**accepted)) conn = std::move(*accepted);
    }
    // One peer is enough: the port closes before the transfer starts.
    listener.reset();
    // Set once and not renewed, so it covers the TLS handshake and the whole transfer. A file of
    // 200 MiB has to average about 1.75 million bytes a second to finish within 120 seconds.
    conn->setDeadline(netClock::now() + dataTimeout);
    conn->watch(&stop_);
    dataConn d;
    if (private_) {
      const auto& c = demoCertificate();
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

  // Under TLS the close alert goes out first, so that the client can tell a finished stream from a
  // cut one.
  static void closeData(dataConn& d) {
    if (d.secure) (void)d.secure->closeNotify();
    d.stream->close();
  }

  void listing(const std::string& command, const std::string& argument) {
    // Clients often send options for ls, such as "-la". An argument starting with a dash is
    // dropped whole, and the current folder is listed.
    std::string arg = (!argument.empty() && argument[0] == '-') ? std::string() : argument;
    auto [abs, rel] = resolve(arg);
    std::vector<demoItem> items;
    auto folder = root_->openFolder(rel);
    auto names = folder ? folder->names() : fallible<std::vector<std::string>>(folder.failure());
    if (!names) {
      // A refused transfer also gives up the waiting port, here and in the transfers below, so a
      // later command cannot pick up a connection meant for this one.
      passive_.reset();
      reply(550, "No such folder");
      return;
    }
    for (const auto& name : *names) {
      auto st = folder->lstat(name);
      // Links and special files are left out, because lstat reports neither a folder nor a regular
      // file for them.
      if (!st || (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode))) continue;
      items.push_back({name, S_ISDIR(st->st_mode), static_cast<std::uint64_t>(st->st_size), st->st_mtim.tv_sec});
    }
    // Sorted by name, so the output does not depend on the order in which the file system returns
    // names.
    std::sort(items.begin(), items.end(), [](const demoItem& a, const demoItem& b) { return a.name < b.name; });

    // The whole text is built before the 150 reply, so a folder that cannot be read gets a plain
    // 550 and no data connection is opened.
    std::string text;
    if (command == "MLSD") text += "type=cdir;modify=" + std::string(demoListingTime) + "; " + abs + "\r\n";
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
      // NLST matches neither branch above, so its lines are bare names.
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
    // The check is made on the open descriptor, so it is about the very file that will be read,
    // even if the name is changed meanwhile.
    if (auto st = statFile(fd->get()); !st || !S_ISREG(st->st_mode)) {
      passive_.reset();
      reply(550, "Not a file");
      return;
    }
    // An offset at the end of the file leaves nothing to read, and the transfer then completes
    // empty.
    if (rest_ > 0 && !seekFile(fd->get(), static_cast<off_t>(rest_), SEEK_SET)) {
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
      auto n = readSome(fd->get(), buffer.data(), buffer.size());
      // A failed read and the end of the file both leave the loop; only the former turns the final
      // reply into 426.
      if (!n || *n == 0) {
        failed = !n;
        break;
      }
      if (d->stream->write(std::string_view(buffer.data(), *n))) {
        failed = true;
        break;
      }
    }
    closeData(*d);
    if (failed) reply(426, "Transfer interrupted");
    else reply(226, "Transfer complete");
  }

  // STOR writes to the given name and replaces what is there; STOU looks for a free name and
  // reports it in the 150 reply.
  void store(bool unique, const std::string& arg) {
    std::string abs, rel;
    if (!unique) {
      std::tie(abs, rel) = resolve(arg);
    } else {
      std::string base = "upload", folder;
      if (!arg.empty()) {
        auto slash = arg.rfind('/');
        // The argument is split so that a number can follow the name: docs/a.txt gives the folder
        // "docs/" and the base "a.txt", and the names tried are a.txt, a.txt.1, a.txt.2 and so on.
        // Without a base, "upload" is used.
        base = slash == std::string::npos ? arg : arg.substr(slash + 1);
        folder = slash == std::string::npos ? std::string() : arg.substr(0, slash + 1);
        if (base.empty()) base = "upload";
      }
      for (int n = 0;; ++n) {
        std::string name = n == 0 ? base : base + "." + std::to_string(n);
        std::tie(abs, rel) = resolve(folder + name);
        // A failed lookup counts as a free name. A name that cleans to the root also ends the
        // search, and is refused just below.
        if (rel == "." || !root_->lstat(rel)) break;
      }
    }
    if (rel == "." || treeFull()) {
      passive_.reset();
      reply(553, "Cannot store this file");
      return;
    }
    // For STOU, O_EXCL covers the gap between the search and this open: if another session has
    // created the name since, the open fails instead of overwriting that file.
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
      // Reads at most one byte beyond the limit. With exactly 209,715,200 bytes received it asks
      // for 1 more: end of stream means the file is kept, while one more byte ends the loop and
      // marks it as too large.
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), largestFile + 1 - received));
      auto n = d->stream->read(buffer.data(), want);
      if (!n) {
        failed = true;
        break;
      }
      if (*n == 0) break;
      received += *n;
      std::string_view chunk(buffer.data(), *n);
      // A write may take only part of the chunk, so the rest is offered again until nothing is
      // left.
      while (!chunk.empty()) {
        auto w = writeSome(fd->get(), chunk.data(), chunk.size());
        if (!w || *w == 0) {
          failed = true;
          break;
        }
        chunk.remove_prefix(*w);
      }
      if (failed) break;
    }
    closeData(*d);
    // The descriptor is closed before an oversized file is removed and before the client hears the
    // result.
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

  // Both references belong to the caller and must outlive the session; the server joins its
  // session threads before its own members go.
  const context& stop_;
  announcedDials& dials_;
  std::function<demoLogin()> login_;
  std::unique_ptr<tcpConn> plain_;
  std::unique_ptr<tlsConn> secure_conn_;
  netStream* conn_ = nullptr;
  tcpConn* tcp_ = nullptr;
  std::unique_ptr<bufReader> reader_;
  std::unique_ptr<rooted> root_;
  // The name from the last USER. It is only compared once PASS arrives, so USER gets the same
  // reply for a wrong name as for a right one.
  std::string given_;
  bool authed_ = false;
  std::string cwd_ = "/";
  std::unique_ptr<tcpListener> passive_;
  std::uint64_t rest_ = 0;
  std::string rename_;
  bool secure_ = false;
  bool private_ = false;
};

}  // namespace

demoLogin readDemoLogin(const std::string& dataFolder) {
  demoLogin login;
  // An empty name or password discards the stored pair as a whole, so a stored name is not
  // combined with the default password.
  if (readSettingsKey(dataFolder, demoLoginKey, login) || login.user.empty() || login.password.empty()) return {};
  return login;
}

void announcedDials::add(std::uint16_t port) {
  std::lock_guard lock(mu_);
  // A port announced again gets a fresh expiry instead of a second entry.
  ports_[port] = netClock::now() + announcedDialLifetime;
}

void announcedDials::remove(std::uint16_t port) {
  std::lock_guard lock(mu_);
  ports_.erase(port);
}

// Only IPv4 loopback peers qualify. Expired entries go first, so a port announced 31 seconds ago
// is refused. erase then both looks up the port and uses it up, which makes one announcement good
// for one connection.
bool announcedDials::accepts(const tcpConn& c) {
  auto peer = c.peer();
  if (!peer || peer->v6 || peer->ip != "127.0.0.1") return false;
  std::lock_guard lock(mu_);
  auto now = netClock::now();
  std::erase_if(ports_, [&](const auto& p) { return p.second < now; });
  return ports_.erase(peer->port) > 0;
}

fallible<std::unique_ptr<tcpConn>> announcedDials::dial(const context& ctx, const std::string& ip,
                                                        std::uint16_t port, netClock::duration timeout) {
  std::uint16_t local = 0;
  auto conn = dialTCP(ctx, ip, port, timeout, [&](std::uint16_t p) {
    local = p;
    add(p);
  });
  // A failed dial withdraws its announcement; a successful one leaves it for accepts() to use up.
  // local is still 0 when the callback did not run, and then there is nothing to withdraw.
  if (!conn && local) remove(local);
  return conn;
}

const demoCrypto& demoCertificate() {
  // The language runs this initializer once, even when several sessions ask at the same time; the
  // others wait for it. The members can be filled in part: without an identity both pointers stay
  // null, and either can be null on its own, so users check the one they need.
  static const demoCrypto c = [] {
    demoCrypto made;
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    made.identity = makeSelfSigned({std::string(demoHostName), "Corvidel demo server", {std::string(demoHostName)},
                                    now - certificateLead, now + certificateLife, true});
    if (!made.identity) return made;
    if (auto server = tlsServerConfig::make(*made.identity)) made.server = *server;
    auto pool = std::make_shared<certPool>();
    // add returns an error on failure, so roots is set only for a pool that really holds the
    // certificate.
    if (!pool->add(made.identity->cert)) made.roots = pool;
    return made;
  }();
  return c;
}

void serveDemoSession(std::unique_ptr<tcpConn> conn, const context& stop, const std::string& folder,
                      announcedDials& dials, const std::function<demoLogin()>& login) {
  demoSession(std::move(conn), stop, dials, login).serve(folder);
}

}  // namespace corvidel
