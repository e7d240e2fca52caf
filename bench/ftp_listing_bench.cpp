// Listing a folder of 100,000 files over FTP: MLSD on ProFTPD and LIST on
// vsftpd, through the engine's API (connect once, then `remote` of the
// folder), and the engine's client alone, each against lftp's `cls` of the
// same folder on the same server in the same run. Needs root (the servers'
// test user is a system user). Prints every figure with its ratio to lftp.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ftp/ftp.hpp"
#include "ftp_servers.hpp"
#include "measure.hpp"
#include "test_support.hpp"

using namespace corvidel;
using namespace corvidel::testing;
using bench::median;
using bench::seconds;

namespace {

constexpr int entries = 100'000;
constexpr int rounds = 5;  // the median of this many listings is reported

// One lftp session that lists the folder `count` times (its cache off).
double lftpSession(const ftpServer& s, const std::string& folder, int count) {
  std::string commands = "set cache:enable no; set ftp:sync-mode no; ";
  for (int i = 0; i < count; ++i) commands += "cls -1 " + folder + " > /dev/null; ";
  commands += "bye";
  double t = seconds([&] {
    auto r = runProgram({"lftp", "-u", std::string(ftpServer::user) + "," + ftpServer::password, "-e", commands,
                         "127.0.0.1:" + std::to_string(s.port())},
                        {}, {}, std::chrono::minutes(5));
    if (r.status != 0) std::fprintf(stderr, "lftp failed: %s\n", r.err.c_str());
  });
  return t;
}

struct figures {
  double lftp = 0, api = 0, client = 0;
  std::size_t apiBytes = 0;
};

figures measure(ftpServerKind kind) {
  figures f;
  ftpServer server(ftpServerOptions{kind, "none"});
  if (!server.started()) {
    std::fprintf(stderr, "%s did not start\n%s\n", kindName(kind), server.log().c_str());
    return f;
  }
  bench::makeFolder(server.home() + "/big", entries);
  server.handOver();

  // lftp: a session with the listings, less the same session without them.
  std::vector<double> lftpRuns;
  for (int i = 0; i < 3; ++i) {
    double base = lftpSession(server, "/", 0);
    double listed = lftpSession(server, "big", rounds);
    lftpRuns.push_back((listed - base) / rounds);
  }
  f.lftp = median(lftpRuns);

  tempFolder data;
  engineProcess engine(data.path());
  json profileJSON = {{"protocol", "ftp"}, {"host", "127.0.0.1"}, {"port", server.port()}, {"user", ftpServer::user},
                  {"key", ""}};
  json connected = engine.api({{"action", "connect"}, {"connectionId", ""}, {"profile", profileJSON},
                               {"password", ftpServer::password}});
  if (connected.contains("error")) {
    std::fprintf(stderr, "connect failed: %s\n", connected.dump().c_str());
    return f;
  }
  const std::string home = connected["list"]["path"];
  const std::string big = home == "/" ? "/big" : home + "/big";
  json req = {{"action", "remote"}, {"connectionId", ""}, {"profile", profileJSON}, {"path", big}};
  const std::string body = req.dump();
  std::vector<double> apiRuns;
  for (int i = 0; i < rounds; ++i) {
    std::optional<httpReply> reply;
    apiRuns.push_back(seconds([&] { reply = engine.apiRaw(body); }));
    if (!reply || reply->body.find("\"error\"") != std::string::npos) {
      std::fprintf(stderr, "remote failed\n");
      return f;
    }
    f.apiBytes = reply->body.size();
  }
  f.api = median(apiRuns);

  profile p;
  p.protocol = "ftp";
  p.host = "127.0.0.1";
  p.port = server.port();
  p.user = ftpServer::user;
  auto c = openFTP(context(), p, ftpServer::password, nullptr);
  if (!c) return f;
  std::vector<double> clientRuns;
  for (int i = 0; i < rounds; ++i) {
    std::size_t n = 0;
    clientRuns.push_back(seconds([&] {
      auto l = (*c)->list(context(), big);
      n = l ? l->entries.size() : 0;
    }));
    if (n != entries) std::fprintf(stderr, "client listed %zu entries\n", n);
  }
  f.client = median(clientRuns);
  return f;
}

}  // namespace

int main() {
  if (!ftpServer::available(ftpServerKind::proftpd) || !ftpServer::available(ftpServerKind::vsftpd)) {
    std::fprintf(stderr, "needs root, ProFTPD and the unpacked vsftpd (scripts/setup)\n");
    return 1;
  }
  std::printf("Listing a folder of %d files over FTP on loopback (median of %d)\n", entries, rounds);
  for (auto [kind, how] : {std::pair{ftpServerKind::proftpd, "MLSD"}, std::pair{ftpServerKind::vsftpd, "LIST"}}) {
    figures f = measure(kind);
    if (f.lftp <= 0) continue;
    std::printf("%-8s %s  lftp cls %7.3f s | engine API remote %7.3f s (%.2fx lftp, %.1f MB JSON) | client list "
                "%7.3f s (%.2fx lftp)\n",
                kindName(kind), how, f.lftp, f.api, f.api / f.lftp, f.apiBytes / 1e6, f.client, f.client / f.lftp);
  }
  return 0;
}
