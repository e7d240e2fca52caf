// The FTP client against a scripted server: the replies, limits, passive
// addresses and failures that real servers do not produce on demand.
#include <gtest/gtest.h>

#include "fake_ftp.hpp"
#include "memory_stream.hpp"
#include "ftp/ftp.hpp"

namespace corvidel {
namespace {

using testing::fakeFTPConn;
using testing::fakeFTPServer;

using testing::memoryStream;

// Checks the parsing of FTP replies from bytes held in memory, then runs whole sessions against a
// server that plays a script. In a session test the script lists the commands it expects and the
// replies it gives, while the test signs in with openFTP and calls list, command, transferData or
// followLinks on the client. Both sides must agree on the order of commands, so a change in what
// the client sends means a change in the scripts. Checks after a failure also look at whether the
// client closed itself or can still send a command.
ftpReply readReply(const std::string& bytes) {
  memoryStream s(bytes, 4093);
  bufReader r(s, ftpControlBuffer);
  return ftpReadReply(r);
}

std::string lines(int middle) {
  std::string s = "211-first\r\n";
  for (int i = 0; i < middle; ++i) s += " line\r\n";
  return s + "211 End\r\n";
}

TEST(FTPReply, Shapes) {
  // An empty error means the reply must parse. Empty lines on such a row mean that only the code
  // is compared, which keeps the very long rows short to write.
  struct row {
    std::string bytes;
    int code;
    std::vector<std::string> lines;
    std::string error;
  };
  // The text needs a blank or a dash after the code, and codes run from 100 to 599. Inside a
  // multi-line reply the prefix "211-" is cut off, but "211x kept" stays whole because it is
  // neither a continuation nor an end. The last two rows sit on the line limit: "220 " and the
  // line end take 6 bytes, so 65536 - 6 letters make a line of exactly 65,536 bytes, and one more
  // is too many.
  const row rows[] = {
      {"220 ready\r\n", 220, {"ready"}, ""},
      {"220 \r\n", 220, {""}, ""},
      {"220 bare LF\n", 220, {"bare LF"}, ""},
      {"220\r\n", 0, {}, "invalid FTP reply"},
      {"220x\r\n", 0, {}, "invalid FTP reply"},
      {"abc ok\r\n", 0, {}, "invalid FTP status"},
      {"099 low\r\n", 0, {}, "invalid FTP status"},
      {"600 high\r\n", 0, {}, "invalid FTP status"},
      {"211-Features\r\n MLST\r\n211-UTF8\r\n211x kept\r\n211 End\r\n", 211, {"Features", " MLST", "UTF8", "211x kept", "End"}, ""},
      {"230-one\r\n230 two\r\n", 230, {"one", "two"}, ""},
      {"220 cut", 0, {}, "unexpected EOF"},
      {"", 0, {}, "EOF"},
      {lines(999), 211, {}, ""},
      {lines(1000), 0, {}, "FTP reply too large"},
      {"220 " + std::string(65536 - 6, 'x') + "\r\n", 220, {}, ""},
      {"220 " + std::string(65536 - 5, 'x') + "\r\n", 0, {}, "FTP reply too large"},
  };
  for (const auto& r : rows) {
    ftpReply reply = readReply(r.bytes);
    // Cut to 40 bytes so that a failing row does not print 64 KiB of text.
    std::string label = r.bytes.substr(0, 40);
    EXPECT_EQ(reply.code, r.code) << label;
    if (r.error.empty()) {
      EXPECT_FALSE(reply.err) << label << ": " << reply.err->message();
      if (!r.lines.empty()) {
        EXPECT_EQ(reply.lines, r.lines) << label;
      }
    } else {
      ASSERT_TRUE(reply.err) << label;
      EXPECT_EQ(reply.err->message(), r.error) << label;
    }
  }
  // 1,001 lines in all are accepted, with every middle line kept.
  EXPECT_EQ(readReply(lines(999)).lines.size(), 1001u);
  // Long lines that add up to more than 1 MiB.
  std::string many = "211-start\r\n";
  // 20 lines of 60,002 bytes come to 1,200,040, above 1,048,576. Each line is below the line limit
  // and there are only 22 of them, so nothing but the limit on the whole reply can refuse this.
  for (int i = 0; i < 20; ++i) many += std::string(60000, 'y') + "\r\n";
  many += "211 End\r\n";
  EXPECT_EQ(readReply(many).err->message(), "FTP reply too large");
}

TEST(FTPReply, FeaturesAndProblems) {
  // The first and last lines are dropped, names are put in upper case, and the text after the name
  // is its value, trimmed. The empty line adds nothing, which leaves three features.
  auto f = parseFEAT({"Features:", " MLST type*;size*;", " utf8", "", " REST STREAM ", "End"});
  EXPECT_EQ(f.size(), 3u);
  EXPECT_EQ(f["MLST"], "type*;size*;");
  EXPECT_EQ(f["UTF8"], "");
  EXPECT_EQ(f["REST"], "STREAM");
  // A one-line reply has no lines between its first and last, so it names no features.
  EXPECT_TRUE(parseFEAT({"no features"}).empty());

  struct row {
    int code;
    std::optional<error> err;
    std::string want;
  };
  // Code 0 goes with an error in place of a reply. Only the tooLarge kind has its own problem
  // code; other text becomes FTP_CONNECTION. A 421 counts as a lost connection although the server
  // did answer, 530 and 532 both mean a rejected login, and the other codes here are passed on as
  // "FTP_" and the number.
  const row rows[] = {
      {0, error::of(error::kind::tooLarge, "FTP reply too large"), "FTP_REPLY_TOO_LARGE"},
      {0, error::text("invalid FTP reply"), "FTP_CONNECTION"},
      {421, std::nullopt, "FTP_CONNECTION"},
      {425, std::nullopt, "FTP_425"},
      {426, std::nullopt, "FTP_426"},
      {530, std::nullopt, "LOGIN_REJECTED"},
      {532, std::nullopt, "LOGIN_REJECTED"},
      {550, std::nullopt, "FTP_550"},
      {502, std::nullopt, "FTP_502"},
  };
  for (const auto& r : rows) {
    problem p = ftpProblem("Some stage", r.code, r.err);
    EXPECT_EQ(p.code, r.want) << r.code;
    EXPECT_EQ(p.stage, "Some stage");
  }
  EXPECT_EQ(ftpProblem("s", 502, std::nullopt).title, "The server refused this step");
  // No error means no problem. A plain system error is put down to the connection, so an error
  // from the local side of a transfer has to go through ftpLocalError first: that is what turns
  // EACCES into LOCAL_PERMISSION_DENIED.
  EXPECT_FALSE(ftpDataProblem("Download file", std::nullopt));
  EXPECT_EQ(ftpDataProblem("Download file", error::system(ECONNRESET, "read"))->code, "FTP_CONNECTION");
  auto local = ftpDataProblem("Download file", ftpLocalError(error::system(EACCES, "write /x")));
  EXPECT_EQ(local->code, "LOCAL_PERMISSION_DENIED");
  EXPECT_EQ(local->stage, "Download file");
}

TEST(FTPSignIn, ImplicitOrExplicit) {
  struct row {
    std::string protocol, tls, host;
    std::int64_t port;
    bool implicit;
  };
  // Port 990 selects implicit TLS only while the tls setting is empty; a setting of "explicit" or
  // "implicit" wins over the port, and plain ftp is not implicit whatever the rest says. In the
  // last row the host alone turns it off, in spite of its blanks and capitals.
  const row rows[] = {
      {"ftps", "", "h", 990, true},      {"ftps", "", "h", 21, false},  {"ftps", "explicit", "h", 990, false},
      {"ftps", "implicit", "h", 21, true}, {"ftp", "implicit", "h", 990, false},
      {"ftps", "implicit", " DEMO.Corvidel.Invalid ", 990, false},
  };
  for (const auto& r : rows) {
    profile p;
    p.protocol = r.protocol;
    p.tls = r.tls;
    p.host = r.host;
    p.port = r.port;
    EXPECT_EQ(ftpImplicitTLS(p), r.implicit) << r.protocol << " " << r.tls << " " << r.port << " " << r.host;
  }
}

TEST(FTPSignIn, PasswordIsCheckedBeforeAnyTraffic) {
  fakeFTPServer server([](fakeFTPConn& c) { c.signIn(); });
  // One password for each rule: not empty, at most 4,096 bytes, no LF, no CR, no NUL. The last
  // needs its length given, or the string would end at the NUL and be a valid "a".
  for (const std::string& bad : {std::string(), std::string(4097, 'p'), std::string("a\nb"), std::string("a\rb"),
                                 std::string("a\0b", 3)}) {
    auto c = openFTP(context(), server.profileFor(), bad, nullptr);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.failure().code, "PASSWORD_REQUIRED");
  }
  // This must come before the next call, whose password of exactly 4,096 bytes is accepted and
  // does connect.
  EXPECT_EQ(server.connections(), 0);
  EXPECT_TRUE(openFTP(context(), server.profileFor(), std::string(4096, 'p'), nullptr));
}

TEST(FTPSignIn, ScriptedServers) {
  struct row {
    const char* name;
    fakeFTPServer::script script;
    std::string protocol;
    std::string code;  // "" means signed in
    std::string stage;
  };
  auto plainEnd = [](fakeFTPConn& c) {
    c.expect("FEAT");
    c.say("211 none");
    c.expect("TYPE I");
    c.say("200 ok");
  };
  // A single 120 is waited out, but a second one is taken as the final answer. A 230 to USER skips
  // PASS. A refused AUTH TLS has its own code instead of FTP_500, so callers can tell a server
  // without FTPS from other refusals.
  const row rows[] = {
      {"greeting 120 then 220",
       [&](fakeFTPConn& c) {
         c.say("120 soon");
         c.say("220 now");
         c.expect("USER kiwi");
         c.say("230 no password needed");
         plainEnd(c);
       },
       "ftp", "", ""},
      {"greeting 120 twice", [](fakeFTPConn& c) { c.say("120 soon"), c.say("120 still"); }, "ftp", "FTP_120",
       "Reach FTP server"},
      {"greeting 421", [](fakeFTPConn& c) { c.say("421 too many"); }, "ftp", "FTP_CONNECTION", "Reach FTP server"},
      {"dropped before greeting", [](fakeFTPConn& c) { c.close(); }, "ftp", "FTP_CONNECTION", "Reach FTP server"},
      {"USER 332", [](fakeFTPConn& c) { c.say("220 hi"), c.hear(), c.say("332 account?"); }, "ftp", "FTP_332", "Sign in"},
      {"PASS 530", [](fakeFTPConn& c) { c.say("220 hi"), c.userAndPass("530 no"); }, "ftp", "LOGIN_REJECTED",
       "Sign in"},
      {"FEAT 500 leaves features unknown", [](fakeFTPConn& c) { c.signIn({}); }, "ftp", "", ""},
      {"OPTS UTF8 501 does not stop",
       [](fakeFTPConn& c) {
         c.say("220 hi"), c.userAndPass();
         c.expect("FEAT"), c.sayRaw("211-x\r\n UTF8\r\n211 End\r\n");
         c.expect("OPTS UTF8 ON"), c.say("501 no");
         c.expect("TYPE I"), c.say("200 ok");
       },
       "ftp", "", ""},
      {"TYPE I refused",
       [](fakeFTPConn& c) {
         c.say("220 hi"), c.userAndPass();
         c.expect("FEAT"), c.say("211 none");
         c.expect("TYPE I"), c.say("504 no binary");
       },
       "ftp", "FTP_504", "Set binary transfer mode"},
      {"AUTH TLS refused", [](fakeFTPConn& c) { c.say("220 hi"), c.expect("AUTH TLS"), c.say("500 no TLS"); }, "ftps",
       "FTPS_UNAVAILABLE", "Start FTPS"},
      {"a huge welcome",
       [](fakeFTPConn& c) {
         std::string banner = "220-welcome\r\n";
         // With its first and last lines the banner has 1,202 lines, over the limit of 1,001, at
         // only 14 bytes for each middle line. The greeting is thus held to the same limits as
         // other replies.
         for (int i = 0; i < 1200; ++i) banner += "220-and more\r\n";
         c.sayRaw(banner + "220 ready\r\n");
       },
       "ftp", "FTP_REPLY_TOO_LARGE", "Reach FTP server"},
  };
  for (const auto& r : rows) {
    // Each row gets a server of its own, so no row depends on how far the script before it got.
    fakeFTPServer server(r.script);
    auto c = openFTP(context(), server.profileFor(r.protocol), "secret", nullptr);
    if (r.code.empty()) {
      ASSERT_TRUE(c) << r.name << ": " << c.failure().code;
      EXPECT_EQ((*c)->current(), ftpClient::state::ready) << r.name;
    } else {
      ASSERT_FALSE(c) << r.name;
      EXPECT_EQ(c.failure().code, r.code) << r.name;
      EXPECT_EQ(c.failure().stage, r.stage) << r.name;
    }
  }
}

TEST(FTPSignIn, UnknownFeaturesStillTryMLSD) {
  fakeFTPServer server([](fakeFTPConn& c) {
    // An empty feature list makes the server refuse FEAT. Unknown is not the same as unsupported:
    // features() is empty, yet mlsdSupported() stays true and MLSD is tried.
    c.signIn({});
    c.expect("PWD"), c.say("257 \"/\"");
    c.serveData("MLSD", "type=file;size=3; a\r\n");
  });
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->features());
  EXPECT_TRUE((*c)->mlsdSupported());
  // Without a folder the client asks for the current one first, which is why the script answers
  // PWD before the listing.
  auto l = (*c)->list(context(), std::nullopt);
  ASSERT_TRUE(l) << l.failure().code;
  ASSERT_EQ(l->entries.size(), 1u);
}

