// The SFTP wire protocol against OpenSSH's own sftp-server over pipes (the
// cheapest real peer), and against a scripted server for the replies a real
// one never sends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ssh/sftp.hpp"
#include "ssh/sftp_listing.hpp"
#include "ssh/sftp_prefetch.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;
using testing::writeFile;

// Debian and its relatives install the program here. The tests built on `realServer` need it at
// exactly this path.
constexpr const char* sftpServer = "/usr/lib/openssh/sftp-server";

// OpenSSH's sftp-server on pipes, serving this computer's files.
class realServer {
 public:
  explicit realServer(std::vector<std::string> extra = {}) {
    // `-e` sends the log to stderr instead of syslog and `-l QUIET` keeps it silent, so stdout
    // carries nothing but protocol packets.
    std::vector<std::string> argv{sftpServer, "-e", "-l", "QUIET"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    spawnOptions o;
    o.pipeStdin = o.pipeStdout = true;
    auto c = childProcess::spawn(argv, o);
    if (c) child_ = std::move(*c);
  }
  // The wire reads the child's stdout and writes its stdin. It gets bare descriptor numbers, so
  // this object must outlive it.
  wire session() { return wire(child_.out().get(), child_.in().get()); }

 private:
  childProcess child_;
};

// A scripted peer on one end of a socket pair; the wire talks on the other.
class fakeServer {
 public:
  // `id` stays 0 for INIT, which has the protocol version where other requests have their id; the
  // version is then left in `body`.
  struct packet {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::string body;  // after the id
  };

  // The script runs on its own thread from construction on. Whatever it captured by reference must
  // be declared before the fake, so that it is still there when the destructor joins the thread.
  explicit fakeServer(std::function<void(fakeServer&)> script) {
    int sv[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    mine_.reset(sv[0]);
    theirs_.reset(sv[1]);
    // Started last, because the script uses `theirs_` at once.
    thread_ = std::thread([this, script] {
      // When the script returns, the stream is shut down. The client then reads an end instead of
      // waiting for ever, which is also how a test produces a connection that breaks off: its
      // script just stops.
      script(*this);
      ::shutdown(theirs_.get(), SHUT_RDWR);
    });
  }
  // Shutting down the client's end wakes a script still blocked in `read`, which then gets type 0.
  // Without that the join could wait for ever, and the join has to come before the descriptors are
  // closed.
  ~fakeServer() {
    ::shutdown(mine_.get(), SHUT_RDWR);
    thread_.join();
  }
  // A socket pair carries both directions, so one descriptor serves for reading and writing.
  wire session() { return wire(mine_.get(), mine_.get()); }

  // The next request; type 0 when the client went away.
  packet read() {
    unsigned char head[4];
    if (!readAll(head, 4)) return {};
    // The length is big-endian and does not count its own four bytes. For example 0 0 0 5
    // announces a type byte and a four-byte id with nothing after them.
    std::uint32_t n = (head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    std::string body(n, '\0');
    if (!readAll(body.data(), n)) return {};
    packet p;
    p.type = static_cast<std::uint8_t>(body[0]);
    // An id is split off only when there is room for it: one type byte and four id bytes make the
    // 5.
    if (p.type != sftp::INIT && n >= 5) {
      cursor c(body, 1);
      p.id = c.u32();
      p.body = body.substr(5);
    } else {
      p.body = body.substr(1);
    }
    return p;
  }
  // Writes the bytes as they are, without framing, so a test can announce a wrong length or cut a
  // packet at any point.
  void raw(std::string_view bytes) {
    [[maybe_unused]] auto n = ::write(theirs_.get(), bytes.data(), bytes.size());
  }
  // A packet of this type whose body is the given fields.
  void send(std::uint8_t type, const fields& body) {
    fields f;
    // The length covers the type byte as well as the body. A status with empty texts has a body of
    // 4 + 4 + 4 + 4 = 16 bytes, so its length is 17.
    f.u32(static_cast<std::uint32_t>(body.bytes().size() + 1)).u8(type);
    raw(f.bytes() + body.bytes());
  }
  // Takes the client's INIT before it answers, so the next `read` in a script returns the first
  // real request. The extension pairs have no count; they simply run to the end of the packet.
  void version(std::vector<std::pair<std::string, std::string>> ext = {}) {
    read();
    fields f;
    f.u32(3);
    for (auto& [name, data] : ext) f.str(name).str(data);
    send(sftp::VERSION, f);
  }
  void status(std::uint32_t id, std::uint32_t code) {
    fields f;
    // The two empty strings are the error message and its language tag. With no text from the
    // server, the client can build its message from the code alone.
    f.u32(id).u32(code).str("").str("");
    send(sftp::STATUS, f);
  }

 private:
  // One `read` on a stream may return less than was asked for, hence the loop. An end or an error
  // in the middle gives false, and a partly read packet is dropped.
  bool readAll(void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(theirs_.get(), p + got, n - got);
      if (k <= 0) return false;
      got += static_cast<std::size_t>(k);
    }
    return true;
  }
  uniqueFd mine_, theirs_;
  std::thread thread_;
};

// Each name is followed by its long form and its attributes. Only the permissions flag is set, so
// the attributes are the flag word and the mode, and the entries have no known size.
fields nameReply(std::uint32_t id, const std::vector<std::pair<std::string, std::uint32_t>>& names) {
  fields f;
  f.u32(id).u32(static_cast<std::uint32_t>(names.size()));
  for (auto& [name, mode] : names) f.str(name).str("long").u32(sftp::attrPermissions).u32(mode);
  return f;
}

// --- version exchange ----------------------------------------------------------

TEST(sftpWire, realServerAnnouncesOpenSSHExtensions) {
  realServer server;
  wire w = server.session();
  ASSERT_FALSE(w.initialize());
  EXPECT_TRUE(w.hardlink);
  EXPECT_TRUE(w.atomicRename);
  // The name is kept as the server announced it; the scripted case below expects the variant with
  // the "@openssh.com" suffix.
  EXPECT_EQ(w.copyData, "copy-data");
  // INIT carries no request id, so the exchange leaves the counter at the first id.
  EXPECT_EQ(w.next, 0u);
}

TEST(sftpWire, extensionsCountOnlyWithTheDataOne) {
  struct caseRow {
    std::vector<std::pair<std::string, std::string>> ext;
    bool hardlink, rename;
    std::string copy;
  };
  // The second row shows that each extension is judged on its own: hardlink with "2" stays off
  // while posix-rename with "1" in the same reply is turned on.
  for (const caseRow& row : std::vector<caseRow>{
           {{}, false, false, ""},
           {{{"hardlink@openssh.com", "2"}, {"posix-rename@openssh.com", "1"}}, false, true, ""},
           {{{"copy-data@openssh.com", "1"}, {"hardlink@openssh.com", "1"}}, true, false,
            "copy-data@openssh.com"},
           {{{"statvfs@openssh.com", "2"}, {"other", "1"}}, false, false, ""},
       }) {
    fakeServer fake([&](fakeServer& s) { s.version(row.ext); });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    EXPECT_EQ(w.hardlink, row.hardlink);
    EXPECT_EQ(w.atomicRename, row.rename);
    EXPECT_EQ(w.copyData, row.copy);
  }
}

TEST(sftpWire, versionExchangeRefusals) {
  // Not version 3, a body too short for the version, another packet type.
  for (auto reply : {std::string("\0\0\0\x05\x02\0\0\0\x02", 9), std::string("\0\0\0\x03\x02\0\0", 7),
                     std::string("\0\0\0\x05\x65\0\0\0\0", 9)}) {
    fakeServer fake([&](fakeServer& s) {
      s.read();
      // The replies bring their own length. The first is 5 bytes long with type 2 and version 2,
      // the second ends after two of the version's four bytes, and the third has type 0x65, a
      // STATUS.
      s.raw(reply);
    });
    wire w = fake.session();
    auto e = w.initialize();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "SFTP v3 required");
  }
  // A truncated extension pair is the unexpected end of the data.
  fakeServer fake([](fakeServer& s) {
    s.read();
    fields f;
    // The version and the extension's name are whole, but its data announces 9 bytes and holds
    // one. The error is therefore the end of the data and not a refused version.
    f.u32(3).str("hardlink@openssh.com").u32(9).u8('1');
    s.send(sftp::VERSION, f);
  });
  wire w = fake.session();
  auto e = w.initialize();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type(), error::kind::unexpectedEnd);
}

