#include "system/socket_owner.hpp"

#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include "system/atomic_file.hpp"

namespace corvidel {

namespace {

// The table of a busy machine stays far below this; a table cut here just
// finds nothing beyond the cut.
constexpr std::size_t socketTableLimit = 16 * 1024 * 1024;
// 127.0.0.1 as the table writes it: the address in host byte order, in hexadecimal.
constexpr std::string_view loopbackHex = "0100007F";

std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// "0100007F:1F90" is 127.0.0.1 and that port.
bool isLoopbackEndpoint(std::string_view field, std::uint16_t port) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos || field.substr(0, colon) != loopbackHex) return false;
  std::string_view hex = field.substr(colon + 1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  return ec == std::errc() && end == hex.data() + hex.size() && value == port;
}

}  // namespace

fallible<uid_t> loopbackPeerOwnerIn(std::string_view table, std::uint16_t localPort, std::uint16_t peerPort) {
  // Columns: slot, local address, remote address, state, queues, timer,
  // retransmits, uid, ...; the peer's socket has the peer's port as its
  // local address and ours as its remote one.
  while (!table.empty()) {
    auto lf = table.find('\n');
    std::string_view line = table.substr(0, lf);
    table = lf == std::string_view::npos ? std::string_view{} : table.substr(lf + 1);
    auto f = fieldsOf(line);
    // A socket in TIME_WAIT (state 06) is no longer any process's: the
    // table shows it with uid 0.
    if (f.size() < 8 || f[3] == "06" || !isLoopbackEndpoint(f[1], peerPort) ||
        !isLoopbackEndpoint(f[2], localPort))
      continue;
    uid_t uid = 0;
    auto [end, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || end != f[7].data() + f[7].size()) return error::text("unreadable socket table");
    return uid;
  }
  return error::system(ENOENT, "peer socket");
}

fallible<uid_t> loopbackPeerOwner(std::uint16_t localPort, std::uint16_t peerPort) {
  std::string table;
  if (auto e = readFileHead("/proc/self/net/tcp", socketTableLimit, table)) return *e;
  return loopbackPeerOwnerIn(table, localPort, peerPort);
}

}  // namespace corvidel