// Signs in, then answers PWD with the folder.
void signedInAt(fakeFTPConn& c, const std::string& folder, const std::vector<std::string>& features = {"MLST"}) {
  // The default MLST leads the client to list with MLSD. A test that wants LIST from the start
  // must pass a known list without MLST.
  c.signIn(features);
  c.expect("PWD");
  c.say("257 \"" + folder + "\" is current");
}

TEST(FTPPassive, PASVAddressIsNeverDialled) {
  fakeFTPServer server([](fakeFTPConn& c) {
    signedInAt(c, "/");
    // Over IPv4 this refusal makes the client fall back to PASV, the only reply here that carries
    // an address as well as a port.
    c.expect("EPSV"), c.say("500 no EPSV here");
    c.expect("PASV");
    // The reply below sends the port as two bytes, high one first: 5001 would go out as 19,137,
    // since 19 * 256 + 137 = 5001. The port is real and only the address is wrong.
    std::uint16_t port = c.listenData();
    // TEST-NET-1: a host that must never be reached.
    c.say("227 Entering Passive Mode (192,0,2,1," + std::to_string(port >> 8) + "," + std::to_string(port & 255) + ")");
    c.expect("MLSD"), c.say("150 ok");
    // A connection can arrive here only if the client ignored the address in the reply and dialled
    // the host of its control connection. A failed ASSERT leaves just the script, not the test.
    auto d = c.acceptData();
    ASSERT_TRUE(d);
    (void)d->write("type=file;size=1; from-the-control-peer\r\n");
    d->close();
    c.say("226 done");
  });
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c);
  auto l = (*c)->list(context(), std::nullopt);
  ASSERT_TRUE(l) << l.failure().code;
  ASSERT_EQ(l->entries.size(), 1u);
  EXPECT_EQ(l->entries[0].name, "from-the-control-peer");
}

