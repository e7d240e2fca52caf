// The use of ~/.ssh/config: the checks of the file, the options it can never
// override, and the resolution of aliases by the real `ssh -G`.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/profile.hpp"
#include "ssh/ssh_config.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

// Runs the SSH config support against files written into temporary folders, with the home lookup
// replaced and the other tools left at their defaults unless a test swaps one. The path follows
// real use: the config is first found and checked, its path is then passed on with a profile, and
// the result is either a host, port and proxy flag or a failure with a code and title. Tools are
// plain values that each test builds for itself and may change between calls, so a replaced
// callback affects only the calls after it.
sshConfigTools toolsAt(std::string home) {
  sshConfigTools t = defaultSSHConfigTools();
  t.home = [home] { return fallible<std::string>(home); };
  return t;
}

// Port 2222 differs from ssh's default of 22 and from the 2200 in one config below, so a result
// shows which source supplied the port. It also makes host key names take the bracketed form, such
// as [myalias]:2222.
profile aliasProfile(std::string host, std::int64_t port = 2222) {
  profile p = testing::sftpAccount(std::move(host), "bob");
  p.port = port;
  p.useSSHConfig = true;
  return p;
}

TEST(sshConfigFile, onlyARegularFileOfTheUsersThatOnlyTheUserMayChange) {
  struct caseRow {
    std::string name;
    std::function<void(const std::string& home)> setUp;
    std::string title;  // empty: accepted
    // "-" is a marker, not a path: it makes the home lookup itself fail, while "home/me" is a
    // successful lookup with an unusable answer. Both must end in the same title.
    std::string home = "";  // replaces the temporary home when set
  };
  const std::string noHome = "Your home folder was not found";
  const std::string missing = "No SSH config was found";
  const std::string notRegular = "Your SSH config is not a regular file";
  const std::string unprotected = "Your SSH config is not protected";
  // Returns a setup step for one mode. The chmod after the write fixes the exact bits whatever the
  // umask: with 022, a file created as 0664 would end as 0644, which is a mode the rows expect to
  // be accepted.
  auto config = [](mode_t mode) {
    return [mode](const std::string& home) {
      ::mkdir((home + "/.ssh").c_str(), 0700);
      testing::writeFile(home + "/.ssh/config", "Host x\n", mode);
      ::chmod((home + "/.ssh/config").c_str(), mode);
    };
  };
  std::vector<caseRow> rows{
      {"no home folder", [](const std::string&) {}, noHome, "-"},
      {"a relative home folder", [](const std::string&) {}, noHome, "home/me"},
      {"no .ssh folder", [](const std::string&) {}, missing},
      {"no config in .ssh", [](const std::string& h) { ::mkdir((h + "/.ssh").c_str(), 0700); }, missing},
      {"mode 0600", config(0600), ""},
      {"mode 0644", config(0644), ""},
      {"group may write (0664)", config(0664), unprotected},
      {"others may write (0602)", config(0602), unprotected},
      {"a link to a good file",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         // The target is a regular 0600 file, so the link is the only reason left to refuse it. A
         // check that followed links would accept this row.
         testing::writeFile(h + "/real-config", "Host x\n", 0600);
         ASSERT_EQ(::symlink((h + "/real-config").c_str(), (h + "/.ssh/config").c_str()), 0);
       },
       notRegular},
      {"a folder",
       [](const std::string& h) {
         ::mkdir((h + "/.ssh").c_str(), 0700);
         ::mkdir((h + "/.ssh/config").c_str(), 0700);
       },
       notRegular},
  };
  // Giving a file to another user needs root, so this row runs only then. The mode stays 0600,
  // which leaves ownership as the sole difference from the accepted row.
  if (::geteuid() == 0)
    rows.push_back({"another user's file",
                    [config](const std::string& h) {
                      config(0600)(h);
                      ASSERT_EQ(::chown((h + "/.ssh/config").c_str(), 65534, 65534), 0);
                    },
                    unprotected});
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh folder for each row keeps one row's .ssh from reaching the next.
    tempFolder t;
    row.setUp(t.path());
    sshConfigTools tools = toolsAt(row.home.empty() ? t.path() : row.home);
    if (row.home == "-") tools.home = [] { return fallible<std::string>(error::text("no home")); };
    auto file = sshConfigFile(tools);
    if (row.title.empty()) {
      ASSERT_TRUE(file) << file.failure().title;
      EXPECT_EQ(*file, t / ".ssh/config");
      continue;
    }
    ASSERT_FALSE(file);
    EXPECT_EQ(file.failure().code, "SSH_CONFIG");
    EXPECT_EQ(file.failure().stage, "Connect");
    EXPECT_EQ(file.failure().title, row.title);
  }
}

