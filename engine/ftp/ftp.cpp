/*
 * Connects to an FTP or FTPS server, signs in through a state machine, and then runs commands on
 * the control connection and transfers over passive data connections. Transfers go through
 * transferDataAt: passive port, REST if wanted, the command, TLS if used, the caller's work, an
 * orderly close and the final reply. Listings build on that, trying MLSD first and LIST when MLSD
 * is refused. Replies are matched to commands by order alone, so an error that could leave one
 * unread closes the control connection, and later calls then fail at once.
 */
#include "ftp/ftp.hpp"

#include <string.h>

#include <ctime>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "ftp/demo_server.hpp"
#include "ftp/ftp_list.hpp"
#include "ftp/ftps_trust.hpp"

namespace corvidel {

namespace {

// A command argument that would end the line early: refused before sending,
// and the connection stays usable.
error invalidArgument() { return error::of(error::kind::invalidArgument, "invalid FTP argument"); }

}  // namespace

namespace {

constexpr std::string_view listingTooLarge = "directory response too large";

bool hasLineBreakOrNul(std::string_view s) {
  // The length 3 is given because the literal contains a NUL; without it the view would end there
  // and NUL would not be searched for.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One problem for every failure of PBSZ and PROT, whether the server refused or the connection
// broke.
problem dataProtectionProblem() {
  return issue("Protect file channel", "FTPS_DATA_PROTECTION", "The server could not protect the file channel",
               "Check that the server supports private FTPS data connections.");
}

// The text of every line joined with LF, as exchanges see a preliminary reply.
std::string joinedLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

netClock::time_point ftpDeadline(const context& ctx, netClock::duration timeout) {
  return deadlineWithin(ctx, timeout);
}

// An explicit setting wins over the port. Only when neither mode is named does port 990, the
// customary one for implicit FTPS, decide. The demo server speaks only explicit TLS, so its
// profile never counts as implicit.
bool ftpImplicitTLS(const profile& p) {
  if (p.protocol != "ftps" || isDemoProfile(p)) return false;
  if (p.tls == "implicit") return true;
  if (p.tls == "explicit") return false;
  return p.port == 990;
}

// --- the data stream -------------------------------------------------------

fallible<std::size_t> ftpDataStream::read(char* buffer, std::size_t n) {
  if (ctx_.done()) return *ctx_.err();
  // The deadline is renewed for each call, so it limits a stall and not the length of the
  // transfer.
  s_.setReadDeadline(ftpDeadline(ctx_, ftpDataIOTimeout));
  return s_.read(buffer, n);
}

std::optional<error> ftpDataStream::write(std::string_view bytes) {
  if (ctx_.done()) return ctx_.err();
  s_.setWriteDeadline(ftpDeadline(ctx_, ftpDataIOTimeout));
  return s_.write(bytes);
}

// --- opening and signing in ------------------------------------------------

result<std::unique_ptr<ftpClient>> openFTP(const context& ctx, const profile& p, const std::string& password,
                                           std::shared_ptr<tlsClientConfig> tls, demoServer* demo) {
  // Checked before any connection is made. A line break in the password would otherwise end the
  // PASS line early and turn the rest into a command of its own.
  if (password.empty() || password.size() > ftpPasswordLimit || hasLineBreakOrNul(password))
    return issue("Sign in", "PASSWORD_REQUIRED", "Enter your FTP server password",
                 "Edit this saved server and enter its password to connect.");
  const bool toDemo = isDemoProfile(p);
  // A demo profile is never dialled as an ordinary host: without a demo server object the call
  // fails here.
  if (toDemo && !demo) return ftpProblem("Reach server", 0, error::text("the demo server is not running"));
  auto conn = toDemo ? demo->dial(ctx)
                     : dialTCP(ctx, p.host, static_cast<std::uint16_t>(p.port), ftpDialTimeout);
  if (!conn) return ftpProblem("Reach server", 0, conn.failure());
  // Only a demo connection passes the server on; its data connections have to be announced through
  // it as well.
  return authenticateFTP(ctx, p, std::move(*conn), password, std::move(tls), toDemo ? demo : nullptr);
}

// Takes over an open connection and returns a client that is ready for commands. If sign-in fails,
// the connection is closed and the problem returned.
result<std::unique_ptr<ftpClient>> authenticateFTP(const context& ctx, const profile& p,
                                                    std::unique_ptr<tcpConn> conn, const std::string& password,
                                                    std::shared_ptr<tlsClientConfig> tls, demoServer* demo) {
  std::unique_ptr<ftpClient> c(new ftpClient());
  // tcp_ owns nothing: it is the socket underneath ctrl_, used for deadlines and for watching the
  // context, also once ctrl_ has become a TLS stream.
  c->tcp_ = conn.get();
  c->ctrl_ = std::move(conn);
  c->read_ = std::make_unique<bufReader>(*c->ctrl_, ftpControlBuffer);
  c->demo_ = isDemoProfile(p) ? demo : nullptr;
  c->tls_ = std::move(tls);  // held until TLS starts
  const bool implicit = ftpImplicitTLS(p);
  c->explicitTLSPending_ = p.protocol == "ftps" && !implicit;
  // From here on a set tls_ means that the data channel is protected too: signedIn() and
  // transferDataAt both decide by it. Plain FTP therefore has to drop any configuration it was
  // handed.
  if (p.protocol != "ftps") c->tls_.reset();
  if (auto failure = c->signIn(ctx, p, password, implicit)) {
    c->closeControl();
    return *failure;
  }
  return c;
}

ftpClient::~ftpClient() { closeControl(); }

// Can be called more than once. The connection object stays owned after closing, so tcp_ still
// points at something valid; it is the closed state that makes later calls refuse.
void ftpClient::closeControl() {
  if (ctrl_) ctrl_->close();  // a TLS connection closes its TCP connection first
  setState(state::closed);
}

std::optional<error> ftpClient::send(std::string_view line) {
  if (!ctrl_ || state_ == state::closed) return error::text("use of closed network connection");
  std::string bytes;
  // Room for the whole line is taken at once, so the buffer does not move while it is filled and
  // leave a copy of a password behind in freed memory.
  bytes.reserve(line.size() + 2);
  bytes.append(line).append("\r\n");
  auto e = ctrl_->write(bytes);
  // The line may be PASS and the password.
  explicit_bzero(bytes.data(), bytes.size());
  return e;
}

// Reads the next reply, whichever command it belongs to; callers keep the pairing by reading
// exactly one after each send.
ftpReply ftpClient::receive() {
  if (!read_ || state_ == state::closed) {
    ftpReply r;
    r.err = error::text("use of closed network connection");
    return r;
  }
  return ftpReadReply(*read_);
}

std::optional<problem> ftpClient::startTLS(const context& ctx) {
  (void)ctx;
  // The cast holds only while ctrl_ is still the plain connection, so this may run just once per
  // client.
  auto plain = std::unique_ptr<tcpConn>(static_cast<tcpConn*>(ctrl_.release()));
  auto secure = tlsConn::client(std::move(plain), tls_);
  if (!secure) {
    // The plain connection has been handed over and is no longer ours. Clearing tcp_ keeps the
    // cleanup in signIn from touching it.
    tcp_ = nullptr;
    read_.reset();
    return ftpsTLSProblem(secure.failure(), tls_.get());
  }
  tcp_ = &(*secure)->tcp();
  ctrl_ = std::move(*secure);
  // Whatever the server sent in plain text after its go-ahead is dropped
  // with the old reader: only what arrives inside TLS counts.
  read_ = std::make_unique<bufReader>(*ctrl_, ftpControlBuffer);
  explicitTLSPending_ = false;
  return std::nullopt;
}

std::optional<problem> ftpClient::signIn(const context& ctx, const profile& p, const std::string& password,
                                         bool implicitTLS) {
  tcp_->watch(&ctx);
  // Runs on every way out of signIn, so the socket does not keep watching a context that may be
  // gone after the call, and no sign-in deadline is left over for later commands.
  struct unwatch {
    ftpClient& c;
    ~unwatch() {
      if (c.tcp_) {
        c.tcp_->watch(nullptr);
        c.tcp_->setDeadline(std::nullopt);
      }
    }
  } stopWatching{*this};

  if (p.protocol == "ftps" && !tls_) {
    auto made = ftpsDefaultTLS(p);
    if (!made) return made.failure();
    tls_ = *made;
  }
  tcp_->setDeadline(ftpDeadline(ctx, ftpCommandTimeout));
  // With implicit TLS the server waits for the handshake and sends its greeting only inside it, so
  // this comes before the first read.
  if (implicitTLS) {
    if (auto failure = startTLS(ctx)) return failure;
  }

  // Sends the command of the next state under its own deadline; a transport
  // failure is that state's problem.
  auto enter = [&](state s, const std::string& command) -> std::optional<problem> {
    setState(s);
    tcp_->setDeadline(ftpDeadline(ctx, ftpCommandTimeout));
    // The user name comes from the profile, so a line break in it is caught here before anything
    // is sent.
    auto e = hasLineBreakOrNul(command) ? std::optional<error>(invalidArgument()) : send(command);
    if (!e) return std::nullopt;
    switch (s) {
      case state::authTLS: return ftpProblem("Start FTPS", 0, e);
      case state::pbsz:
      case state::prot: return dataProtectionProblem();
      case state::feat: return ftpProblem("Read server features", 0, e);
      case state::utf8: return ftpProblem("Enable UTF-8 names", 0, e);
      case state::type: return ftpProblem("Set binary transfer mode", 0, e);
      default: return ftpProblem("Sign in", 0, e);
    }
  };
  // After the password: protect the data channel (FTPS), then the features.
  auto signedIn = [&]() {
    return tls_ ? enter(state::pbsz, "PBSZ 0") : enter(state::feat, "FEAT");
  };

  setState(state::greeting);
  // The state names the reply being waited for: each turn reads one reply, checks it for that
  // state and sends the next command. A plain server typically goes 220, USER, 331, PASS, 230,
  // FEAT, 211, TYPE I, 200, ready. OPTS UTF8 ON comes before TYPE if offered, and FTPS adds AUTH
  // TLS before USER and PBSZ and PROT after sign-in.
  while (state_ != state::ready) {
    ftpReply r = receive();
    std::optional<problem> failure;
    switch (state_) {
      case state::greeting:
      case state::greetingDelayed:
        if (r.err) return ftpProblem("Reach FTP server", 0, r.err);
        // 120 means "ready later" and is accepted once, with a fresh deadline. A second 120 fails
        // the test for 220 below, so a server cannot hold the client in this state.
        if (r.code == 120 && state_ == state::greeting) {
          setState(state::greetingDelayed);
          tcp_->setDeadline(ftpDeadline(ctx, ftpCommandTimeout));
          continue;
        }
        if (r.code != 220) return ftpProblem("Reach FTP server", r.code, std::nullopt);
        failure = explicitTLSPending_ ? enter(state::authTLS, "AUTH TLS") : enter(state::user, "USER " + p.user);
        break;
      case state::authTLS:
        if (r.err) return ftpProblem("Start FTPS", 0, r.err);
        // Any other answer ends the attempt. There is no fallback to plain text, so neither the
        // user name nor the password is sent unencrypted for an FTPS profile.
        if (r.code != 234)
          return issue("Start FTPS", "FTPS_UNAVAILABLE", "The server did not start encrypted FTP",
                       "Verify the host, port and explicit FTPS support with your provider.");
        if (auto tlsFailure = startTLS(ctx)) return tlsFailure;
        failure = enter(state::user, "USER " + p.user);
        break;
      case state::user:
        if (r.err) return ftpProblem("Sign in", 0, r.err);
        if (r.code == 331) {
          failure = enter(state::pass, "PASS " + password);
          break;
        }
        if (r.code != 230) return ftpProblem("Sign in", r.code, std::nullopt);
        failure = signedIn();  // some servers need no password
        break;
      case state::pass:
        if (r.err) return ftpProblem("Sign in", 0, r.err);
        if (r.code != 230) return ftpProblem("Sign in", r.code, std::nullopt);
        failure = signedIn();
        break;
      case state::pbsz:
        // Without a protected data channel the sign-in fails as a whole, so an FTPS client that
        // becomes ready has had PROT P accepted.
        if (r.err || r.code != 200) return dataProtectionProblem();
        failure = enter(state::prot, "PROT P");
        break;
      case state::prot:
        if (r.err || r.code != 200) return dataProtectionProblem();
        failure = enter(state::feat, "FEAT");
        break;
      case state::feat:
        if (r.err) return ftpProblem("Read server features", 0, r.err);
        // With another code features_ stays unset, meaning "unknown" and not "none": hasFeature
        // then says no, but mlsdSupported still lets MLSD be tried.
        if (r.code == 211) features_ = parseFEAT(r.lines);
        failure = hasFeature("UTF8") ? enter(state::utf8, "OPTS UTF8 ON") : enter(state::type, "TYPE I");
        break;
      case state::utf8:
        // Only a broken connection counts here. A server that refuses the option is still used.
        if (r.err) return ftpProblem("Enable UTF-8 names", 0, r.err);
        failure = enter(state::type, "TYPE I");
        break;
      case state::type:
        // Binary mode is required: in text mode a server may convert line ends and so damage
        // files.
        if (r.err || r.code != 200) return ftpProblem("Set binary transfer mode", r.code, r.err);
        setState(state::ready);
        break;
      case state::ready:
      case state::closed:
        return ftpProblem("Sign in", 0, error::text("use of closed network connection"));
    }
    if (failure) return failure;
  }
  return std::nullopt;
}

// --- commands --------------------------------------------------------------

ftpReply ftpClient::exchangeCommand(const context& ctx, std::string_view text, netClock::duration timeout) {
  ftpReply r;
  if (ctx.done()) {
    r.err = *ctx.err();
    return r;
  }
  if (state_ == state::closed || !tcp_) {
    r.err = error::text("use of closed network connection");
    return r;
  }
  if (hasLineBreakOrNul(text)) {
    r.err = invalidArgument();
    return r;
  }
  tcp_->watch(&ctx);
  tcp_->setDeadline(ftpDeadline(ctx, timeout));
  if (auto e = send(text)) {
    r.err = *e;
  } else {
    r = receive();
  }
  if (tcp_) {
    tcp_->watch(nullptr);
    tcp_->setDeadline(std::nullopt);
  }
  return r;
}

ftpReply ftpClient::command(const context& ctx, std::string_view text) {
  return command(ctx, text, ftpCommandTimeout);
}

ftpReply ftpClient::command(const context& ctx, std::string_view text, netClock::duration timeout) {
  ftpReply r = exchangeCommand(ctx, text, timeout);
  // A refused argument never reached the server, so commands and replies are still in step. After
  // any other error, cancellation included, a late reply could be taken for the answer to the next
  // command, so the connection is closed.
  if (r.err && !r.err->find(error::kind::invalidArgument) && !closed()) closeControl();
  return r;
}

// Reads the reply that follows a finished transfer. It has its own timeout, and leaves closing the
// connection after an error to the caller.
ftpReply ftpClient::readFinalReply(const context& ctx) {
  ftpReply r;
  if (state_ == state::closed || !tcp_) {
    r.err = error::text("use of closed network connection");
    return r;
  }
  tcp_->watch(&ctx);
  tcp_->setReadDeadline(ftpDeadline(ctx, ftpFinalReplyTimeout));
  r = receive();
  if (tcp_) {
    tcp_->watch(nullptr);
    tcp_->setDeadline(std::nullopt);
  }
  return r;
}

bool ftpClient::hasFeature(std::string_view keyword) const {
  return features_ && features_->count(asciiUpper(keyword)) > 0;
}

bool ftpClient::mlsdSupported() const {
  if (noMLSD_) return false;
  // A server that gave no feature list is tried with MLSD; one that did must name MLST or MLSD.
  // MLST is enough, because servers announce both commands under that name.
  return !features_ || hasFeature("MLST") || hasFeature("MLSD");
}

// --- data connections ------------------------------------------------------

fallible<netAddress> ftpClient::controlPeer() const {
  if (!tcp_ || state_ == state::closed) return error::text("unknown FTP peer address");
  auto peer = tcp_->peer();
  if (!peer || peer->ip.empty()) return error::text("unknown FTP peer address");
  return *peer;
}

// Asks the server for a port and connects to it. EPSV comes first, since it works for IPv4 and
// IPv6 alike and its reply carries just a port.
result<std::unique_ptr<tcpConn>> ftpClient::passive(const context& ctx) {
  constexpr std::string_view stage = "Open passive file channel";
  ftpReply epsv = command(ctx, "EPSV");
  if (epsv.err) return ftpProblem(stage, 0, epsv.err);
  auto peer = controlPeer();
  if (!peer) return ftpProblem(stage, 0, peer.failure());

  std::optional<std::uint16_t> port;
  // Follows the last command tried, so after a fallback the problem shows the code of the PASV
  // reply and not that of EPSV.
  int lastCode = epsv.code;
  std::optional<error> lastErr;
  const bool v4 = !peer->v6 || peer->v4Mapped;
  if (epsv.code == 229) {
    auto p = epsvPort(epsv.text());
    if (p) port = *p;
    else lastErr = p.failure();
  } else if (v4 && (epsv.code == 500 || epsv.code == 501 || epsv.code == 502 || epsv.code == 522)) {
    ftpReply pasv = command(ctx, "PASV");
    if (pasv.err) return ftpProblem(stage, 0, pasv.err);
    lastCode = pasv.code;
    if (pasv.code == 227) {
      auto p = pasvPort(pasv.text());
      if (p) port = *p;
      else lastErr = p.failure();
    }
  }
  if (!port) return ftpProblem(stage, lastCode, lastErr);

  // The address in a PASV reply is never used: a server (or whoever rewrote
  // its reply) could otherwise send our data connection to any host. Data
  // always goes to the peer we signed in with.
  std::string ip = peer->ip;
  // An IPv4 peer on an IPv6 socket is written with the prefix "::ffff:"; cutting its 7 characters
  // leaves the plain IPv4 address to dial.
  if (peer->v4Mapped && ip.rfind("::ffff:", 0) == 0) ip = ip.substr(7);
  // The demo server takes only announced ports, so its data connections have to be dialled through
  // it.
  auto conn = demo_ ? demo_->dialData(ctx, ip, *port, ftpDataDialTimeout)
                    : dialTCP(ctx, ip, *port, ftpDataDialTimeout);
  if (!conn) return ftpProblem(stage, 0, conn.failure());
  return std::move(*conn);
}

namespace {

// Ends a data connection so that the server sees a whole stream: for TLS the
// close_notify alert (a server cannot tell a cut upload from a whole one
// without it), then our FIN, then the server's end is awaited. Closing with
// unread bytes (TLS 1.3 session tickets the server sent) would reset the
// connection and could destroy the last data in flight.
void closeData(netStream& s, tcpConn& tcp, tlsConn* secure, netClock::time_point by) {
  // One deadline covers the alert, the shutdown and the wait, so a server that never closes its
  // side cannot hold the client longer than that.
  tcp.setDeadline(by);
  if (secure && secure->closeNotify()) return;
  if (tcp.shutdownWrite()) return;
  char drain[4096];
  for (;;) {
    auto n = s.read(drain, sizeof drain);
    if (!n || *n == 0) return;
  }
}

}  // namespace

// Runs one transfer from opening the port to the final reply. In the result, started is false when
// the transfer command was refused or never sent, and true once it may have taken effect, even if
// its reply was lost. list() relies on this to tell a refused MLSD from a listing that broke off.
ftpClient::dataOutcome ftpClient::transferDataAt(const context& ctx, std::string_view stage,
                                                 std::string_view command, std::uint64_t restartOffset,
                                                 const exchange& work) {
  auto opened = passive(ctx);
  if (!opened) return {false, opened.takeFailure()};
  std::unique_ptr<tcpConn> raw = std::move(*opened);
  raw->watch(&ctx);
  std::unique_ptr<netStream> dataConn = std::move(raw);
  tcpConn* dataTCP = static_cast<tcpConn*>(dataConn.get());

  // Cancelling the operation ends both connections.
  auto endBoth = [&](dataOutcome out) {
    dataConn->close();
    if (ctx.done()) closeControl();
    return out;
  };
  // For failures after which a reply may still be on its way or the connection is broken, so the
  // control connection goes as well.
  auto fail = [&](bool started, problem p) {
    closeControl();
    return endBoth({started, std::move(p)});
  };

  bool restartAccepted = false;
  if (restartOffset > 0) {
    // REST is sent after the passive port is open, right before the command it applies to, because
    // a server may forget the offset when another command comes between. The demo server does.
    ftpReply rest = this->command(ctx, "REST " + std::to_string(restartOffset));
    if (rest.err || rest.code == 421) return fail(false, ftpProblem(stage, rest.code, rest.err));
    // A refused REST does not stop the transfer: the work is told through the flag, and has to
    // expect the data from the beginning.
    restartAccepted = rest.code == 350;
  }

  ftpReply started = this->command(ctx, command);
  if (started.err) return fail(true, ftpProblem(stage, started.code, started.err));
  // 125 and 150 announce that data will follow. Anything else is a final answer, so nothing more
  // is due and the client stays usable.
  if (started.code != 125 && started.code != 150)
    return endBoth({false, ftpProblem(stage, started.code, std::nullopt)});

  tlsConn* secure = nullptr;
  if (tls_) {
    // The handshake waits for the preliminary reply, since a server may begin its side only after
    // sending it, as the demo server does.
    dataTCP->setDeadline(ftpDeadline(ctx, ftpDataTLSTimeout));
    auto plain = std::unique_ptr<tcpConn>(static_cast<tcpConn*>(dataConn.release()));
    auto handshake = tlsConn::client(std::move(plain), tls_, false);
    if (!handshake) {
      (void)ftpsTLSProblem(handshake.failure(), tls_.get());  // takes the refusal of this handshake
      // dataConn was released into the handshake and is empty here, so fail(), which would close
      // it, cannot be used.
      closeControl();
      return {true, issue(std::string(stage), "FTPS_DATA_TLS", "The secure file channel could not start",
                          "Check that the FTPS server supports encrypted passive transfers.")};
    }
    secure = handshake->get();
    dataTCP = &secure->tcp();
    dataConn = std::move(*handshake);
    // ftpDataStream sets a deadline for each read and write, so the one for the handshake is taken
    // off.
    dataTCP->setDeadline(std::nullopt);
  }

  ftpDataStream stream(*dataConn, ctx);
  std::optional<problem> failure = work(stream, joinedLines(started.lines), restartAccepted);

  // Only a transfer that went well is ended in the orderly way; a failed or cancelled one has no
  // whole stream to confirm and is simply closed.
  if (!failure && !ctx.done()) closeData(*dataConn, *dataTCP, secure, ftpDeadline(ctx, ftpDataCloseTimeout));
  dataConn->close();

  // The server's final reply has not been read at this point, so the control connection cannot be
  // kept.
  if (failure) return fail(true, std::move(*failure));
  if (ctx.done()) return fail(true, ftpProblem(stage, 0, ctx.err()));

  // The work may have finished, but the transfer counts only once the server confirms it: an
  // upload can still fail on its side, for example when its disk is full.
  ftpReply final = readFinalReply(ctx);
  if (final.err || (final.code != 226 && final.code != 250))
    return fail(true, ftpProblem(stage, final.code, final.err));
  return {true, std::nullopt};
}

// For transfers that need neither the text of the preliminary reply nor a restart; the reader's
// plain error is turned into a problem of the given stage.
std::optional<problem> ftpClient::data(const context& ctx, std::string_view stage, std::string_view command,
                                       const std::function<std::optional<error>(ftpDataStream&)>& reader) {
  auto out = transferData(ctx, stage, command, [&](ftpDataStream& s, const std::string&, bool) {
    return ftpDataProblem(stage, reader(s));
  });
  return out.failure;
}

// Changes into the folder, if one is given, and returns the path the server then reports, which
// can differ from the one asked for. Without a folder it only reads the current one.
result<std::string> ftpClient::directory(const context& ctx, const std::optional<std::string>& folder) {
  if (folder) {
    ftpReply cwd = command(ctx, "CWD " + *folder);
    if (cwd.err || cwd.code != 250) return ftpProblem("Open server folder", cwd.code, cwd.err);
  }
  ftpReply pwd = command(ctx, "PWD");
  if (pwd.err || pwd.code != 257) return ftpProblem("Read current server path", pwd.code, pwd.err);
  // The folder changed into, quoted as it stands, is that folder, whatever
  // quotes its name holds and whether the server doubles them or not.
  if (folder && !folder->empty() && folder->front() == '/' && cleanPath(*folder) == *folder && validUTF8(*folder)) {
    const std::string quoted = '"' + *folder + '"';
    const std::string& text = pwd.text();
    // The closing quote must be followed by a space or the end. For the folder /a the reply
    // "/a""b" does not match, because a quote follows and the server means /a"b. For the folder
    // /a"b the undoubled reply "/a"b" matches directly, where reading it quote by quote would stop
    // at /a.
    if (text.starts_with(quoted) && (text.size() == quoted.size() || text[quoted.size()] == ' ')) return *folder;
  }
  auto path = ftpPath(pwd.text());
  if (!path) return ftpProblem("Read current server path", 257, path.failure());
  return *path;
}

// Hands the listing to onLine one line at a time, without line ends, and stops at the first error
// it returns. onLine adds to l itself; l is passed only so that its size can be checked here.
std::optional<error> ftpClient::readListing(ftpDataStream& s,
                                            const std::function<std::optional<error>(std::string_view)>& onLine,
                                            listing& l) {
  bufReader reader(s, ftpListingLine);
  std::string line;
  for (;;) {
    error e;
    // One more than the limit, which leaves room for the LF that ends a line of full length.
    switch (reader.readLine(line, ftpListingLine + 1, e, true)) {
      case bufReader::status::tooLong:
        return error::text("directory listing line too long");
      case bufReader::status::failed:
        // The server marks the end of a listing by closing the data connection, so the end of the
        // stream is success here.
        if (e.type() == error::kind::endOfStream) return std::nullopt;
        return e;
      case bufReader::status::line:
        break;
    }
    if (!line.empty() && line.back() == '\n') line.pop_back();
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (auto err = onLine(line)) return err;
    // Checked after every line, so memory stays bounded however much the server sends. Exactly
    // ftpListingEntries entries are still accepted.
    if (l.entries.size() > ftpListingEntries) return error::text(std::string(listingTooLarge));
  }
}

// With strict set, an entry that cannot be used or understood fails the whole listing. Otherwise
// unusable names are counted in leftOut, and lines that make no sense are skipped without being
// counted.
result<listing> ftpClient::list(const context& ctx, const std::optional<std::string>& folder, bool strict) {
  constexpr std::string_view stage = "List server folder";
  auto dir = directory(ctx, folder);
  if (!dir) return dir.takeFailure();
  listing l;
  l.path = *dir;
  l.parent = serverParent(l.path);

  if (mlsdSupported()) {
    auto out = transferData(ctx, stage, "MLSD", [&](ftpDataStream& s, const std::string&, bool) {
      return ftpDataProblem(stage, readListing(s, [&](std::string_view line) -> std::optional<error> {
        if (auto e = parseMLSD(line, l.path)) {
          l.entries.push_back(std::move(*e));
        } else if (auto name = mlsdUnusableName(line)) {
          if (strict) return unusableNameError(l.path, *name);
          ++l.leftOut;
        } else if (strict && !mlsdNavigation(line)) {
          // Entries for the folder itself and its parent are expected in MLSD and are no error,
          // even when strict.
          return error::text("directory contains an invalid MLSD entry");
        }
        return std::nullopt;
      }, l));
    });
    if (!out.failure) {
      sortEntries(l.entries);
      return l;
    }
    // Only a refusal of MLSD itself means the server lacks it; a passive
    // setup that failed says nothing about MLSD.
    const bool refused = !out.started && out.failure->stage == stage &&
                         (out.failure->code == "FTP_500" || out.failure->code == "FTP_502");
    if (!refused) return *out.failure;
    // Remembered by this client, so later listings go straight to LIST without asking again.
    noMLSD_ = true;
    l.entries.clear();
  }

  // LIST lines often leave out the year, as the demo server's do, so the parser is given the
  // current time to work with.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  auto out = transferData(ctx, stage, "LIST", [&](ftpDataStream& s, const std::string&, bool) {
    return ftpDataProblem(stage, readListing(s, [&](std::string_view line) -> std::optional<error> {
      auto [e, status] = parseLIST(line, l.path, now);
      if (status == listStatus::entry) l.entries.push_back(std::move(e));
      else if (status == listStatus::unusable && strict) return unusableNameError(l.path, e.name);
      else if (status == listStatus::unusable) ++l.leftOut;
      else if (status == listStatus::unknown && strict)
        return error::text("directory contains an unrecognized LIST entry");
      return std::nullopt;
    }, l));
  });
  if (out.failure) return *out.failure;
  sortEntries(l.entries);
  return l;
}

// Finds out which links lead to folders by changing into each: 250 marks the entry as a folder.
// This moves the server's current folder, so the function has to change back to l.path before it
// returns successfully.
std::optional<problem> ftpClient::followLinks(const context& ctx, listing& l) {
  constexpr std::string_view stage = "Check folder links";
  std::size_t probed = 0;
  for (auto& e : l.entries) {
    if (!e.linkItem) continue;
    e.link = true;
    // Each probe costs a round trip, so only the first ftpLinkProbes links are tried; the rest are
    // marked "limit" and keep their kind. Entries that are not links do not use up the allowance.
    if (probed >= ftpLinkProbes) {
      e.linkIssue = "limit";
      continue;
    }
    ++probed;
    ftpReply cwd = command(ctx, "CWD " + e.path);
    // Only a lost or closing connection stops the check. Any other refusal just means that this
    // link is not a folder that can be opened, and the next one is tried.
    if (cwd.err || cwd.code == 421) return ftpProblem(stage, cwd.code, cwd.err);
    if (cwd.code == 250) {
      e.kind = "folder";
      e.size = 0;
      e.sizeKnown = false;
    } else {
      e.linkIssue = "unresolved";
    }
  }
  // Without a probe the current folder never moved, so there is nothing to undo and no order to
  // restore.
  if (probed == 0) return std::nullopt;
  ftpReply back = command(ctx, "CWD " + l.path);
  if (back.err || back.code != 250) return ftpProblem(stage, back.code, back.err);
  // Sorted again, because entries that have become folders may now belong elsewhere.
  sortEntries(l.entries);
  return std::nullopt;
}

result<ftpClient::startListing> ftpClient::listStart(const context& ctx, const std::optional<std::string>& start) {
  if (!start) {
    auto l = list(ctx, std::nullopt);
    if (!l) return l.takeFailure();
    return startListing{std::move(*l), false};
  }
  // The home folder is read before anything changes the current one; once CWD to the start folder
  // has succeeded and its listing failed, a plain PWD would no longer give it.
  auto home = directory(ctx, std::nullopt);
  if (!home) return home.takeFailure();
  auto l = list(ctx, *start);
  if (l) return startListing{std::move(*l), false};
  const std::string& code = l.failure().code;
  // A dropped or unusable connection is a failed connect, not a fallback.
  if (code == "FTP_CONNECTION" || code == "FTP_REPLY_TOO_LARGE" || ctx.done()) return l.takeFailure();
  auto fallback = list(ctx, *home);
  if (!fallback) return fallback.takeFailure();
  // true tells the caller that the home folder is shown in place of the start folder asked for.
  return startListing{std::move(*fallback), true};
}

}  // namespace corvidel