TEST(FTPPassive, EPSVOnIPv6) {
  fakeFTPServer server(
      [](fakeFTPConn& c) {
        signedInAt(c, "/v6");
        c.serveData("MLSD", "type=dir; sub\r\n");
      },
      "::1");
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c) << c.failure().code;
  auto l = (*c)->list(context(), std::nullopt);
  ASSERT_TRUE(l) << l.failure().code;
  ASSERT_EQ(l->entries.size(), 1u);
  // The path joins the folder from the PWD reply to the name in the listing.
  EXPECT_EQ(l->entries[0].path, "/v6/sub");
}

TEST(FTPPassive, Refusals) {
  struct row {
    const char* name;
    std::string ip;
    std::function<void(fakeFTPConn&)> answer;
    std::string code;
  };
  // On IPv4 a 502 or 522 to EPSV leads on to PASV, and the code reported is then that of the last
  // refusal, as in FTP_502 for the final row. A 421 ends the attempt, and so does a malformed or
  // zero port, which counts as FTP_CONNECTION because there is no refusal to report.
  const row rows[] = {
      {"EPSV refused on IPv6: no PASV", "::1", [](fakeFTPConn& c) { c.expect("EPSV"), c.say("500 no"); }, "FTP_500"},
      {"PASV without parentheses", "127.0.0.1",
       [](fakeFTPConn& c) {
         c.expect("EPSV"), c.say("502 no"), c.expect("PASV"), c.say("227 Entering Passive Mode 127,0,0,1,4,1");
       },
       "FTP_CONNECTION"},
      {"EPSV port 0", "127.0.0.1", [](fakeFTPConn& c) { c.expect("EPSV"), c.say("229 ok (|||0|)"); }, "FTP_CONNECTION"},
      {"EPSV 421", "127.0.0.1", [](fakeFTPConn& c) { c.expect("EPSV"), c.say("421 bye"); }, "FTP_CONNECTION"},
      {"PASV refused", "127.0.0.1",
       [](fakeFTPConn& c) { c.expect("EPSV"), c.say("522 v6 only"), c.expect("PASV"), c.say("502 no"); }, "FTP_502"},
  };
  for (const auto& r : rows) {
    // Kept outside the block so that it outlives the server and can be read once the client and
    // server are gone.
    std::vector<std::string> heard;
    {
      fakeFTPServer server(
          [&](fakeFTPConn& c) {
            signedInAt(c, "/");
            r.answer(c);
            c.hear();  // whatever comes next, or the end
            // Taken after the extra read, so that a PASV sent in spite of the refusal would be in
            // the list.
            heard = c.heard();
          },
          r.ip);
      auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
      ASSERT_TRUE(c) << r.name;
      auto l = (*c)->list(context(), std::nullopt);
      ASSERT_FALSE(l) << r.name;
      EXPECT_EQ(l.failure().code, r.code) << r.name;
      EXPECT_EQ(l.failure().stage, "Open passive file channel") << r.name;
      c->reset();  // ends the connection, so the script's last read returns
    }
    // A PASV reply can only hold an IPv4 address, so on IPv6 the client must not even ask.
    if (r.ip == "::1") {
      EXPECT_EQ(std::count(heard.begin(), heard.end(), "PASV"), 0) << r.name;
    }
  }
}

