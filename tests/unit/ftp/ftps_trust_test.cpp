// FTPS certificate trust: a test CA stands in for the system's roots, and a
// scripted FTPS server presents certificates made by the openssl tool.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_ftp.hpp"
#include "ftp/ftp.hpp"
#include "ftp/ftps_trust.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::fakeFTPConn;
using testing::fakeFTPServer;
using testing::runProgram;
using testing::tempFolder;

// A test CA, a certificate it issued for 127.0.0.1, and two self-signed ones.
struct testCerts {
  // Each file name below resolves inside this folder, so the openssl runs find one another's
  // output by name.
  tempFolder dir;
  std::string path(const std::string& name) const { return dir / name; }

  // Builds in the order that signing demands: ca.pem and ca.key must be on disk before the leaf
  // can be issued. A failing openssl is only recorded by EXPECT and the later steps still run, so
  // the first failure reported is the one to read.
  testCerts() {
    auto run = [](std::vector<std::string> argv) {
      auto r = runProgram(argv);
      EXPECT_EQ(r.status, 0) << r.err;
    };
    // With -nodes the private key is written unencrypted, so openssl never stops to ask for a
    // passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto req = [&](std::vector<std::string> extra) {
      std::vector<std::string> argv = {"openssl", "req"};
      argv.insert(argv.end(), ec.begin(), ec.end());
      argv.insert(argv.end(), extra.begin(), extra.end());
      run(argv);
    };
    // CA:TRUE and keyCertSign are what let a verifier accept this certificate as the issuer of
    // another one.
    req({"-x509", "-days", "30", "-subj", "/CN=Corvidel Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout", path("ca.key"), "-out", path("ca.pem")});
    // Without -x509 this writes a signing request, which the x509 step below turns into a
    // certificate signed by the CA.
    req({"-subj", "/CN=127.0.0.1", "-keyout", path("leaf.key"), "-out", path("leaf.csr")});
    // The extensions come from a file because openssl x509 -req does not copy them from the
    // request by default. The IP entry is what makes the certificate match a server reached as
    // 127.0.0.1.
    testing::writeFile(path("leaf.ext"), "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    run({"openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", path("ca.pem"), "-CAkey", path("ca.key"),
         "-CAcreateserial", "-days", "30", "-extfile", path("leaf.ext"), "-out", path("leaf.pem")});
    // Both name the same address but have their own key and O part, so swapping one for the other
    // changes the fingerprint while the endpoint stays the same.
    for (std::string name : {"a", "b"})
      req({"-x509", "-days", "30", "-subj", "/CN=127.0.0.1/O=Self " + name, "-addext",
           "subjectAltName=IP:127.0.0.1", "-keyout", path(name + ".key"), "-out", path(name + ".pem")});
  }
  std::shared_ptr<tlsServerConfig> server(const std::string& name) const {
    return testing::serverTLS(path(name + ".pem"), path(name + ".key"));
  }
  // Goes from PEM to DER and through the same ftpsFingerprint the program offers, so the tests can
  // compare with reported and pinned values as plain strings.
  std::string fingerprint(const std::string& name) const {
    auto c = x509Cert::fromPEM(testing::readFile(path(name + ".pem")));
    EXPECT_TRUE(c);
    return ftpsFingerprint(c->der());
  }
  // A new pool with the test CA alone: leaf.pem chains to it, while a.pem and b.pem do not and so
  // depend on approval. The add returns a failure if there is one, hence EXPECT_FALSE for success.
  std::shared_ptr<certPool> roots() const {
    auto pool = std::make_shared<certPool>();
    auto ca = x509Cert::fromPEM(testing::readFile(path("ca.pem")));
    EXPECT_TRUE(ca);
    EXPECT_FALSE(pool->add(*ca));
    return pool;
  }
};