// --- framing -------------------------------------------------------------------

TEST(sftpWire, packetLengthCap) {
  // 4 MiB + 1 is refused before its body is read; 4 MiB exactly is read.
  for (std::uint32_t length : {sftpMaxPacket + 1, sftpMaxPacket, 0u}) {
    fakeServer fake([&](fakeServer& s) {
      s.version();
      auto rq = s.read();
      fields head;
      head.u32(length);
      // For the two refused lengths nothing follows and the stream ends. A client that tried to
      // read the body first would report that end instead of the invalid length.
      s.raw(head.bytes());
      if (length == sftpMaxPacket) {
        fields body;
        // Nine bytes stand before the data: the type, the four-byte id and the four-byte string
        // length. The `resize` then fills the packet up to exactly `length`.
        body.u8(sftp::DATA).u32(rq.id).u32(length - 9);
        body.bytes().resize(length, 'x');
        s.raw(body.bytes());
      }
    });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    // One byte is asked for, yet a far longer DATA is accepted: `reply` looks at the framing only.
    // The limit on the data itself belongs to `read`.
    auto id = w.start(sftp::READ, [](fields& f) { f.str("h").u64(0).u32(1); });
    ASSERT_TRUE(id);
    auto r = w.reply();
    if (length == sftpMaxPacket) {
      ASSERT_TRUE(r) << r.failure().message();
      EXPECT_EQ(r->type, sftp::DATA);
      EXPECT_EQ(r->body.blobView().size(), length - 9);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.failure().message(), "invalid SFTP packet length");
    }
  }
}

TEST(sftpWire, badReplies) {
  // `reply` is given the id of the request so that it can answer it or deliberately miss it;
  // `error` is the message that `stat` must then fail with.
  struct caseRow {
    std::string name;
    std::function<void(fakeServer&, std::uint32_t)> reply;
    std::string error;
  };
  // Two rows differ only in where the stream ends. After a length of 0x20 and a lone type byte it
  // is "unexpected EOF"; between two packets it is plain "EOF". The "no id" row has two bytes
  // where the four of the id belong.
  std::vector<caseRow> rows{
      {"no id", [](fakeServer& s, std::uint32_t) { s.raw(std::string("\0\0\0\x03\x69\0\0", 7)); },
       "invalid SFTP response id"},
      {"other id", [](fakeServer& s, std::uint32_t id) { s.status(id + 7, 0); },
       "invalid SFTP response id"},
      {"status OK where ATTRS was wanted", [](fakeServer& s, std::uint32_t id) { s.status(id, 0); },
       "unexpected SFTP response"},
      {"status 2", [](fakeServer& s, std::uint32_t id) { s.status(id, 2); }, "SFTP status 2"},
      {"status without code",
       [](fakeServer& s, std::uint32_t id) {
         fields f;
         f.u32(id);
         s.send(sftp::STATUS, f);
       },
       "unexpected EOF"},
      {"attributes cut short",
       [](fakeServer& s, std::uint32_t id) {
         fields f;
         // The size flag promises eight bytes and only four are sent.
         f.u32(id).u32(sftp::attrSize).u32(1);
         s.send(sftp::ATTRS, f);
       },
       "unexpected EOF"},
      {"stream ends mid-packet", [](fakeServer& s, std::uint32_t) { s.raw(std::string("\0\0\0\x20\x69", 5)); },
       "unexpected EOF"},
      {"stream ends", [](fakeServer&, std::uint32_t) {}, "EOF"},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    fakeServer fake([&](fakeServer& s) {
      s.version();
      auto rq = s.read();
      row.reply(s, rq.id);
    });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    auto a = w.stat("/x");
    ASSERT_FALSE(a);
    EXPECT_EQ(a.failure().message(), row.error);
  }
}