TEST(FTPData, ListingFallbacksAndFailures) {
  // MLSD refused with 502: LIST from now on.
  {
    fakeFTPServer server([](fakeFTPConn& c) {
      signedInAt(c, "/home");
      c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
      c.expect("MLSD"), c.say("502 not here");
      // The second attempt opens a new data channel for LIST. The next listing goes from PWD
      // straight to LIST, which shows that the refusal of MLSD is remembered by the client.
      c.serveData("LIST", "total 1\r\n-rw-r--r-- 1 u g 5 Jan 1 2020 a.txt\r\n");
      c.expect("PWD"), c.say("257 \"/home\"");
      c.serveData("LIST", "drwxr-xr-x 1 u g 5 Jan 1 2020 d\r\n");
    });
    auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
    ASSERT_TRUE(c);
    auto first = (*c)->list(context(), std::nullopt);
    ASSERT_TRUE(first) << first.failure().code;
    ASSERT_EQ(first->entries.size(), 1u);
    EXPECT_EQ(first->entries[0].path, "/home/a.txt");
    EXPECT_EQ(first->parent, "/");
    auto second = (*c)->list(context(), std::nullopt);
    ASSERT_TRUE(second) << second.failure().code;
    EXPECT_EQ(second->entries[0].kind, "folder");
  }
  // MLSD refused with 550 is the answer, and the control connection stays usable.
  {
    fakeFTPServer server([](fakeFTPConn& c) {
      signedInAt(c, "/");
      c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
      // Unlike 502, this says something about the folder and not about the command, so no LIST
      // follows. No data was under way either, and the NOOP shows that replies still match
      // commands.
      c.expect("MLSD"), c.say("550 no access");
      c.expect("NOOP"), c.say("200 still here");
    });
    auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
    ASSERT_TRUE(c);
    auto l = (*c)->list(context(), std::nullopt);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.failure().code, "FTP_550");
    EXPECT_EQ((*c)->command(context(), "NOOP").code, 200);
  }
  // A final reply that is not 226: the listing fails and the client is closed.
  {
    fakeFTPServer server([](fakeFTPConn& c) {
      signedInAt(c, "/");
      c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
      c.expect("MLSD"), c.say("150 ok");
      auto d = c.acceptData();
      (void)d->write("type=file; a\r\n");
      d->close();
      c.say("451 local error, listing incomplete");
    });
    auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
    ASSERT_TRUE(c);
    auto l = (*c)->list(context(), std::nullopt);
    // The entry that did arrive is not handed out, because the server called the listing
    // incomplete.
    ASSERT_FALSE(l);
    EXPECT_EQ(l.failure().code, "FTP_451");
    EXPECT_TRUE((*c)->closed());
  }
  // The control connection drops during the listing.
  {
    fakeFTPServer server([](fakeFTPConn& c) {
      signedInAt(c, "/");
      c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
      c.expect("MLSD"), c.say("150 ok");
      auto d = c.acceptData();
      (void)d->write("type=file; a\r\n");
      d->close();
      // The data channel ended normally, but without a final reply the client cannot tell a full
      // listing from a cut one.
      c.close();
    });
    auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
    ASSERT_TRUE(c);
    auto l = (*c)->list(context(), std::nullopt);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.failure().code, "FTP_CONNECTION");
    EXPECT_TRUE((*c)->closed());
  }
}

