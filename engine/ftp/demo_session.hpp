// One session of the built-in demo FTP server, and what its sessions share:
// the login, the dials this engine announced (nothing else is let in) and
// the demo certificate.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "net/net.hpp"
#include "net/tls.hpp"

namespace corvidel {

// The demo server's login, the settings key "demoLogin"; kiwi / kiwi when
// the key is missing or unreadable.
struct demoLogin {
  std::string user = "kiwi";
  std::string password = "kiwi";

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("user", &demoLogin::user), jf::always("password", &demoLogin::password));
  }
};
inline constexpr std::string_view demoLoginKey = "demoLogin";

// The login stored under demoLoginKey in the data folder's settings.json;
// the default when the file or the key is missing or unreadable.
demoLogin readDemoLogin(const std::string& dataFolder);

// A dial announces its port and the server must see it within this time;
// a port that was never seen is forgotten, so a later socket of another
// program on the same port is not let in.
inline constexpr auto announcedDialLifetime = std::chrono::seconds(30);

// The local ports of this engine's dials to the demo server.
class announcedDials {
 public:
  void add(std::uint16_t port);
  void remove(std::uint16_t port);
  // True once for a connection from a port this engine announced and that
  // has not been seen yet.
  bool accepts(const tcpConn& c);
  // Dials and announces the local port before the server can accept.
  fallible<std::unique_ptr<tcpConn>> dial(const context& ctx, const std::string& ip, std::uint16_t port,
                                          netClock::duration timeout);

 private:
  std::mutex mu_;
  std::map<std::uint16_t, netClock::time_point> ports_;
};

// The demo certificate, made once per process: the server's TLS
// configuration and a pool of roots holding only it.
struct demoCrypto {
  fallible<tlsIdentity> identity = error::text("not made");
  std::shared_ptr<tlsServerConfig> server;
  std::shared_ptr<certPool> roots;
};
const demoCrypto& demoCertificate();

// Serves one accepted connection over the folder until the client leaves,
// the session fails or `stop` ends. The login is read at each sign-in.
void serveDemoSession(std::unique_ptr<tcpConn> conn, const context& stop, const std::string& folder,
                      announcedDials& dials, const std::function<demoLogin()>& login);

}  // namespace corvidel
