// Which local user holds the other end of a loopback TCP connection. The
// kernel's socket table names the owner of every socket of this network
// namespace; the engine asks it before it trusts a request that any local
// user could have sent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "core/error.hpp"

namespace corvidel {

// The owner of the IPv4 socket 127.0.0.1:peerPort connected to
// 127.0.0.1:localPort; ENOENT when the table holds no such socket.
fallible<uid_t> loopbackPeerOwner(std::uint16_t localPort, std::uint16_t peerPort);

// The same lookup in the text of a socket table (the format of
// /proc/net/tcp).
fallible<uid_t> loopbackPeerOwnerIn(std::string_view table, std::uint16_t localPort, std::uint16_t peerPort);

}  // namespace corvidel