// Explicit FTPS, then one MLSD listing over a private data connection.
void ftpsSession(fakeFTPConn& c) {
  c.signIn({"MLST"}, true);
  if (c.hear() != "PWD") return;
  c.say("257 \"/\"");
  c.serveData("MLSD", "type=file;size=1; secret.txt\r\n", true);
}

// Each test gets its own certificates and an empty pin folder. Within a test the folder carries
// pins from one connection to the next, which is how a later connect sees what an earlier one
// approved.
class FTPSTrust : public ::testing::Test {
 protected:
  // Builds the TLS settings anew on each call, so nothing but the pin file is carried over. A
  // failure to read the pins comes back in the same form as a failed connection, before openFTP is
  // called.
  result<std::unique_ptr<ftpClient>> connect(fakeFTPServer& s, std::string_view approved) {
    auto tls = ftpsTLS(data.path(), s.profileFor("ftps"), approved, certs.roots());
    if (!tls) return tls.failure();
    return openFTP(context(), s.profileFor("ftps"), "secret", *tls);
  }
  // The file name depends on the endpoint and not on the certificate, so a server that changes its
  // certificate still meets its old pin.
  std::string pinPath(const fakeFTPServer& s) const { return data / ftpsPinID(ftpsEndpoint(s.profileFor("ftps"))); }
  // Tells only that something exists at the path; the content is checked through readFTPSPin.
  bool pinned(const fakeFTPServer& s) const {
    struct stat st {};
    return ::stat(pinPath(s).c_str(), &st) == 0;
  }

  testCerts certs;
  tempFolder data;
};

// One story in which each step relies on the pin state left by the step before, so the steps
// cannot be reordered.
TEST_F(FTPSTrust, ReviewApprovePinReconnect) {
  fakeFTPServer server(ftpsSession, "127.0.0.1", certs.server("a"));
  const std::string a = certs.fingerprint("a"), b = certs.fingerprint("b");

  // An empty approval means that the user has not decided yet. The failure then carries the
  // certificate's details for the user to review.
  auto first = connect(server, "");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.failure().code, "FTPS_CERT_UNTRUSTED");
  EXPECT_EQ(first.failure().stage, "Verify TLS");
  EXPECT_EQ(first.failure().certificate["fingerprint"], a);
  EXPECT_EQ(first.failure().certificate["endpoint"], "127.0.0.1:" + std::to_string(server.port()));
  // "previous" is there only when an older pin exists, as in the change of certificate further
  // down.
  EXPECT_FALSE(first.failure().certificate.contains("previous"));
  EXPECT_EQ(first.failure().certificate["subject"], "O=Self a,CN=127.0.0.1");
  EXPECT_FALSE(pinned(server));

  // Approving another fingerprint trusts nothing and writes nothing.
  auto wrong = connect(server, b);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure().code, "FTPS_CERT_UNTRUSTED");
  EXPECT_FALSE(pinned(server));

  // The right one, typed without colons in lower case: connected, pinned,
  // and the private data connection is accepted through the pin.
  std::string typed;
  // Turns "AB:CD" into "abcd". The cast to unsigned char is needed because tolower is undefined
  // for negative values.
  for (char ch : a)
    if (ch != ':') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto approved = connect(server, "  " + typed + " ");
  ASSERT_TRUE(approved) << approved.failure().code;
  auto l = (*approved)->list(context(), std::nullopt);
  ASSERT_TRUE(l) << l.failure().code;
  ASSERT_TRUE(pinned(server));
  struct stat st {};
  ASSERT_EQ(::stat(pinPath(server).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: the owner may read and write, and
  // nobody else has access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto pin = readFTPSPin(data.path(), ftpsPinID(ftpsEndpoint(server.profileFor("ftps"))));
  ASSERT_TRUE(pin);
  EXPECT_EQ(pin->fingerprint, a);
  EXPECT_EQ(pin->endpoint, "127.0.0.1:" + std::to_string(server.port()));

  // Later connections need no approval.
  auto again = connect(server, "");
  ASSERT_TRUE(again) << again.failure().code;

  // Another certificate on the same endpoint is a change, with the old pin.
  server.setTLS(certs.server("b"));
  // The server keeps its port, so the endpoint and the pin's name are unchanged and only the
  // fingerprint differs.
  auto changed = connect(server, "");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.failure().code, "FTPS_CERT_CHANGED");
  EXPECT_EQ(changed.failure().certificate["previous"], a);
  EXPECT_EQ(changed.failure().certificate["fingerprint"], b);
  // A refused change leaves the old pin in place, so trying again cannot wear down the refusal.
  EXPECT_EQ(readFTPSPin(data.path(), ftpsPinID(ftpsEndpoint(server.profileFor("ftps"))))->fingerprint, a);

  // Approving the new one replaces the pin.
  ASSERT_TRUE(connect(server, b));
  // The pin is replaced under the same name, so the endpoint no longer has any record of a.
  EXPECT_EQ(readFTPSPin(data.path(), ftpsPinID(ftpsEndpoint(server.profileFor("ftps"))))->fingerprint, b);
}

