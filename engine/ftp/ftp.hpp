// The FTP and FTPS client: one control connection (RFC 959, explicit TLS by
// RFC 4217 or implicit TLS), its sign-in, one command at a time, passive data
// connections (RFC 2428 EPSV, else PASV) and folder listings (RFC 3659 MLSD,
// else LIST). A client is used by one caller at a time; nothing in it locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "ftp/ftp_reply.hpp"
#include "core/listing.hpp"
#include "net/net.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "net/tls.hpp"

namespace corvidel {

class demoServer;

// Limits of data connections and listings.
inline constexpr auto ftpDataDialTimeout = std::chrono::seconds(10);
inline constexpr auto ftpDataTLSTimeout = std::chrono::seconds(15);
inline constexpr auto ftpDataIOTimeout = std::chrono::seconds(20);  // each read or write
inline constexpr auto ftpDataCloseTimeout = std::chrono::seconds(5);
inline constexpr auto ftpFinalReplyTimeout = std::chrono::seconds(12);
inline constexpr std::size_t ftpListingEntries = 100'000;
inline constexpr std::size_t ftpListingLine = 64 * 1024;
inline constexpr std::size_t ftpLinkProbes = 200;

// The earlier of now + timeout and the context's deadline (now when it ended).
netClock::time_point ftpDeadline(const context& ctx, netClock::duration timeout);
// Whether TLS starts before the greeting (implicit FTPS).
bool ftpImplicitTLS(const profile& p);

// A data connection as an exchange sees it: every read and write first fails
// when the operation's context has ended, then gets its own 20-second deadline.
class ftpDataStream final : public netStream {
 public:
  ftpDataStream(netStream& s, const context& ctx) : s_(s), ctx_(ctx) {}
  fallible<std::size_t> read(char* buffer, std::size_t n) override;
  [[nodiscard]] std::optional<error> write(std::string_view bytes) override;
  void setReadDeadline(netDeadline at) override { s_.setReadDeadline(at); }
  void setWriteDeadline(netDeadline at) override { s_.setWriteDeadline(at); }
  void watch(const context* ctx) override { s_.watch(ctx); }
  void close() override { s_.close(); }
  bool closed() const override { return s_.closed(); }

 private:
  netStream& s_;
  const context& ctx_;
};

class ftpClient {
 public:
  // Where the sign-in stands. Each state names the reply it waits for.
  enum class state {
    greeting,         // the server's first reply: 220, or 120 (ready soon)
    greetingDelayed,  // after 120, one more reply must be 220
    authTLS,          // AUTH TLS sent: 234 starts TLS on the control connection
    user,             // USER sent: 230 signs in, 331 asks for the password
    pass,             // PASS sent: 230 signs in
    pbsz,             // PBSZ 0 sent (FTPS): 200
    prot,             // PROT P sent (FTPS): 200 makes data connections private
    feat,             // FEAT sent: 211 lists the features; anything else leaves them unknown
    utf8,             // OPTS UTF8 ON sent: any reply will do
    type,             // TYPE I sent: 200 leaves the client in binary mode
    ready,            // signed in, binary, at the account's home folder
    closed,           // the control connection is gone; never reopened
  };

  ftpClient(const ftpClient&) = delete;
  ftpClient& operator=(const ftpClient&) = delete;
  ~ftpClient();

  // Sends one command and reads its reply. A transport failure closes the
  // control connection: the replies that follow could no longer be matched
  // to their commands.
  ftpReply command(const context& ctx, std::string_view text);
  // The same with a reply that may take longer (a server hashing a file).
  ftpReply command(const context& ctx, std::string_view text, netClock::duration timeout);
  // Closes the control connection without QUIT.
  void closeControl();
  bool closed() const { return state_ == state::closed; }
  state current() const { return state_; }

  bool hasFeature(std::string_view keyword) const;
  bool mlsdSupported() const;
  const std::optional<std::map<std::string, std::string>>& features() const { return features_; }
  bool tlsOn() const { return tls_ != nullptr; }
  // The TLS configuration of this client's connections, none for plain FTP.
  const std::shared_ptr<tlsClientConfig>& tlsConfig() const { return tls_; }

  // --- data connections ---