TEST(sshConfigArgs, theForcedOptionsComeInOrderWithKnownHostsCommandOnlyWhenSshKnowsIt) {
  sshConfigTools tools = toolsAt("/nowhere");
  // The mixed case is deliberate: the expected HostKeyAlias below is in lower case.
  const profile p = checked(aliasProfile("MyAlias")).value;
  for (bool knows : {false, true}) {
    SCOPED_TRACE(knows);
    tools.knowsKnownHostsCommand = [knows] { return knows; };
    std::vector<std::string> args = sshConfigArgs(tools, "/home/me/.ssh/config", p);
    ASSERT_GE(args.size(), 2u);
    // With -F, ssh reads the named file and ignores the system-wide config.
    EXPECT_EQ(args[0], "-F");
    EXPECT_EQ(args[1], "/home/me/.ssh/config");
    std::vector<std::string> options;
    // Walks the arguments after the path in pairs, so i takes 2, 4, 6 and so on. A lone last
    // argument would be skipped here; the even-size check after the loop catches it.
    for (std::size_t i = 2; i + 1 < args.size(); i += 2) {
      EXPECT_EQ(args[i], "-o");
      options.push_back(args[i + 1]);
    }
    EXPECT_EQ(args.size() % 2, 0u);
    // ssh keeps the first value it gets for an option and reads the command line before the file,
    // so a value forced here beats one in the config.
    std::vector<std::string> wanted{"PermitLocalCommand=no", "ProxyUseFdpass=no",
                                    "HostKeyAlias=[myalias]:2222", "CheckHostIP=no",
                                    "VerifyHostKeyDNS=no"};
    // An ssh that does not know an option given with -o stops with an error, so this one is sent
    // only when supported. It belongs in the middle, before ForwardAgent.
    if (knows) wanted.push_back("KnownHostsCommand=none");
    for (const char* o : {"ForwardAgent=no", "ForwardX11=no", "Tunnel=no", "RemoteCommand=none",
                          "RequestTTY=no"})
      wanted.push_back(o);
    EXPECT_EQ(options, wanted);
    EXPECT_EQ(options.size(), knows ? 11u : 10u);
  }
  // Debian's OpenSSH knows the option.
  EXPECT_TRUE(defaultSSHConfigTools().knowsKnownHostsCommand());
}

