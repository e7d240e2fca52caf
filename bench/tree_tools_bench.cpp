// Name search and folder size through the engine's API against the peer
// tools in the same run: a case-insensitive search over 45,000 entries in
// 1,500 folders (under the 50,000-name cap) against `find -iname`, the size
// of 200,000 entries against `du -sb`, and over SFTP the same search against
// `ssh host find -iname` and the size of the search tree against
// `ssh host du -sb` (the engine reads the folders over the wire, several at
// once; the peers walk them on the server).
// Run: scripts/bench (or cmake --build build --target bench_tree_tools && build/bench/bench_tree_tools).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_files.hpp"
#include "core/profile.hpp"
#include "measure.hpp"
#include "sftp_bench.hpp"
#include "sftp_testing.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh.hpp"
#include "ssh/ssh_tools.hpp"

using namespace corvidel;

namespace {

constexpr int searchFolders = 1500;
constexpr int searchFilesPerFolder = 29;  // 1,500 folders + 43,500 files = 45,000 entries
constexpr int sizeFolders = 2000;
constexpr int sizeFilesPerFolder = 99;  // 2,000 folders + 198,000 files = 200,000 entries
constexpr int runs = 5;

// `folders` folders of `files` small files each, below root.
void makeTree(const std::string& root, int folders, int files) {
  ::mkdir(root.c_str(), 0755);
  for (int d = 0; d < folders; ++d) {
    const std::string dir = root + "/d" + std::to_string(d);
    ::mkdir(dir.c_str(), 0755);
    // One match in every other folder: 750 in the search tree, under the
    // 1,000-match cap, so the engine walks the whole tree as find does.
    for (int f = 0; f < files; ++f)
      testing::writeFile(dir + "/File" + std::to_string(f) + (f == 0 && d % 2 == 0 ? ".PHP" : ".txt"), "x");
  }
}

// The private sshd offers this one cipher, so the engine and ssh use the same.
constexpr const char* cipher = "aes128-gcm@openssh.com";

// The peer's output is read as the engine's answer is: through a pipe.
bool ran(const std::vector<std::string>& argv) {
  auto r = testing::runProgram(argv, {}, {}, std::chrono::seconds(300));
  return r.status == 0;
}

void uptime() {
  auto r = testing::runProgram({"uptime"}, {}, {}, std::chrono::seconds(10));
  std::printf("uptime: %s", r.out.c_str());
}

}  // namespace

int main() {
  uptime();
  testing::tempFolder data, trees;
  testing::engineProcess engine(data.path());
  if (!engine.started()) return 1;
  const std::string searchRoot = trees / "search", sizeRoot = trees / "size";
  makeTree(searchRoot, searchFolders, searchFilesPerFolder);
  makeTree(sizeRoot, sizeFolders, sizeFilesPerFolder);

  int id = 0;
  auto search = [&](const json& profile, const std::string& side) {
    json rq{{"action", "search"}, {"side", side}, {"path", searchRoot}, {"pattern", "*.php"}, {"mode", "glob"},
            {"searchId", "bench-" + std::to_string(++id)}};
    if (!profile.is_null()) rq["profile"] = profile;
    auto reply = bench::longAPI(engine, rq);
    // A search cut short by a limit would not be the same work as find's.
    return reply && !reply->contains("error") && (*reply)["search"]["matches"].size() == searchFolders / 2 &&
           !(*reply)["search"]["truncated"].get<bool>();
  };
  const double apiLocal = bench::medianSeconds(runs, nullptr, [&] { return search(nullptr, "local"); });
  const double find = bench::medianSeconds(runs, nullptr, [&] { return ran({"find", searchRoot, "-iname", "*.php"}); });
  std::printf("search 45,000 entries here:  api %.3f s  find -iname %.3f s  ratio %.2f (goal 2.0)\n", apiLocal, find,
              apiLocal / find);

  const double apiSize = bench::medianSeconds(runs, nullptr, [&] {
    auto reply = bench::longAPI(engine, {{"action", "folder-size"}, {"side", "local"}, {"path", trees.path()},
                                         {"name", "size"}, {"sizeId", "bench-size-" + std::to_string(++id)}});
    return reply && !reply->contains("error");
  });
  const double du = bench::medianSeconds(runs, nullptr, [&] { return ran({"du", "-sb", sizeRoot}); });
  std::printf("size of 200,000 entries:     api %.3f s  du -sb %.3f s  ratio %.2f (goal 1.5)\n", apiSize, du,
              apiSize / du);

  testing::sshdOptions so;
  so.ciphers = cipher;
  testing::sshdServer server(so);
  const auto connected = bench::connectKeyUser(server, engine);
  if (!connected) return 0;
  // The key user must read the tree.
  ran({"chmod", "-R", "a+rX", trees.path()});
  const std::string pin = trustPath(data.path(), checked(connected->p).value);
  std::vector<std::string> ssh{"ssh"};
  for (auto& option : bench::peerSSHOptions(*knownHostsOption(pin), server, cipher)) ssh.push_back(option);
  for (auto word : {std::string("-p"), std::to_string(server.port()), std::string("corvkey@127.0.0.1")})
    ssh.push_back(word);
  auto onServer = [&](const std::string& command) {
    std::vector<std::string> argv = ssh;
    argv.push_back(command);
    return ran(argv);
  };
  const double apiSFTP = bench::medianSeconds(runs, nullptr, [&] { return search(connected->profileJSON, "remote"); });
  const double sshFind =
      bench::medianSeconds(runs, nullptr, [&] { return onServer("find " + searchRoot + " -iname '*.php'"); });
  std::printf("search over SFTP:            api %.3f s  ssh find -iname %.3f s  ratio %.2f (goal 2.0, %d folders)\n",
              apiSFTP, sshFind, apiSFTP / sshFind, searchFolders + 1);

  const double apiSizeSFTP = bench::medianSeconds(runs, nullptr, [&] {
    auto reply = bench::longAPI(engine, {{"action", "folder-size"}, {"side", "remote"}, {"profile", connected->profileJSON},
                                         {"path", trees.path()}, {"name", "search"},
                                         {"sizeId", "bench-size-" + std::to_string(++id)}});
    // A size cut short would not be du's work.
    return reply && !reply->contains("error") && (*reply)["folderSize"]["folders"] == searchFolders &&
           (*reply)["folderSize"]["files"] == searchFolders * searchFilesPerFolder &&
           !(*reply)["folderSize"]["truncated"].get<bool>();
  });
  const double sshDu = bench::medianSeconds(runs, nullptr, [&] { return onServer("du -sb " + searchRoot); });
  std::printf("size over SFTP:              api %.3f s  ssh du -sb %.3f s  ratio %.2f (goal 2.0, %d folders)\n",
              apiSizeSFTP, sshDu, apiSizeSFTP / sshDu, searchFolders + 1);
  uptime();
  return 0;
}
