// Folder transfers, resume and FTP files, through the engine's API against
// the peers doing the same on the same servers in the same run. Run it as
// root, on a quiet machine for figures that mean something:
//
//     cmake --build build --target bench_folder_transfer && build/bench/bench_folder_transfer
//
// (BENCH_RUNS=n takes the median of n runs per figure; 3 by default.)
//
// Rows: 10,000 files of 4 KiB up and down over SFTP against `sftp put -r` /
// `get -r` and `rclone copy --transfers 8`; a tree of about 20,000 files in
// about 2,000 folders up and down against `lftp mirror -P4`; a 1 GiB
// download cut at half through a relay and resumed (bytes moved against
// bytes left); a 1 GiB FTP download and upload on ProFTPD against curl. The
// private sshd offers one cipher (aes128-gcm@openssh.com), so every SFTP
// client uses it; every file lies on tmpfs. A ratio is the peer's time over
// the engine's: above 1 the engine is ahead.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/profile.hpp"
#include "ftp_servers.hpp"
#include "measure.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/ssh_tools.hpp"
#include "transfer_testing.hpp"
#include "tree_testing.hpp"

using namespace corvidel;
using bench::run;
using bench::shmFolder;

namespace {

// The private sshd and the option lists built for `ssh`, `sftp` and `lftp` take this same value.
// Change it here only, or a peer could offer a cipher the server refuses.
constexpr const char* cipher = "aes128-gcm@openssh.com";
// 1,073,741,824 bytes, exactly 1,024 of the 1 MiB blocks `bench::writeBig` writes, so the file has
// precisely this size and the resume arithmetic can rely on it.
constexpr std::size_t bigSize = std::size_t(1) << 30;

// `atoi` gives 0 for text without a leading number, so an unset variable, "abc", "0" and "-2" all
// end as 3 runs, while "5" gives 5.
int runs() {
  const char* r = std::getenv("BENCH_RUNS");
  int n = r ? std::atoi(r) : 3;
  return n > 0 ? n : 3;
}

// A negative time stands for a failed measurement and is printed without a ratio. Otherwise 2.00 s
// for the engine and 3.00 s for the peer print as ratio 1.50.
void row(const char* what, double engine, const char* peer, double theirs) {
  if (engine < 0 || theirs < 0) {
    std::printf("%-28s engine %8.2f s   %-22s %8.2f s   (a run failed)\n", what, engine, peer, theirs);
    return;
  }
  std::printf("%-28s engine %8.2f s   %-22s %8.2f s   ratio %.2f\n", what, engine, peer, theirs, theirs / engine);
}

// The benchmark runs as root, so the new file is handed to the key user afterwards, the account
// the SFTP clients log in with.
void writeBig(const std::string& path) {
  bench::writeBig(path, bigSize);
  shmFolder::own(path);
}

// An error object marked as a warning still counts as success; a missing reply or an error without
// that mark fails, and the reply goes to stderr.
bool ok(const std::optional<json>& reply, const char* what) {
  if (reply && (!reply->contains("error") || (*reply)["error"].value("warning", false))) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, reply ? reply->dump().c_str() : "no reply");
  return false;
}

}  // namespace