TEST(resolveSSHConfig, aliasesResolveThroughTheRealSshG) {
  tempFolder home;
  ::mkdir((home / ".ssh").c_str(), 0700);
  // The HostName values cover a change to lower case, the removal of IPv6 brackets, a name that a
  // command line would read as an option, and a name with a slash. The remaining entries set no
  // HostName, so the alias itself is the expected host.
  testing::writeFile(home / ".ssh/config",
                     "Host named\n  HostName Files.Example.COM\n"
                     "Host v6\n  HostName [FE80::1]\n"
                     "Host dash\n  HostName -oProxyCommand=touch\n"
                     "Host slash\n  HostName a/b\n"
                     "Host jump\n  ProxyJump gate.example.com\n"
                     "Host nocommand\n  ProxyCommand none\n"
                     "Host command\n  ProxyCommand nc %h %p\n"
                     "Host portless\n  Port 2200\n",
                     0600);
  struct caseRow {
    std::string alias;
    std::string host;  // empty: refused with `title`
    bool proxy = false;
    std::string title = "";
  };
  const std::string unusable = "Your SSH config names an address Corvidel cannot use";
  const std::vector<caseRow> rows{
      {"named", "files.example.com"},
      {"v6", "fe80::1"},
      {"dash", "", false, unusable},
      {"slash", "", false, unusable},
      {"jump", "jump", true},
      {"nocommand", "nocommand", false},
      {"command", "command", true},
      {"unlisted", "unlisted", false},
      // The profile's port is on the command line, so it wins over the file.
      {"portless", "portless", false},
  };
  sshConfigTools tools = toolsAt(home.path());
  auto file = sshConfigFile(tools);
  ASSERT_TRUE(file) << file.failure().title;
  for (const caseRow& row : rows) {
    SCOPED_TRACE(row.alias);
    auto t = resolveSSHConfig(tools, context(), aliasProfile(row.alias), *file);
    if (row.host.empty()) {
      ASSERT_FALSE(t);
      EXPECT_EQ(t.failure().code, "SSH_CONFIG");
      EXPECT_EQ(t.failure().title, row.title);
      EXPECT_EQ(t.failure().next, "Check the HostName and Port for " + row.alias + " in ~/.ssh/config.");
      continue;
    }
    ASSERT_TRUE(t) << t.failure().title;
    EXPECT_EQ(t->host, row.host);
    EXPECT_EQ(t->port, 2222);
    EXPECT_EQ(t->proxy, row.proxy);
  }

  // A file ssh refuses, and an ssh that cannot be started.
  testing::writeFile(home / ".ssh/config", "Host broken\n  NoSuchKeyword yes\n", 0600);
  // The file was rewritten in place, so the path found earlier still serves and the file check is
  // not run again.
  auto broken = resolveSSHConfig(tools, context(), aliasProfile("broken"), *file);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.failure().code, "SSH_CONFIG");
  EXPECT_EQ(broken.failure().title, "Corvidel could not read your SSH config");
  EXPECT_EQ(broken.failure().next,
            "Run \u201cssh -G broken\u201d in a terminal to see the error, or turn off \u201cUse my "
            "~/.ssh/config\u201d.");
  // Keeps the arguments but starts a program that does not exist. The config on disk is still the
  // broken one and no longer lists "named"; that has no effect, because ssh never gets to read it.
  // The code must differ from the one for a refused file.
  tools.resolve = [](const context& ctx, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"corvidel-no-such-ssh"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(ctx, argv, {});
  };
  auto missing = resolveSSHConfig(tools, context(), aliasProfile("named"), *file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().code, "SSH_MISSING");
}

TEST(sshConfigScanTarget, theAliasAddressIsScannedAndAProxyIsRefused) {
  tempFolder home;
  ::mkdir((home / ".ssh").c_str(), 0700);
  testing::writeFile(home / ".ssh/config",
                     "Host box\n  HostName 127.0.0.1\nHost hidden\n  ProxyJump gate\n", 0600);
  sshConfigTools tools = toolsAt(home.path());
  // No path is passed here, so the config is found through the home set in the tools.
  auto target = sshConfigScanTarget(tools, context(), checked(aliasProfile("box")).value);
  ASSERT_TRUE(target) << target.failure().title;
  EXPECT_EQ(target->first.host, "127.0.0.1");
  EXPECT_EQ(target->first.port, 2222);
  // The second value names the resolved address, unlike the forced HostKeyAlias, which is built
  // from the alias.
  EXPECT_EQ(target->second, "[127.0.0.1]:2222");
  // The same ProxyJump that resolves successfully in the test above is a failure here, reported
  // under its own stage instead of "Connect".
  auto proxied = sshConfigScanTarget(tools, context(), checked(aliasProfile("hidden")).value);
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.failure().code, "PROXY_UNSUPPORTED");
  EXPECT_EQ(proxied.failure().stage, "Verify server");
}

}  // namespace
}  // namespace corvidel