TEST_F(FTPSTrust, RootsVouchWithoutPins) {
  fakeFTPServer server(ftpsSession, "127.0.0.1", certs.server("leaf"));
  // An old pin for the endpoint is neither needed nor rewritten.
  ftpsPin old{ftpsEndpoint(server.profileFor("ftps")), certs.fingerprint("a"), "", "", ""};
  // The pin names a while the server presents leaf. If pins were consulted ahead of the roots, the
  // next connection would fail as a change.
  ASSERT_FALSE(writeFTPSPin(pinPath(server), old));
  auto c = connect(server, "");
  ASSERT_TRUE(c) << c.failure().code;
  EXPECT_TRUE((*c)->list(context(), std::nullopt));
  EXPECT_EQ(readFTPSPin(data.path(), ftpsPinID(ftpsEndpoint(server.profileFor("ftps"))))->fingerprint,
            certs.fingerprint("a"));

  // Without the test CA among the roots the same certificate is reviewed.
  auto tls = ftpsTLS(data.path(), server.profileFor("ftps"), "", nullptr);
  // Building the settings succeeds because the pin is readable; the certificate itself is judged
  // only when openFTP connects.
  ASSERT_TRUE(tls);
  auto untrusted = openFTP(context(), server.profileFor("ftps"), "secret", *tls);
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.failure().code, "FTPS_CERT_CHANGED");  // the old pin differs
}

TEST_F(FTPSTrust, PinStoreFailures) {
  fakeFTPServer server(ftpsSession, "127.0.0.1", certs.server("a"));
  // A pin file that cannot be read stops before any network traffic.
  ASSERT_EQ(::mkdir(pinPath(server).c_str(), 0700), 0);
  // A folder stands where the pin file belongs. Unlike permission bits, that stops the read even
  // when the tests run as root.
  auto tls = ftpsTLS(data.path(), server.profileFor("ftps"), "", certs.roots());
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.failure().code, "TRUST_STORE");
  EXPECT_EQ(tls.failure().title, "Could not read saved server trust");
  ::rmdir(pinPath(server).c_str());

  // Content that is not JSON is no pin.
  testing::writeFile(pinPath(server), "not json", 0600);
  // A damaged pin counts as absent, so the code is UNTRUSTED and not CHANGED, and the user can
  // review the certificate again.
  auto review = connect(server, "");
  ASSERT_FALSE(review);
  EXPECT_EQ(review.failure().code, "FTPS_CERT_UNTRUSTED");
  ::unlink(pinPath(server).c_str());

  // An approval whose pin cannot be saved is refused.
  tempFolder gone;
  // The folder must exist while the settings are built, so that reading finds no pin and succeeds.
  // It is removed before the connection, so only the saving can fail.
  std::string vanished = gone / "data";
  ASSERT_EQ(::mkdir(vanished.c_str(), 0700), 0);
  auto config = ftpsTLS(vanished, server.profileFor("ftps"), certs.fingerprint("a"), certs.roots());
  ASSERT_TRUE(config);
  ::rmdir(vanished.c_str());
  // The fingerprint is the right one, yet the connection fails: trust that cannot be recorded is
  // not granted for this session either.
  auto c = openFTP(context(), server.profileFor("ftps"), "secret", *config);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.failure().code, "TRUST_STORE");
  EXPECT_EQ(c.failure().title, "Could not save the trusted certificate");
}