TEST(FTPData, StrictListingsAndLimits) {
  // Runs one listing on its own server and gives back the result and whether the client closed
  // itself.
  auto listWith = [](std::string body, bool strict, const std::string& command = "MLSD") {
    fakeFTPServer server([&](fakeFTPConn& c) {
      // A feature list without MLST makes the client use LIST, so the features must match the
      // command the script expects.
      signedInAt(c, "/", command == "MLSD" ? std::vector<std::string>{"MLST"} : std::vector<std::string>{"SIZE"});
      c.serveData(command, body);
    });
    auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
    EXPECT_TRUE(c);
    auto l = (*c)->list(context(), std::nullopt, strict);
    // Read now, because the client is gone once the lambda returns.
    bool closed = (*c)->closed();
    return std::pair{std::move(l), closed};
  };
  // The lines for the folder itself and its parent are left out in both modes. The garbage line is
  // dropped when lenient, leaving one entry, but fails a strict listing and closes the client.
  std::string odd = "type=cdir; .\r\ntype=pdir; ..\r\ngarbage\r\ntype=file; ok\r\n";
  auto [lenient, lenientClosed] = listWith(odd, false);
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->entries.size(), 1u);
  EXPECT_FALSE(lenientClosed);
  auto [strict, strictClosed] = listWith(odd, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.failure().code, "FTP_CONNECTION");
  EXPECT_TRUE(strictClosed);
  // Navigation lines are understood lines, so strict mode reads this as an empty folder and not as
  // a failure.
  auto [navOnly, navClosed] = listWith("type=cdir; .\r\ntype=pdir; ..\r\n", true);
  ASSERT_TRUE(navOnly);
  EXPECT_TRUE(navOnly->entries.empty());
  auto [strictList, listClosed] = listWith("total 0\r\n-rw-r--r-- 1 u g 5 Jan 1 2020 a\r\nnot a line\r\n", true, "LIST");
  ASSERT_FALSE(strictList);

  auto many = [](int n) {
    std::string body;
    body.reserve(static_cast<std::size_t>(n) * 24);
    for (int i = 0; i < n; ++i) body += "type=file;size=1; f" + std::to_string(i) + "\r\n";
    return body;
  };
  // 100,000 entries are the most a listing may hold. One more fails it and closes the client; the
  // list is not cut short and passed off as complete.
  auto [full, fullClosed] = listWith(many(100000), false);
  ASSERT_TRUE(full) << full.failure().code;
  EXPECT_EQ(full->entries.size(), 100000u);
  auto [over, overClosed] = listWith(many(100001), false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.failure().code, "FTP_CONNECTION");
  EXPECT_TRUE(overClosed);
  // Even a lenient listing fails on a line this long, where it would merely drop an ordinary
  // unreadable one.
  auto [longLine, longClosed] = listWith("type=file; " + std::string(70000, 'n') + "\r\n", false);
  EXPECT_FALSE(longLine);
}