TEST(sftpWire, statusTwoIsAProtocolErrorThatExplainsAsPathNotFound) {
  realServer server;
  wire w = server.session();
  ASSERT_FALSE(w.initialize());
  auto a = w.stat("/nonexistent/corvidel");
  ASSERT_FALSE(a);
  EXPECT_EQ(sftpStatusOf(a.failure()), 2);
  EXPECT_EQ(explain("Open", a.failure()).code, "SFTP_PATH_NOT_FOUND");
  // The one request took id 0, and the refusal set off no second one.
  EXPECT_EQ(w.next, 1u);
}

TEST(sftpWire, attributeDecoding) {
  struct caseRow {
    std::string name;
    std::function<void(fields&)> attrs;
    attributes want;
    std::string kind;
  };
  // Fields follow each other in the order of their flags, with nothing for a flag that is not set;
  // such a field stays 0 with its `Known` member false. The times are access first, then
  // modification, so 5 and 1700000000 give `modified` 1700000000.
  std::vector<caseRow> rows{
      {"times only", [](fields& f) { f.u32(sftp::attrTimes).u32(5).u32(1700000000); },
       {0, false, 0, false, 1700000000}, "other"},
      {"everything",
       [](fields& f) {
         // After the mode come the two times, 1 and 2, and then the number of extended pairs, also
         // 2. All of them must be read past even though nothing of them is kept but the
         // modification time. The size 1 << 40 does not fit in 32 bits.
         f.u32(sftp::attrSize | sftp::attrUIDGID | sftp::attrPermissions | sftp::attrTimes |
               sftp::attrExtended)
             .u64(1ull << 40)
             .u32(1000)
             .u32(1000)
             .u32(0100644)
             .u32(1)
             .u32(2)
             .u32(2)
             .str("a@x")
             .str("1")
             .str("b@x")
             .str("2");
       },
       {1ull << 40, true, 0100644, true, 2}, "file"},
      {"folder", [](fields& f) { f.u32(sftp::attrPermissions).u32(040755); }, {0, false, 040755, true, 0},
       "folder"},
      {"link", [](fields& f) { f.u32(sftp::attrPermissions).u32(0120777); }, {0, false, 0120777, true, 0},
       "other"},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    fakeServer fake([&](fakeServer& s) {
      s.version();
      auto rq = s.read();
      fields f;
      f.u32(rq.id);
      row.attrs(f);
      s.send(sftp::ATTRS, f);
    });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    auto a = w.stat("/x");
    ASSERT_TRUE(a) << a.failure().message();
    EXPECT_EQ(a->size, row.want.size);
    EXPECT_EQ(a->sizeKnown, row.want.sizeKnown);
    EXPECT_EQ(a->mode, row.want.mode);
    EXPECT_EQ(a->modeKnown, row.want.modeKnown);
    EXPECT_EQ(a->modified, row.want.modified);
    EXPECT_EQ(a->kind(), row.kind);
  }
}

TEST(sftpWire, openSendsOnlyPermissionBitsWhenCreating) {
  std::vector<std::string> seen;
  fakeServer fake([&](fakeServer& s) {
    s.version();
    for (int i = 0; i < 3; ++i) {
      auto rq = s.read();
      // Noted before the reply goes out, so all three bodies are in place once the third `open`
      // has returned.
      seen.push_back(rq.body);
      fields f;
      f.u32(rq.id).str("handle");
      s.send(sftp::HANDLE, f);
    }
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  ASSERT_TRUE(w.open("/a", sftp::openWrite | sftp::openCreate | sftp::openExclusive));
  // The mode includes the regular-file type bits, 0100000. They must not reach the server, which
  // is sent 0755 alone.
  ASSERT_TRUE(w.open("/a", sftp::openWrite | sftp::openCreate, 0100755));
  ASSERT_TRUE(w.open("/a", sftp::openRead, 0100755));
  ASSERT_EQ(seen.size(), 3u);
  // Skips the path and the open flags, which leaves the attributes: a flag word of 4 for
  // permissions and then the mode, or a flag word of 0 with nothing after it.
  auto tail = [](const std::string& body) {
    cursor c(body);
    c.str();
    c.u32();
    return c.take(c.remaining());
  };
  EXPECT_EQ(tail(seen[0]), std::string("\0\0\0\x04\0\0\x01\xa4", 8));  // 0644
  EXPECT_EQ(tail(seen[1]), std::string("\0\0\0\x04\0\0\x01\xed", 8));  // 0755
  EXPECT_EQ(tail(seen[2]), std::string("\0\0\0\0", 4));                // no attributes
}

TEST(sftpWire, readDataLimits) {
  // No bytes, one byte too many and exactly one chunk. The end of a file is told by a status, so a
  // DATA reply without bytes is an error and not an end.
  for (std::size_t length : {std::size_t(0), std::size_t(sftpChunk + 1), std::size_t(sftpChunk)}) {
    fakeServer fake([&](fakeServer& s) {
      s.version();
      auto rq = s.read();
      fields f;
      f.u32(rq.id).str(std::string(length, 'd'));
      s.send(sftp::DATA, f);
      rq = s.read();
      s.status(rq.id, sftp::statusEOF);
    });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    auto r = w.read("h", 0);
    if (length == sftpChunk) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->data.size(), length);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.failure().message(), "invalid SFTP data length");
    }
    auto end = w.read("h", 0);
    if (length != sftpChunk) continue;  // the session is out of step after a refusal
    ASSERT_TRUE(end);
    // The EOF status comes back as a successful read with `eof` set, not as a failure.
    EXPECT_TRUE(end->eof);
  }
}

