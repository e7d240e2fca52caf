// The owner of a loopback peer from the kernel's socket table.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "system/socket_owner.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

TEST(SocketOwner, ThePeersSocketOfTheTable) {
  // A listener on 8080, a client socket from 41000 of user 1000 and the
  // server's end of it (ours, uid 0), and a client of another address.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 11 1\n"
      "   1: 0100007F:A028 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1000        0 12 1\n"
      "   2: 0100007F:1F90 0100007F:A028 01 00000000:00000000 00:00000000 00000000     0        0 13 1\n"
      "   3: 0200007F:A029 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 14 1\n";
  auto owner = loopbackPeerOwnerIn(table, 8080, 41000);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, 1000u);
  EXPECT_TRUE(loopbackPeerOwnerIn(table, 8080, 41001).failure().is(ENOENT)) << "127.0.0.2 is not loopback's address here";
  EXPECT_TRUE(loopbackPeerOwnerIn(table, 8081, 41000).failure().is(ENOENT));
  EXPECT_FALSE(loopbackPeerOwnerIn("   1: 0100007F:A028 0100007F:1F90 01 0:0 0:0 0 x 0 1\n", 8080, 41000));
  // A closed peer lingers in TIME_WAIT with uid 0, which is nobody's.
  EXPECT_TRUE(loopbackPeerOwnerIn("   1: 0100007F:A02A 0100007F:1F90 06 00000000:00000000 03:00000000 00000000     0"
                                  "        0 0 3\n",
                                  8080, 41002)
                  .failure()
                  .is(ENOENT));
}

TEST(SocketOwner, ARealConnectionIsOurs) {
  auto listener = testing::listenOnLoopback();
  ASSERT_TRUE(listener.fd);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  at.sin_port = htons(listener.port);
  uniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in from{};
  socklen_t len = sizeof from;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&from), &len), 0);
  auto owner = loopbackPeerOwner(listener.port, ntohs(from.sin_port));
  ASSERT_TRUE(owner) << owner.failure().message();
  EXPECT_EQ(*owner, ::geteuid());
}

}  // namespace
}  // namespace corvidel