TEST(FTPData, RestartRefusedAndDataCommandRefused) {
  fakeFTPServer server([](fakeFTPConn& c) {
    c.signIn({});
    c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
    // A refused REST does not fail the transfer. RETR still follows and the server sends the file
    // from its first byte.
    c.expect("REST 100"), c.say("500 no restarts");
    c.expect("RETR /f"), c.say("150 sending");
    auto d = c.acceptData();
    (void)d->write("whole file");
    d->close();
    c.say("226 done");
    c.expect("EPSV"), c.say("229 ok (|||" + std::to_string(c.listenData()) + "|)");
    c.expect("RETR /missing"), c.say("550 no such file");
    c.expect("NOOP"), c.say("200 ok");
  });
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c);
  std::string got;
  bool accepted = true;
  // The offset of 100 is what produces the REST command. The callback gets the text of the 150
  // reply without its code, and whether the restart was accepted; on false it must treat the data
  // as starting at byte 0, or it would append a whole file to a partial one.
  auto out = (*c)->transferDataAt(context(), "Download file", "RETR /f", 100,
                                  [&](ftpDataStream& s, const std::string& preliminary, bool restart) {
                                    accepted = restart;
                                    EXPECT_EQ(preliminary, "sending");
                                    char buffer[64];
                                    for (;;) {
                                      auto n = s.read(buffer, sizeof buffer);
                                      if (!n || *n == 0) break;
                                      got.append(buffer, *n);
                                    }
                                    // An empty optional says that the receiving side had no
                                    // problem; the client still waits for the 226 after this.
                                    return std::optional<problem>();
                                  });
  EXPECT_FALSE(out.failure);
  EXPECT_TRUE(out.started);
  EXPECT_FALSE(accepted);
  EXPECT_EQ(got, "whole file");

  // Without an offset no REST is sent. The 550 comes before any data, so started stays false and
  // the control connection remains usable.
  auto missing = (*c)->transferData(context(), "Download file", "RETR /missing",
                                    [](ftpDataStream&, const std::string&, bool) { return std::optional<problem>(); });
  EXPECT_FALSE(missing.started);
  ASSERT_TRUE(missing.failure);
  EXPECT_EQ(missing.failure->code, "FTP_550");
  EXPECT_EQ((*c)->command(context(), "NOOP").code, 200);
}