TEST(FTPSPins, NamesFingerprintsAndListing) {
  profile p;
  p.protocol = "ftps";
  // The capitals and the trailing space must not lead to a second pin for the same server.
  p.host = "FTP.Example.com ";
  p.port = 21;
  EXPECT_EQ(ftpsEndpoint(p), "ftp.example.com:21");
  p.port = 2121;
  EXPECT_NE(ftpsPinID(ftpsEndpoint(p)), ftpsPinID("ftp.example.com:21"));
  // The brackets stay, since they keep the address's own colons apart from the one before the
  // port.
  p.host = "[::1]";
  EXPECT_EQ(ftpsEndpoint(p), "[::1]:2121");
  EXPECT_EQ(ftpsPinID("a:1").size(), 69u);

  const std::string fp = "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89";
  EXPECT_EQ(normalFingerprint(fp), fp);
  EXPECT_EQ(normalFingerprint("abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789"), fp);
  EXPECT_EQ(normalFingerprint(" ab cd ef 01 23 45 67 89 AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89\n"), fp);
  // Dropping the first pair and its colon leaves 31 pairs of the 32 needed, and a malformed
  // fingerprint gives an empty string.
  EXPECT_EQ(normalFingerprint(fp.substr(3)), "");
  EXPECT_EQ(normalFingerprint("zz" + fp.substr(2)), "");
  EXPECT_EQ(rfc3339(0), "1970-01-01T00:00:00Z");

  tempFolder data;
  const std::string endpoint = "ftp.example.com:21";
  const std::string id = ftpsPinID(endpoint);
  ASSERT_FALSE(writeFTPSPin(data / id, ftpsPin{endpoint, fp, "CN=x", "CN=y", "2030-01-01T00:00:00Z"}));
  // Compared byte for byte, so the order of the fields and the final newline count as part of the
  // file format.
  EXPECT_EQ(testing::readFile(data / id),
            "{\"endpoint\":\"ftp.example.com:21\",\"fingerprint\":\"" + fp +
                "\",\"subject\":\"CN=x\",\"issuer\":\"CN=y\",\"notAfter\":\"2030-01-01T00:00:00Z\"}\n");
  // A pin whose endpoint does not match its name is listed without one.
  const std::string stray = ftpsPinID("other:21");
  ASSERT_FALSE(writeFTPSPin(data / stray, ftpsPin{endpoint, fp, "", "", ""}));
  ASSERT_EQ(::mkdir((data / ftpsPinID("folder:21")).c_str(), 0700), 0);
  // Two of the five names come back. The folder cannot be read as a pin, and the last two do not
  // have the form of a pin name.
  auto pins = listFTPSPins(data.path(), {id, stray, ftpsPinID("folder:21"), "ftps-short", "host-" + id.substr(5)});
  ASSERT_EQ(pins.size(), 2u);
  EXPECT_EQ(pins[0].id, id);
  EXPECT_EQ(pins[0].endpoint, endpoint);
  EXPECT_EQ(pins[0].kind, "TLS certificate");
  EXPECT_EQ(pins[0].protocol, "ftps");
  EXPECT_EQ(pins[0].notAfter, "2030-01-01T00:00:00Z");
  // The stray file claims ftp.example.com:21 under the name for other:21, so its claim is not
  // repeated, but its fingerprint is still listed.
  EXPECT_EQ(pins[1].endpoint, "");
  EXPECT_EQ(pins[1].fingerprint, fp);
}

}  // namespace
}  // namespace corvidel
