// The built-in demo FTP and FTPS server: a small server on the loopback
// interface that serves sample files from one folder of the data folder, so
// that a new user can try the program without a server of their own.
//
// It answers only connections this engine dialled itself: every dial to it
// announces its local port first, and an accepted socket whose peer is not
// such a port is closed without a word. Its folder is opened as a root, so
// no name or link inside can reach other files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "net/net.hpp"
#include "core/problem.hpp"
#include "core/profile.hpp"  // demoHostName, isDemoProfile
#include "core/records.hpp"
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

// Sets the folder the server serves; a running listener for another folder
// is closed (sessions already running go on).
void setDemoRoot(const std::string& folder);
// Where the login is read at each sign-in (default: kiwi / kiwi).
void setDemoLoginSource(std::function<demoLogin()> source);
// The login stored under demoLoginKey in the data folder's settings.json;
// the default when the file or the key is missing or unreadable.
demoLogin readDemoLogin(const std::string& dataFolder);

// Starts the server when needed and connects to it.
fallible<std::unique_ptr<tcpConn>> dialDemo(const context& ctx);
// A data connection to one of the server's passive ports.
fallible<std::unique_ptr<tcpConn>> dialDemoData(const context& ctx, const std::string& ip,
                                                std::uint16_t port, netClock::duration timeout);

// A pool holding only the demo certificate (made once per process).
fallible<std::shared_ptr<certPool>> demoRoots();

}  // namespace corvidel