TEST(sftpWire, realpathMustBeOneAbsoluteName) {
  for (auto names : std::vector<std::vector<std::pair<std::string, std::uint32_t>>>{
           {{"/a", 0}, {"/b", 0}}, {{"relative", 0}}, {{"", 0}}, {{"/\xff", 0}}}) {
    fakeServer fake([&](fakeServer& s) {
      s.version();
      auto rq = s.read();
      s.send(sftp::NAME, nameReply(rq.id, names));
    });
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    auto r = w.realpath(".");
    ASSERT_FALSE(r);
    // One message covers two names in the reply, a path without a leading slash, an empty one, and
    // one with the byte 0xFF, which is never valid UTF-8.
    EXPECT_EQ(r.failure().message(), "invalid canonical path");
  }
}

TEST(sftpWire, exchangeFilesRepliesByIdInAnyOrder) {
  fakeServer fake([](fakeServer& s) {
    s.version();
    auto first = s.read();
    auto second = s.read();
    // The second request is answered first, so taking replies in the order of arrival would hand
    // each request the other's result.
    s.status(second.id, 3);
    fields f;
    f.u32(first.id).str("h1");
    s.send(sftp::HANDLE, f);
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  // Each request names its type, the reply type it expects and the function that writes its body.
  // Errors and replies come back under the index of the request in this list.
  auto r = w.exchange({{sftp::OPEN, sftp::HANDLE, [](fields& f) { f.str("/a").u32(1).noAttrs(); }},
                       {sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/b"); }}});
  // A status that refuses one request is that request's own error. `transport` is for failures of
  // the stream as a whole, which is still in step here.
  EXPECT_FALSE(r.transport);
  EXPECT_FALSE(r.errors[0]);
  EXPECT_EQ(r.replies[0].str(), "h1");
  ASSERT_TRUE(r.errors[1]);
  EXPECT_EQ(sftpStatusOf(*r.errors[1]), 3);
}

TEST(sftpWire, exchangeEndsAtAnUnknownId) {
  fakeServer fake([](fakeServer& s) {
    s.version();
    auto first = s.read();
    s.read();
    s.status(first.id, 0);
    // The two requests have the ids 0 and 1, so 99 belongs to neither and the stream can no longer
    // be trusted to match.
    s.status(99, 0);
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  auto r = w.exchange({{sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/a"); }},
                       {sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/b"); }}});
  ASSERT_TRUE(r.transport);
  EXPECT_EQ(r.transport->message(), "invalid SFTP response id");
  // An answer that came before the break keeps its result. The request left without one must carry
  // an error, or a caller would take it for done.
  EXPECT_FALSE(r.errors[0]);
  ASSERT_TRUE(r.errors[1]);
}

// An exchange its context stopped leaves a reply in flight; `settle` reads
// and drops it, so the next request gets its own reply instead of taking the
// late one for an unknown id.
TEST(sftpWire, settleDropsTheLateReplyOfAStoppedExchange) {
  // The promise, its future and `stop` are declared before `fake`, whose destructor joins the
  // thread that uses them.
  std::promise<void> gaveUp;
  auto late = gaveUp.get_future();
  context stop = context().withCancel();
  fakeServer fake([&](fakeServer& s) {
    s.version();
    auto first = s.read();
    auto second = s.read();
    s.status(first.id, 0);
    // Cancelled with one reply sent and the other held back, so the exchange stops while it still
    // owes a read.
    stop.cancel();
    // Waits until the exchange has returned. A reply sent earlier could still arrive in time and
    // leave `settle` nothing to drop.
    late.wait();
    s.status(second.id, 0);
    auto next = s.read();
    // Status 2 differs from the late reply's 0, so the result of the last `remove` shows which
    // reply it was given.
    s.status(next.id, 2);
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  w.ctx.emplace(stop);
  auto r = w.exchange({{sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/a"); }},
                       {sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/b"); }}});
  ASSERT_TRUE(r.transport);
  ASSERT_TRUE(r.errors[1]);
  gaveUp.set_value();
  // The old context stays cancelled; the session needs a live one before it can read the late
  // reply and send again.
  w.ctx.emplace(context());
  EXPECT_FALSE(w.settle());
  auto e = w.remove("/c");
  ASSERT_TRUE(e);
  EXPECT_EQ(sftpStatusOf(*e), 2) << e->message();
  EXPECT_FALSE(w.settle()) << "nothing left to read";
}

// Replies are read from the pipe in batches: what one read brought beyond
// the packet being decoded belongs to the next packets, wherever it is cut.
TEST(sftpWire, repliesThatArriveTogetherAreEachDecodedWhole) {
  const std::string data(10000, 'd');  // longer than a read ahead: its rest comes straight
  fakeServer fake([&](fakeServer& s) {
    s.version();
    auto stat = s.read();
    auto read = s.read();
    auto remove = s.read();
    fields attrs, chunk, done;
    attrs.u32(stat.id).u32(sftp::attrSize).u64(77);
    chunk.u32(read.id).str(data);
    done.u32(remove.id).u32(2).str("").str("");
    auto frame = [](std::uint8_t type, const fields& body) {
      fields f;
      f.u32(static_cast<std::uint32_t>(body.bytes().size() + 1)).u8(type);
      return f.bytes() + body.bytes();
    };
    // Three replies in two writes, the second cut inside the length of the last.
    const std::string all = frame(sftp::DATA, chunk) + frame(sftp::ATTRS, attrs) + frame(sftp::STATUS, done);
    // The status packet is 4 + 17 = 21 bytes long. The first write ends two bytes into it, halfway
    // through its length, and the second brings the other 19. The replies also come in another
    // order than the requests.
    const std::size_t cut = all.size() - frame(sftp::STATUS, done).size() + 2;
    s.raw(all.substr(0, cut));
    // Gives the client time to take in the first part and wait in the middle of the length;
    // without the pause both writes could be read as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    s.raw(all.substr(cut));
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  auto r = w.exchange({{sftp::LSTAT, sftp::ATTRS, [](fields& f) { f.str("/a"); }},
                       {sftp::READ, sftp::DATA, [](fields& f) { f.str("h").u64(0).u32(sftpChunk); }},
                       {sftp::REMOVE, sftp::STATUS, [](fields& f) { f.str("/b"); }}});
  ASSERT_FALSE(r.transport) << r.transport->message();
  ASSERT_FALSE(r.errors[0]);
  EXPECT_EQ(r.replies[0].attrs().size, 77u);
  ASSERT_FALSE(r.errors[1]);
  EXPECT_EQ(r.replies[1].str(), data);
  ASSERT_TRUE(r.errors[2]);
  EXPECT_EQ(sftpStatusOf(*r.errors[2]), 2);
}

// Lanes read the session's pipe: a reply their reading brought along is
// still there for the session once the lanes have ended.
TEST(sftpWire, whatLanesReadAheadStaysWithTheSession) {
  fakeServer fake([](fakeServer& s) {
    s.version();
    auto a = s.read();
    auto b = s.read();
    // Both lanes' replies and, in the same write, the reply to the request
    // the session sends next (its id follows the lanes' ids).
    fields one, two, next;
    one.u32(a.id).u32(0).str("").str("");
    two.u32(b.id).u32(0).str("").str("");
    // The lanes run side by side, so either may have sent first. The larger of their ids plus one
    // is the id the session uses next.
    next.u32(std::max(a.id, b.id) + 1).u32(3).str("").str("");
    std::string all;
    for (const fields* body : {&one, &two, &next}) {
      fields f;
      f.u32(static_cast<std::uint32_t>(body->bytes().size() + 1)).u8(sftp::STATUS);
      all += f.bytes() + body->bytes();
    }
    s.raw(all);
    s.read();  // the session's request; then the server goes away
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  std::atomic<int> done{0};
  w.lanes(2, [&](wire& lane) {
    auto id = lane.start(sftp::REMOVE, [](fields& f) { f.str("/x"); });
    ASSERT_TRUE(id);
    auto r = lane.reply();
    ASSERT_TRUE(r) << r.failure().message();
    // Either lane may be the one that reads both replies from the pipe; each must still be handed
    // its own.
    EXPECT_EQ(r->id, *id);
    // A failed ASSERT only leaves this function, not the test. The count checked after the lanes
    // shows that both came this far.
    ++done;
  });
  EXPECT_EQ(done, 2);
  auto e = w.remove("/y");
  ASSERT_TRUE(e);
  // The server sent this reply before the request existed. Had the lanes dropped the bytes they
  // read too far, the session would meet the end of the stream instead of status 3.
  EXPECT_EQ(sftpStatusOf(*e), 3) << e->message();
}

// --- listing -------------------------------------------------------------------

class listingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in `SetUp` keeps the test body from running, so a session that never opened
    // is not used.
    ASSERT_FALSE(w.initialize());
  }
  std::string path(const std::string& name) { return dir / name; }
  tempFolder dir;
  realServer server;
  // Must stay below `server`: members are initialised in the order they are declared, and the wire
  // takes its descriptors from the server.
  wire w = server.session();
};

TEST_F(listingTest, linksOfEveryKind) {
  ::mkdir(path("folder").c_str(), 0755);
  writeFile(path("file"), "12345");
  writeFile(path("Upper"), "");
  ASSERT_EQ(::symlink("folder", path("to-folder").c_str()), 0);
  ASSERT_EQ(::symlink("file", path("to-file").c_str()), 0);
  ASSERT_EQ(::symlink("missing", path("broken").c_str()), 0);
  ASSERT_EQ(::symlink("loop-b", path("loop-a").c_str()), 0);
  ASSERT_EQ(::symlink("loop-a", path("loop-b").c_str()), 0);
  ASSERT_EQ(::symlink("to-file", path("to-link").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);

  auto l = listFolder(w, dir.path());
  ASSERT_TRUE(l) << l.failure().message();
  EXPECT_EQ(l->path, dir.path());
  // The listing alone does not say where a link leads; this second pass replaces the kind and adds
  // the target or the reason there is none.
  ASSERT_FALSE(followLinks(w, *l));

  std::vector<std::string> order;
  for (const entry& e : l->entries) order.push_back(e.name);
  // Folders come first, and a link to a folder counts as one, which is known only after the links
  // were followed. Within each group the order is by bytes, so the capital of "Upper" puts it
  // before "broken".
  EXPECT_EQ(order, (std::vector<std::string>{"folder", "to-folder", "Upper", "broken", "file",
                                             "loop-a", "loop-b", "pipe", "to-file", "to-link"}));
  auto find = [&](const std::string& name) {
    for (const entry& e : l->entries)
      if (e.name == name) return e;
    // A name that is not listed gives an empty entry, so the expectations on it fail instead of
    // reading past the list.
    return entry{};
  };
  entry f = find("file");
  EXPECT_EQ(f.kind, "file");
  EXPECT_EQ(f.size, 5u);
  EXPECT_TRUE(f.sizeKnown);
  // Only the permission bits; the type bits have already been turned into `kind`.
  EXPECT_EQ(f.mode, 0644u);
  EXPECT_EQ(f.path, path("file"));
  EXPECT_FALSE(f.link);

  entry tf = find("to-folder");
  EXPECT_EQ(tf.kind, "folder");
  EXPECT_TRUE(tf.link);
  // Unlike a link to a file, a link to a folder reports no size, mode or target.
  EXPECT_FALSE(tf.sizeKnown);
  EXPECT_FALSE(tf.mode);
  EXPECT_EQ(tf.target, "");

  for (const char* name : {"to-file", "to-link"}) {
    entry e = find(name);
    EXPECT_EQ(e.kind, "file") << name;
    EXPECT_TRUE(e.link);
    // Both links name the final file, also "to-link", which gets there by way of "to-file". The
    // size is the file's 5 bytes; the links' own sizes would be the lengths of their texts, 4 and
    // 7.
    EXPECT_EQ(e.target, path("file"));
    EXPECT_EQ(e.size, 5u);
    EXPECT_TRUE(e.linkIssue.empty());
  }
  EXPECT_EQ(find("broken").linkIssue, "broken");
  EXPECT_EQ(find("broken").kind, "other");
  // OpenSSH's server reports a loop (ELOOP) as "no such file".
  EXPECT_EQ(find("loop-a").linkIssue, "broken");
  EXPECT_EQ(find("pipe").kind, "other");
  EXPECT_FALSE(find("pipe").link);
}

TEST_F(listingTest, emptyFolderAndRoot) {
  auto l = listFolder(w, dir.path());
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->entries.empty());
  EXPECT_EQ(l->parent, dir.path().substr(0, dir.path().rfind('/')));
  auto root = listFolder(w, "/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->path, "/");
  // The root is its own parent, so going up from it stays there.
  EXPECT_EQ(root->parent, "/");
  // Joining the root and a name must not double the slash: "/etc", not "//etc".
  for (const entry& e : root->entries) EXPECT_EQ(e.path, "/" + e.name);
}

TEST_F(listingTest, namesThatAreNotUTF8AreSkippedAndFailOnlyStrictListings) {
  writeFile(path("good"), "");
  // A Linux file name may hold any byte but a slash and zero, so 0xFF is a legal name that is not
  // UTF-8.
  writeFile(path("bad-\xff"), "");
  auto l = listFolder(w, dir.path());
  ASSERT_TRUE(l);
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].name, "good");
  EXPECT_EQ(l->leftOut, 1) << "the name left out is counted";
  auto strict = listFolder(w, dir.path(), true);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(strict.failure().find(error::kind::unusableName));
  // The inner error holds only the folder. The full message puts the name in front of it, with the
  // unprintable byte written out as an escape.
  EXPECT_EQ(strict.failure().find(error::kind::unusableName)->message(), dir.path());
  EXPECT_EQ(strict.failure().message(), "\u201Cbad-\\xFF\u201D: " + dir.path());
}

TEST_F(listingTest, thousandAndOneLinks) {
  writeFile(path("t"), "x");
  for (int i = 0; i < 1001; ++i) {
    char name[16];
    // The zero padding makes the order by bytes the order by number, and "t" sorts after every "l"
    // name. Entry i of the listing is therefore link i.
    std::snprintf(name, sizeof name, "l%04d", i);
    ASSERT_EQ(::symlink("t", path(name).c_str()), 0);
  }
  auto l = listFolder(w, dir.path());
  ASSERT_TRUE(l);
  ASSERT_FALSE(followLinks(w, *l));
  ASSERT_EQ(l->entries.size(), 1002u);
  // Index 999 is the thousandth link and the last one followed. Index 1000 is the first beyond the
  // limit: it stays in the listing as a link, marked "limit".
  EXPECT_EQ(l->entries[999].linkIssue, "");
  EXPECT_EQ(l->entries[999].kind, "file");
  EXPECT_EQ(l->entries[1000].name, "l1000");
  EXPECT_EQ(l->entries[1000].linkIssue, "limit");
  EXPECT_TRUE(l->entries[1000].link);
}

TEST_F(listingTest, missingFolderIsStatusTwo) {
  auto l = listFolder(w, path("nope"));
  ASSERT_FALSE(l);
  EXPECT_EQ(sftpStatusOf(l.failure()), 2);
}

// --- tree walks that read ahead ------------------------------------------------

// One answer of a folder read as the walk sees it: the listing whole, or the
// error with its status.
std::string shown(const fallible<listing>& l) {
  // Message and status together, so two failures compare equal only when both agree.
  if (!l) return "error " + l.failure().message() + " status " + std::to_string(sftpStatusOf(l.failure()));
  std::string out = l->path + " in " + l->parent + " left out " + std::to_string(l->leftOut) + ":";
  for (const entry& e : l->entries)
    out += " [" + e.name + " " + e.path + " " + e.kind + " " + (e.sizeKnown ? std::to_string(e.size) : "-") + " " +
           std::to_string(e.modified) + " " + (e.mode ? std::to_string(*e.mode) : "-") + (e.linkItem ? " link" : "") + "]";
  return out;
}

std::string shown(const checkedListing& c) {
  // The failure of the folder's own attributes is wrapped as a listing's failure, so both kinds
  // are written in the same form.
  if (!c.itself) return "itself: " + shown(fallible<listing>(c.itself.failure()));
  // The listing of what is not a folder is never used.
  if (c.itself->kind() != "folder") return "itself " + c.itself->kind();
  return "itself folder: " + shown(c.listed);
}

// A walk as the server tools run one: each folder before its contents, the
// plain subfolders down to `maxDepth`, in listing order or the last first;
// it passes over folders named "passed" (as a walk does a folder it has
// seen), which the reader cannot know. What it read, in the order it read it.
std::vector<std::string> walked(const std::string& root, walkOrder order, int maxDepth,
                                const std::function<std::string(const std::string&, std::vector<entry>&)>& read) {
  std::vector<std::string> seen;
  // Holds the folders still to read, each with its depth below the root, which has 0. The back is
  // taken next, so a folder's subfolders are walked before its later siblings.
  std::vector<std::pair<std::string, int>> stack{{root, 0}};
  while (!stack.empty()) {
    auto [folder, depth] = stack.back();
    stack.pop_back();
    std::vector<entry> entries;
    // `read` fills `entries` as well as describing the answer. If it fails they stay empty, and
    // the folder is noted without anything below it.
    seen.push_back(folder + " → " + read(folder, entries));
    std::vector<std::pair<std::string, int>> subfolders;
    // With `maxDepth` 0 only the root is read; with 2 "root/a/b" is still read and "root/a/b/c" is
    // not. Links to folders are not entered, so a link cannot lead the walk in a circle.
    for (const entry& e : entries)
      if (e.kind == "folder" && !e.linkItem && depth + 1 <= maxDepth && e.name != "passed")
        subfolders.push_back({e.path, depth + 1});
    // The stack gives back the last one pushed first: a and b have to go in as b, a for a to be
    // walked first. Left as they are, the last entry comes first.
    if (order == walkOrder::firstEntryFirst) std::reverse(subfolders.begin(), subfolders.end());
    stack.insert(stack.end(), subfolders.begin(), subfolders.end());
  }
  return seen;
}

// Every folder of a walk gets from the read-ahead exactly what listFolder
// (and LSTAT, when asked for) gives it, in the walk's order, for both orders,
// strict or not, at any depth; and a walk that ends early leaves the session
// in step.
TEST_F(listingTest, readAheadAnswersAsListFolderInWalkOrder) {
  const std::string root = path("root");
  for (const char* folder : {"root", "root/a", "root/a/b", "root/a/b/c", "root/a/b/c/d", "root/empty", "root/many",
                             "root/passed", "root/passed/x", "root/odd", "root/odd/in"})
    ASSERT_EQ(::mkdir(path(folder).c_str(), 0755), 0);
  writeFile(root + "/file.txt", "12345");
  writeFile(root + "/a/b/c/d/deep.txt", "x");
  writeFile(root + "/passed/x/never.txt", "x");
  writeFile(root + "/odd/bad-\xff", "");  // refused by a strict listing, left out of another
  ASSERT_EQ(::symlink("a", (root + "/to-a").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);
  // More subfolders than are read at once, and a folder of several READDIR batches.
  for (int i = 0; i < 40; ++i) {
    const std::string sub = root + "/many/s" + std::to_string(i);
    ASSERT_EQ(::mkdir(sub.c_str(), 0700 + i % 8), 0);
    // Name and size depend on the number, for example "s7" holds "f7" with 7 bytes, so an answer
    // handed to the wrong folder shows in the comparison.
    writeFile(sub + "/f" + std::to_string(i), std::string(static_cast<std::size_t>(i), 'x'));
  }
  for (int i = 0; i < 450; ++i) writeFile(root + "/many/file" + std::to_string(i), "");
  // Asked for beyond the walk: a link to a folder and a folder that is not there.
  const std::vector<std::string> extra{root + "/to-a", root + "/missing", root + "/file.txt"};

  struct caseRow {
    walkOrder order;
    bool strict;
    bool checked;
    int maxDepth;
  };
  for (const caseRow& row : std::vector<caseRow>{{walkOrder::firstEntryFirst, false, false, 8},
                                                 {walkOrder::lastEntryFirst, false, false, 8},
                                                 {walkOrder::firstEntryFirst, true, true, 8},
                                                 {walkOrder::lastEntryFirst, true, false, 2},
                                                 {walkOrder::firstEntryFirst, false, true, 0}}) {
    SCOPED_TRACE(std::string(row.order == walkOrder::firstEntryFirst ? "first" : "last") + " first, strict " +
                 std::to_string(row.strict) + ", checked " + std::to_string(row.checked) + ", depth " +
                 std::to_string(row.maxDepth));
    // Hands the entries to the walk, which finds the subfolders in them, and returns the text that
    // is compared.
    auto keep = [](const fallible<listing>& l, std::vector<entry>& entries) {
      if (l) entries = l->entries;
      return shown(l);
    };
    auto direct = [&](const std::string& folder, std::vector<entry>& entries) {
      if (!row.checked) return keep(listFolder(w, folder, row.strict), entries);
      auto a = w.stat(folder);
      // When the attributes cannot be read nothing is listed, and their failure stands in for the
      // listing's.
      checkedListing c{a, a ? listFolder(w, folder, row.strict) : fallible<listing>(a.failure())};
      if (a && a->kind() == "folder") keep(c.listed, entries);
      return shown(c);
    };
    // Both walks use the session `w`, so the expected answers are collected with plain calls
    // before any reader-ahead exists.
    std::vector<std::string> want = walked(root, row.order, row.maxDepth, direct);
    for (const std::string& f : extra) {
      std::vector<entry> unused;
      want.push_back(direct(f, unused));
    }

    // The reader guesses the next folders from these rules, so depth and order are the same as
    // those given to `walked`; strictness and the attributes decide what each answer holds.
    prefetchRules rules;
    rules.maxDepth = row.maxDepth;
    rules.order = row.order;
    rules.strict = row.strict;
    rules.lstat = row.checked;
    std::vector<std::string> got;
    {
      folderPrefetch ahead(w, rules);
      got = walked(root, row.order, row.maxDepth, [&](const std::string& folder, std::vector<entry>& entries) {
        if (!row.checked) return keep(ahead.read(folder), entries);
        checkedListing c = ahead.readChecked(folder);
        keep(c.listed, entries);
        return shown(c);
      });
      for (const std::string& f : extra) {
        std::vector<entry> unused;
        got.push_back(row.checked ? shown(ahead.readChecked(f)) : keep(ahead.read(f), unused));
      }
      // The reader has also asked for folders the walk passed over. `settle` has to take in what
      // is still outstanding, and an empty result means that this worked.
      EXPECT_FALSE(ahead.settle());
    }
    // Keeps two nearly empty walks from passing as equal. At depth 0 there are four answers, the
    // root and the three extra paths; the deeper walks also read the subfolders of "many".
    ASSERT_GT(want.size(), row.maxDepth == 0 ? 3u : 10u);
    EXPECT_EQ(got, want);

    // A walk that stops at its first folder, with the next ones in flight.
    {
      // Nothing calls `settle` here: leaving the scope must by itself bring the session back in
      // step, which the listing after it depends on.
      folderPrefetch ahead(w, rules);
      auto first = ahead.read(root);
      ASSERT_TRUE(first);
    }
    auto after = listFolder(w, root + "/many", row.strict);
    ASSERT_TRUE(after) << after.failure().message();
    // 40 subfolders and 450 files.
    EXPECT_EQ(after->entries.size(), 490u);
  }
}

// A scripted folder: REALPATH and OPENDIR answered, then every READDIR by
// `answer` (its number, its id); CLOSE is noted in `closed`.
std::function<void(fakeServer&)> scriptedFolder(
    std::string path, std::function<void(fakeServer&, int, std::uint32_t)> answer, bool& closed) {
  // Path and `answer` are copied, since the script runs after this function has returned. `closed`
  // belongs to the caller and has to outlive the fake.
  return [=, &closed](fakeServer& s) {
    s.version();
    auto rq = s.read();
    s.send(sftp::NAME, nameReply(rq.id, {{path, 040755}}));
    rq = s.read();
    fields h;
    h.u32(rq.id).str("dh");
    s.send(sftp::HANDLE, h);
    for (int n = 0;; ++n) {
      rq = s.read();
      if (rq.type == sftp::CLOSE) {
        // Set before CLOSE is answered, so a client that waited for the answer finds it set.
        closed = true;
        s.status(rq.id, 0);
        return;
      }
      // Also ends the script when the client has gone, as `read` then returns type 0.
      if (rq.type != sftp::READDIR) return;
      answer(s, n, rq.id);
    }
  };
}

// Listings from a scripted server: names a real one never sends.
TEST(sftpListing, scriptedNames) {
  struct caseRow {
    std::string name;
    std::vector<std::vector<std::pair<std::string, std::uint32_t>>> batches;
    std::string error;  // empty: listed
    std::vector<std::string> listed;
  };
  // The first row loses its dot names and the name with a slash without an error. A reply without
  // names is refused, as the end of a folder is told by a status. The last row shows that sorting
  // covers all batches together.
  std::vector<caseRow> rows{
      {"dot names and slashes", {{{".", 040755}, {"..", 040755}, {"a/b", 0100644}, {"ok", 0100644}}}, "", {"ok"}},
      {"a reply of no names", {{}}, "directory response limit exceeded", {}},
      {"two batches", {{{"b", 0100644}}, {{"a", 040755}}}, "", {"a", "b"}},
  };
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    bool closed = false;
    fakeServer fake(scriptedFolder("/d", [&](fakeServer& s, int n, std::uint32_t id) {
      std::size_t next = static_cast<std::size_t>(n);
      if (next < row.batches.size()) s.send(sftp::NAME, nameReply(id, row.batches[next]));
      else s.status(id, sftp::statusEOF);
    }, closed));
    wire w = fake.session();
    ASSERT_FALSE(w.initialize());
    auto l = listFolder(w, "/d");
    if (row.error.empty()) {
      ASSERT_TRUE(l) << l.failure().message();
      std::vector<std::string> names;
      for (auto& e : l->entries) names.push_back(e.name);
      EXPECT_EQ(names, row.listed);
      EXPECT_EQ(l->entries.back().path, "/d/" + row.listed.back());
    } else {
      ASSERT_FALSE(l);
      EXPECT_EQ(l.failure().message(), row.error);
    }
    // Checked for the refused row too: the handle must be given back however the listing ended.
    EXPECT_TRUE(closed);
  }
}

TEST(sftpListing, moreThanTheEntryLimitFails) {
  bool closed = false;
  std::size_t sent = 0;
  fakeServer fake(scriptedFolder("/big", [&](fakeServer& s, int, std::uint32_t id) {
    std::vector<std::pair<std::string, std::uint32_t>> batch;
    // Because of `<=` the batches add up to one name more than the limit, the smallest folder that
    // has to fail.
    for (int i = 0; i < 1000 && sent <= sftpMaxEntries; ++i)
      batch.push_back({"f" + std::to_string(sent++), 0100644});
    if (batch.empty()) s.status(id, sftp::statusEOF);
    else s.send(sftp::NAME, nameReply(id, batch));
  }, closed));
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  auto l = listFolder(w, "/big");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.failure().message(), "directory response limit exceeded");
  EXPECT_TRUE(closed);
}

TEST(sftpListing, failureInTheMiddleStillClosesTheHandle) {
  bool closed = false;
  fakeServer fake(scriptedFolder("/d", [](fakeServer& s, int n, std::uint32_t id) {
    if (n == 0) s.send(sftp::NAME, nameReply(id, {{"a", 0100644}}));
    else s.status(id, sftp::statusPermissionDenied);
  }, closed));
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  auto l = listFolder(w, "/d");
  ASSERT_FALSE(l);
  // The error reported is the one from READDIR, not the outcome of the CLOSE after it, and the
  // name already received is not returned as a short listing.
  EXPECT_EQ(sftpStatusOf(l.failure()), 3);
  EXPECT_TRUE(closed);
}

TEST(sftpListing, linkWhoseCanonicalTargetIsItselfIsUnresolved) {
  fakeServer fake([](fakeServer& s) {
    s.version();
    // Answers the two kinds of request in whatever order and number they come. Anything else ends
    // the script, including type 0 once the client has left.
    for (;;) {
      auto rq = s.read();
      if (rq.type == sftp::STAT) {
        fields f;
        f.u32(rq.id).u32(sftp::attrSize | sftp::attrPermissions).u64(3).u32(0100644);
        s.send(sftp::ATTRS, f);
      } else if (rq.type == sftp::REALPATH) {
        // The canonical path is the link's own, so there is no other file to name as its target.
        s.send(sftp::NAME, nameReply(rq.id, {{"/d/self", 0}}));
      } else {
        return;
      }
    }
  });
  wire w = fake.session();
  ASSERT_FALSE(w.initialize());
  // Built by hand in the state of a link not yet followed, so the script needs no replies for
  // listing a folder.
  listing l;
  l.path = "/d";
  entry e;
  e.name = "self";
  e.path = "/d/self";
  e.kind = "other";
  e.linkItem = true;
  l.entries.push_back(e);
  ASSERT_FALSE(followLinks(w, l));
  // STAT succeeded with a regular file of 3 bytes, yet the link still counts as unresolved because
  // of the path alone.
  EXPECT_EQ(l.entries[0].linkIssue, "unresolved");
  EXPECT_TRUE(l.entries[0].link);
}

}  // namespace
}  // namespace corvidel