TEST(FTPLinks, ProbesAndLimit) {
  fakeFTPServer server([](fakeFTPConn& c) {
    signedInAt(c, "/l");
    // Two named links and 200 more make 202, two above the number of links that are probed. The
    // names z1000 to z1199 are equally long, so byte order is also number order.
    std::string body = "type=OS.unix=slink:/x; to-folder\r\ntype=OS.unix=slink:/y; to-file\r\n";
    for (int i = 0; i < 200; ++i) body += "type=OS.unix=slink; z" + std::to_string(1000 + i) + "\r\n";
    c.serveData("MLSD", body);
    c.expect("CWD /l/to-file"), c.say("550 not a folder");  // listing order: names by bytes
    c.expect("CWD /l/to-folder"), c.say("250 ok");
    // to-file and to-folder took two of the 200 probes, which leaves 198.
    for (int i = 0; i < 198; ++i) c.hear(), c.say("550 no");
    // Each accepted CWD moves the session, so the client has to return to the listed folder or
    // later relative commands would run elsewhere.
    c.expect("CWD /l"), c.say("250 back");
  });
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c);
  auto l = (*c)->list(context(), std::nullopt);
  ASSERT_TRUE(l);
  ASSERT_FALSE((*c)->followLinks(context(), *l));
  ASSERT_EQ(l->entries.size(), 202u);
  EXPECT_EQ(l->entries[0].name, "to-folder");  // folders sort first once resolved
  EXPECT_EQ(l->entries[0].kind, "folder");
  EXPECT_TRUE(l->entries[0].link);
  int limited = 0, unresolved = 0;
  for (const auto& e : l->entries) {
    EXPECT_TRUE(e.link);
    limited += e.linkIssue == "limit";
    unresolved += e.linkIssue == "unresolved";
  }
  // The two links past the limit are z1198 and z1199. The unresolved ones are to-file and the 198
  // refused, 199 in all, and with the one folder that accounts for all 202 entries.
  EXPECT_EQ(limited, 2);
  EXPECT_EQ(unresolved, 199);
  EXPECT_EQ(l->entries.back().linkIssue, "limit");
}