  // The work done on an open data connection: the stream, the text of the
  // data command's preliminary reply, and whether the server accepted REST.
  using exchange = std::function<std::optional<problem>(ftpDataStream& stream,
                                                        const std::string& preliminary,
                                                        bool restartAccepted)>;
  struct dataOutcome {
    bool started = false;  // the server may have acted on the data command
    std::optional<problem> failure;
  };
  dataOutcome transferDataAt(const context& ctx, std::string_view stage, std::string_view command,
                             std::uint64_t restartOffset, const exchange& work);
  dataOutcome transferData(const context& ctx, std::string_view stage, std::string_view command,
                           const exchange& work) {
    return transferDataAt(ctx, stage, command, 0, work);
  }
  // A data exchange that only reads the stream; the reader's error becomes
  // a problem through ftpDataProblem.
  [[nodiscard]] std::optional<problem> data(const context& ctx, std::string_view stage, std::string_view command,
                              const std::function<std::optional<error>(ftpDataStream&)>& reader);
  // Opens a passive data connection to the control connection's peer.
  result<std::unique_ptr<tcpConn>> passive(const context& ctx);

  // Optional CWD, then PWD: the absolute folder the server is in.
  result<std::string> directory(const context& ctx, const std::optional<std::string>& folder);
  // Lists a folder (the home folder without one), sorted.
  result<listing> list(const context& ctx, const std::optional<std::string>& folder, bool strict = false);
  // Finds which links of a listing lead to folders (CWD probes).
  [[nodiscard]] std::optional<problem> followLinks(const context& ctx, listing& l);

  // The first listing of a connect: the start folder, or the home folder
  // when there is none or it cannot be listed (then fellBack is set).
  struct startListing {
    corvidel::listing list;
    bool fellBack = false;
  };
  result<startListing> listStart(const context& ctx, const std::optional<std::string>& start);

 private:
  friend result<std::unique_ptr<ftpClient>> authenticateFTP(const context&, const profile&,
                                                             std::unique_ptr<tcpConn>, const std::string&,
                                                             std::shared_ptr<tlsClientConfig>, demoServer*);
  ftpClient() = default;

  void setState(state s) { state_ = s; }
  // Sign-in, one state at a time.
  [[nodiscard]] std::optional<problem> signIn(const context& ctx, const profile& p, const std::string& password,
                                bool implicitTLS);
  [[nodiscard]] std::optional<problem> startTLS(const context& ctx);
  [[nodiscard]] std::optional<error> send(std::string_view line);
  ftpReply receive();
  ftpReply exchangeCommand(const context& ctx, std::string_view text, netClock::duration timeout);
  ftpReply readFinalReply(const context& ctx);
  fallible<netAddress> controlPeer() const;
  [[nodiscard]] std::optional<error> readListing(ftpDataStream& s, const std::function<std::optional<error>(std::string_view)>& line,
                                   listing& l);

  state state_ = state::greeting;
  std::unique_ptr<netStream> ctrl_;       // plain TCP, or TLS over TCP once TLS started
  tcpConn* tcp_ = nullptr;                 // the TCP connection under ctrl_
  std::unique_ptr<bufReader> read_;        // over ctrl_; replaced when TLS starts
  std::shared_ptr<tlsClientConfig> tls_;   // every data connection uses it and its session cache
  std::optional<std::map<std::string, std::string>> features_;  // absent: FEAT gave nothing
  bool noMLSD_ = false;                     // the server refused MLSD: list with LIST from now on
  demoServer* demo_ = nullptr;             // the built-in server: data dials are announced to it
  bool explicitTLSPending_ = false;        // FTPS over AUTH TLS, not yet started
};

// Checks the password, connects (to `demo`, the built-in demo server, for
// its host name) and signs in. With no TLS configuration for FTPS, one is
// made without pins. The demo server outlives the client.
result<std::unique_ptr<ftpClient>> openFTP(const context& ctx, const profile& p, const std::string& password,
                                           std::shared_ptr<tlsClientConfig> tls, demoServer* demo = nullptr);
// The sign-in over an open connection; closes it on failure.
result<std::unique_ptr<ftpClient>> authenticateFTP(const context& ctx, const profile& p,
                                                    std::unique_ptr<tcpConn> conn, const std::string& password,
                                                    std::shared_ptr<tlsClientConfig> tls,
                                                    demoServer* demo = nullptr);

}  // namespace corvidel