int main() {
  if (!testing::sshdServer::available()) {
    std::fprintf(stderr, "the folder transfer benchmark needs root and sshd; skipped\n");
    return 0;
  }
  ::setenv("TMPDIR", bench::tmpfs, 1);  // every temporary folder on tmpfs
  const int n = runs();
  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  // Stands in front of the same sshd. Only the resume part connects through its port; the other
  // SFTP figures go straight to the server.
  testing::tcpRelay relay(server.port());
  testing::tempFolder data;
  testing::engineProcess engine(data.path());
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 1;

  // The process id keeps two runs at once out of each other's folders. The destructors remove them
  // on the early returns from main as well.
  const std::string tag = std::to_string(::getpid());
  shmFolder local("corvidel-bench-local-" + tag), remote("corvidel-bench-server-" + tag),
      back("corvidel-bench-back-" + tag);
  const std::string small = local.path + "/small", tree = local.path + "/tree";
  ::mkdir(small.c_str(), 0755);
  testing::manyFiles(small, 10'000, 4096);
  ::mkdir(tree.c_str(), 0755);
  // 12 + 144 + 1,728 folders over three levels make 1,884, and 11 files in each make 20,724. The
  // row labels below repeat these totals as text, so change them together.
  testing::foldersOfFiles(tree, 12, 3, 11, 4096);  // 1,884 folders, 20,724 files

  // `path` is the folder that receives the copy, not the copy itself: uploading `small` to
  // `remote.path` produces `remote.path/small`, which the downloads then read.
  auto folder = [&](const std::string& direction, const std::string& source, const std::string& path) {
    return ok(bench::longAPI(engine, {{"action", "transfer"}, {"kind", "folder"}, {"direction", direction},
                                      {"profile", connected->profileJSON}, {"source", source}, {"path", path}}),
              "folder transfer");
  };
  const std::string knownHosts = *knownHostsOption(trustPath(data.path(), checked(connected->p).value));
  const std::vector<std::string> ssh = bench::peerSSHOptions(knownHosts, server, cipher);
  auto sftpBatch = [&](const std::string& command) { return bench::sftpBatch(ssh, server, data.path(), command); };
  // rclone reads a remote named `bench` from these variables, which is what the `bench:` prefix
  // refers to. Pointing its configuration at /dev/null keeps the user's own remotes and settings
  // out of the figures.
  const std::vector<std::string> rcloneEnv{
      "RCLONE_CONFIG_BENCH_TYPE=sftp", "RCLONE_CONFIG_BENCH_HOST=127.0.0.1",
      "RCLONE_CONFIG_BENCH_PORT=" + std::to_string(server.port()), "RCLONE_CONFIG_BENCH_USER=corvkey",
      "RCLONE_CONFIG_BENCH_KEY_FILE=" + server.clientKey(), "RCLONE_CONFIG_BENCH_DISABLE_HASHCHECK=true",
      "RCLONE_CONFIG=/dev/null"};
  // rclone copies the contents of `from` into `to`, so callers must name the final folder
  // (`/small`) themselves, unlike with `folder` above.
  auto rclone = [&](const std::string& from, const std::string& to) {
    return run({"rclone", "copy", "--transfers", "8", "--quiet", from, to}, -1, rcloneEnv);
  };
  // lftp runs this through a shell, so each option is in single quotes, and the whole string sits
  // inside the double quotes of the `set` command below. An option containing either kind of quote
  // would break the command.
  std::string connectProgram = "ssh -a -x";
  for (const std::string& a : ssh) connectProgram += " '" + a + "'";
  auto lftp = [&](const std::string& mirror) {
    return run({"lftp", "-c",
                "set sftp:connect-program \"" + connectProgram + "\"; open -u corvkey, sftp://127.0.0.1:" +
                    std::to_string(server.port()) + "; " + mirror});
  };
  // The returned step keeps a reference to the folder, so it must not outlive it. It empties the
  // folder before a run, not after, so the last run's files stay behind.
  auto fresh = [](const shmFolder& f) { return [&f] { f.empty(); }; };

  std::printf("Folder transfers on loopback, private sshd with %s, files on tmpfs, median of %d runs\n", cipher, n);
  // `uptime` writes to the same standard output from another process; without the flush, a
  // redirected report could show the load before this heading.
  std::fflush(stdout);
  (void)std::system("uptime");  // the machine's load beside the figures

  // --- 10,000 files of 4 KiB -------------------------------------------------
  const double upSmall = bench::medianSeconds(n, fresh(remote), [&] { return folder("upload", small, remote.path); });
  const double sftpUpSmall =
      bench::medianSeconds(n, fresh(remote), [&] { return sftpBatch("put -r " + small + " " + remote.path + "/small"); });
  const double rcloneUpSmall =
      bench::medianSeconds(n, fresh(remote), [&] { return rclone(small, "bench:" + remote.path + "/small"); });
  // The server copy the downloads read.
  remote.empty();
  (void)folder("upload", small, remote.path);
  // All three download figures read the one server copy made above, and only `back` is emptied
  // between runs. Emptying `remote` before the last of them would leave the peers nothing to
  // fetch.
  const double downSmall =
      bench::medianSeconds(n, fresh(back), [&] { return folder("download", remote.path + "/small", back.path); });
  const double sftpDownSmall =
      bench::medianSeconds(n, fresh(back), [&] { return sftpBatch("get -r " + remote.path + "/small " + back.path); });
  const double rcloneDownSmall =
      bench::medianSeconds(n, fresh(back), [&] { return rclone("bench:" + remote.path + "/small", back.path + "/small"); });
  row("10,000 x 4 KiB up", upSmall, "sftp put -r", sftpUpSmall);
  row("10,000 x 4 KiB up", upSmall, "rclone --transfers 8", rcloneUpSmall);
  row("10,000 x 4 KiB down", downSmall, "sftp get -r", sftpDownSmall);
  row("10,000 x 4 KiB down", downSmall, "rclone --transfers 8", rcloneDownSmall);
  std::fflush(stdout);

  // --- a tree of folders -------------------------------------------------------
  remote.empty();
  const double upTree = bench::medianSeconds(n, fresh(remote), [&] { return folder("upload", tree, remote.path); });
  const double lftpUpTree =
      bench::medianSeconds(n, fresh(remote), [&] { return lftp("mirror -R -P4 " + tree + " " + remote.path + "/tree"); });
  // The last lftp run left its own tree here. Clearing it lets the engine's upload below be the
  // copy that both download figures read.
  remote.empty();
  (void)folder("upload", tree, remote.path);
  const double downTree =
      bench::medianSeconds(n, fresh(back), [&] { return folder("download", remote.path + "/tree", back.path); });
  const double lftpDownTree =
      bench::medianSeconds(n, fresh(back), [&] { return lftp("mirror -P4 " + remote.path + "/tree " + back.path + "/tree"); });
  row("20,724 files, 1,884 folders up", upTree, "lftp mirror -R -P4", lftpUpTree);
  row("20,724 files, 1,884 folders down", downTree, "lftp mirror -P4", lftpDownTree);
  std::fflush(stdout);

  // --- a 1 GiB download cut at half, then resumed --------------------------------
  remote.empty();
  back.empty();
  writeBig(remote.path + "/big.bin");
  // Same account and server with only the port replaced, so the traffic passes the relay, where it
  // can be counted and cut.
  profile viaRelay = connected->p;
  viaRelay.port = relay.port();
  const json relayed = json_fields::encodeValue(viaRelay);
  (void)testing::connectReviewed(engine, relayed);
  // Sent three times unchanged: whole, cut and resumed. Source and destination must stay the same
  // for the third to continue what the second left.
  const json get{{"action", "transfer"}, {"kind", "file"}, {"direction", "download"}, {"profile", relayed},
                 {"source", remote.path + "/big.bin"}, {"path", back.path}};
  // What a whole download moves on the wire (the SSH framing around the
  // data), so the resume's bytes can be told apart from its overhead.
  const std::uint64_t wholeStart = relay.forwarded();
  const bool whole = ok(bench::longAPI(engine, get), "whole download");
  const std::uint64_t wholeMoved = relay.forwarded() - wholeStart;
  // Removes the finished download, so that the next request starts from nothing rather than
  // meeting a complete file.
  back.empty();
  // Set before the request goes out. The limit counts bytes on the wire, framing included, so
  // slightly less than half of the file's data has arrived when the relay pauses.
  relay.pauseAfter(bigSize / 2);
  // The request below blocks this thread until the engine answers, so the cut has to come from
  // another one. `resume` runs even when the wait times out, or a relay left paused would stall
  // the next download.
  std::thread cutter([&] {
    if (testing::waitFor([&] { return relay.paused(); }, std::chrono::minutes(5))) relay.cut();
    relay.resume();
  });
  auto cut = bench::longAPI(engine, get);
  // Joining first makes sure the relay is open again and the cut is over before the counter is
  // read and the resumed download starts.
  cutter.join();
  // True only for an error the engine marks as resumable; a download that finished despite the cut
  // gives false and no resume figures are printed.
  const bool kept = cut && cut->contains("error") && (*cut)["error"].value("resumable", false);
  const std::uint64_t before = relay.forwarded();
  auto resumed = bench::longAPI(engine, get);
  const std::uint64_t moved = relay.forwarded() - before;
  // Without a reported offset this is 0, which makes `left` the whole file.
  const std::uint64_t resumedAt =
      resumed && resumed->contains("progress") ? (*resumed)["progress"].value("resumed", std::uint64_t(0)) : 0;
  if (kept && whole && ok(resumed, "resumed download")) {
    const std::uint64_t left = bigSize - resumedAt;
    // Wire bytes per byte of file, used to turn the resume's wire bytes back into data. If framing
    // is 1.01, 536,870,912 bytes are left and 542,300,000 moved, the data is about 536,930,693
    // bytes: 59,781 more than the rest, within the 65,536 printed as the limit.
    const double framing = static_cast<double>(wholeMoved) / static_cast<double>(bigSize);
    const double data = static_cast<double>(moved) / framing;
    std::printf("%-28s kept %llu bytes, %llu left; moved %llu on the wire (a whole download: %.4f per byte),\n"
                "%-28s so about %.0f bytes of data: the rest and %.0f more (at most 65536 allowed)\n",
                "1 GiB cut at half, resumed", static_cast<unsigned long long>(resumedAt),
                static_cast<unsigned long long>(left), static_cast<unsigned long long>(moved), framing, "", data,
                data - static_cast<double>(left));
  } else {
    std::printf("1 GiB cut at half, resumed: the cut kept nothing (%s)\n", cut ? cut->dump().c_str() : "no reply");
  }
  std::fflush(stdout);

  // --- 1 GiB over FTP on ProFTPD -------------------------------------------------
  testing::ftpServer ftp(testing::ftpServerOptions{testing::ftpServerKind::proftpd, "none"});
  // Ends with 0 because the SFTP figures above are already printed and stand on their own; a
  // refused login further down ends with 1.
  if (!ftp.started()) {
    std::printf("ProFTPD did not start: no FTP figures\n");
    return 0;
  }
  writeBig(ftp.home() + "/big.bin");
  ftp.handOver();
  const json ftpProfile = json_fields::encodeValue(ftp.profileFor("ftp"));
  // The password is given only here. The transfers below refer to this connection by `ftp-tab` and
  // carry none.
  auto connectedFTP = engine.api({{"action", "connect"}, {"connectionId", "ftp-tab"}, {"profile", ftpProfile},
                                  {"password", testing::ftpServer::password}});
  if (connectedFTP.contains("error")) {
    std::printf("the FTP connect failed: %s\n", connectedFTP.dump().c_str());
    return 1;
  }
  const std::string down = back.path + "/big.bin", up = local.path + "/up.bin";
  writeBig(up);
  const std::string url = "ftp://127.0.0.1:" + std::to_string(ftp.port()) + "/";
  const std::string login = std::string(testing::ftpServer::user) + ":" + testing::ftpServer::password;
  // One step serves both directions: it removes the local download and whatever was uploaded
  // (`up.bin` by the engine, `curl-up.bin` by curl), but keeps `big.bin`, the source of every
  // download.
  auto clearHome = [&] {
    ::unlink(down.c_str());
    for (const std::string& name : testing::namesIn(ftp.home()))
      if (name != "big.bin") ::unlink((ftp.home() + "/" + name).c_str());
  };
  // Server paths are relative to the FTP login's root, so `/big.bin` is the file written into
  // `ftp.home()` above.
  auto ftpTransfer = [&](const std::string& direction, const std::string& source, const std::string& path) {
    return ok(bench::longAPI(engine, {{"action", "transfer"}, {"kind", "file"}, {"direction", direction},
                                      {"connectionId", "ftp-tab"}, {"profile", ftpProfile}, {"source", source},
                                      {"path", path}}),
              "FTP transfer");
  };
  const double ftpDown = bench::medianSeconds(n, clearHome, [&] { return ftpTransfer("download", "/big.bin", back.path); });
  const double curlDown =
      bench::medianSeconds(n, clearHome, [&] { return run({"curl", "-s", "-u", login, "-o", down, url + "big.bin"}); });
  const double ftpUp = bench::medianSeconds(n, clearHome, [&] { return ftpTransfer("upload", up, "/"); });
  const double curlUp =
      bench::medianSeconds(n, clearHome, [&] { return run({"curl", "-s", "-u", login, "-T", up, url + "curl-up.bin"}); });
  clearHome();
  row("1 GiB FTP down (ProFTPD)", ftpDown, "curl", curlDown);
  row("1 GiB FTP up (ProFTPD)", ftpUp, "curl -T", curlUp);
  std::fflush(stdout);
  (void)std::system("uptime");  // the machine's load beside the figures
  // The goal is printed for the reader and not enforced: the exit status is 0 whatever the ratios
  // are.
  std::printf("goal: every ratio above 1; a resume moves at most the rest plus 64 KiB\n");
  return 0;
}