TEST(FTPCommand, CancelledContextClosesTheConnection) {
  fakeFTPServer server([](fakeFTPConn& c) {
    c.signIn();
    c.hear();  // NOOP, never answered
    c.hear();
  });
  auto c = openFTP(context(), server.profileFor(), "secret", nullptr);
  ASSERT_TRUE(c);
  // The script never answers, so only this timeout can end the command.
  context ctx = context().withTimeout(std::chrono::milliseconds(200));
  ftpReply r = (*c)->command(ctx, "NOOP");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(ftpProblem("Probe", r.code, r.err).code, "FTP_CONNECTION");
  // FTP replies do not name their command. Were the connection kept, a late answer to this NOOP
  // would be taken for the answer to the next command.
  EXPECT_TRUE((*c)->closed());
  // A command with a line break is refused before anything is sent.
  fakeFTPServer other([](fakeFTPConn& c) {
    c.signIn();
    c.expect("NOOP"), c.say("200 ok");
  });
  auto d = openFTP(context(), other.profileFor(), "secret", nullptr);
  ASSERT_TRUE(d);
  // Sent as it stands, this would reach the server as two commands. The script expects NOOP first,
  // so a stray CWD would show up there; the refusal is local and leaves the connection open.
  EXPECT_EQ((*d)->command(context(), "CWD a\r\nDELE b").err->message(), "invalid FTP argument");
  EXPECT_EQ((*d)->command(context(), "NOOP").code, 200);
}

}  // namespace
}  // namespace corvidel
