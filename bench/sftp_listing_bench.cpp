// SFTP folder listing: a 20-entry and a 20,000-entry folder on a private
// sshd, listed through the engine's API (`remote`, links resolved) with a cold
// master (the master is ended before each run, so the run signs in) and a
// warm one, against OpenSSH's own `sftp -b` running `ls -l` on the same
// folder, cold (its own connection) and warm (over the engine's master), in
// the same run. Each figure is the median of several runs; the ratios are
// the API's time over sftp's. Needs root, as the test server does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "api/app.hpp"
#include "measure.hpp"
#include "core/profile.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_share.hpp"
#include "ssh/ssh_tools.hpp"

using namespace corvidel;

namespace {

constexpr int sizes[] = {20, 20000};
constexpr int runs = 7;

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the SFTP listing benchmark needs root and sshd; skipped\n");
    return 0;
  }
  testing::sshdServer server;
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;

  app local(data.path());  // names the engine's pin and master socket
  const std::string pin = trustPath(local.data, checked(connected->p).value);
  const std::string socket = *sshControlPath(local.ssh, checked(connected->p).value);
  auto stopMaster = [&] {
    toolOptions o;
    o.limit = std::chrono::seconds(3);
    runTool(context(), {"ssh", "-F", "none", "-o", "ControlPath=" + socket, "-O", "exit", "--", "127.0.0.1"}, o);
    ::unlink(socket.c_str());
  };
  auto nothing = [] {};

  std::printf("%-8s %12s %12s %9s   %12s %12s %9s\n", "entries", "api cold ms", "sftp cold ms",
              "ratio", "api warm ms", "sftp warm ms", "ratio");
  for (int entries : sizes) {
    const std::string folder = server.shared() + "/f" + std::to_string(entries);
    bench::makeFolder(folder, entries);
    const std::string body =
        json{{"action", "remote"}, {"profile", connected->profileJSON}, {"path", folder}}.dump();
    auto api = [&] {
      auto reply = engine.apiRaw(body);
      return reply && reply->status == 200 && reply->body.find("\"error\"") == std::string::npos;
    };
    testing::writeFile(data / "batch", "ls -l " + folder + "\n");
    std::vector<std::string> sftp{"sftp", "-q", "-F", "none", "-o", "BatchMode=yes", "-o",
                                  *knownHostsOption(pin), "-o", "IdentitiesOnly=yes", "-i",
                                  server.clientKey(), "-P", std::to_string(server.port())};
    std::vector<std::string> sftpWarm = sftp;
    sftpWarm.insert(sftpWarm.end(), {"-o", "ControlMaster=no", "-o", "ControlPath=" + socket});
    for (auto* argv : {&sftp, &sftpWarm})
      argv->insert(argv->end(), {"-b", data / "batch", "corvkey@127.0.0.1"});
    auto peer = [&](const std::vector<std::string>& argv) {
      auto r = testing::runProgram(argv, {}, {}, std::chrono::seconds(120));
      return r.status == 0 && r.out.size() > static_cast<std::size_t>(entries);
    };

    double apiCold = bench::medianMs(runs, stopMaster, api);
    double sftpCold = bench::medianMs(runs, nothing, [&] { return peer(sftp); });
    (void)api();  // the master stands again
    double apiWarm = bench::medianMs(runs, nothing, api);
    double sftpWarm_ = bench::medianMs(runs, nothing, [&] { return peer(sftpWarm); });
    std::printf("%-8d %12.1f %12.1f %9.2f   %12.1f %12.1f %9.2f\n", entries, apiCold, sftpCold,
                apiCold / sftpCold, apiWarm, sftpWarm_, apiWarm / sftpWarm_);
  }
  stopMaster();
  return 0;
}
