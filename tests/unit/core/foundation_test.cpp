// The shared foundations: problems, the cancellation context, rooted
// folders, child processes and atomic files.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "system/atomic_file.hpp"
#include "system/child_process.hpp"
#include "core/context.hpp"
#include "core/names.hpp"
#include "core/problem.hpp"
#include "system/rooted.hpp"
#include "refused_syscall.hpp"
#include "test_support.hpp"

namespace corvidel::testing {
namespace {

TEST(Explain, ChoosesByTheWrappedCause) {
  struct row {
    error e;
    const char* code;
    const char* stage;
    bool noRetry = false;  // retrying cannot help
  };
  const row rows[] = {
      {error::wrap("read", error::sftpStatus(2, "No such file")), "SFTP_PATH_NOT_FOUND", "Read"},
      {error::sftpStatus(3, "denied"), "SFTP_PERMISSION_DENIED", "Read"},
      {error::sftpStatus(4, "Failure"), "SFTP_STATUS_4", "Read"},
      // An SFTP status is never a local error, whatever else the chain holds.
      {error::wrap("x", error::sftpStatus(5, "bad")), "SFTP_STATUS_5", "Read"},
      {error::system(EEXIST, "mkdir /a"), "DESTINATION_EXISTS", "Check destination"},
      {error::wrap("rename", error::system(ENOTEMPTY)), "DESTINATION_EXISTS", "Check destination"},
      {error::system(EACCES), "LOCAL_PERMISSION_DENIED", "Read"},
      {error::system(EPERM), "LOCAL_PERMISSION_DENIED", "Read"},
      {error::wrap("open", error::system(ENOENT, "open /x")), "LOCAL_PATH_NOT_FOUND", "Read"},
      {error::wrap("open", error::system(ENOTDIR, "open /f/x")), "LOCAL_NOT_A_FOLDER", "Read"},
      {error::local(error::system(ENAMETOOLONG, "open /long")), "LOCAL_PATH_TOO_LONG", "Read", true},
      // A disk that fills up can be freed and the same request sent again;
      // one that is read-only stays so.
      {error::local(error::system(ENOSPC, "write /d/f")), "LOCAL_DISK_FULL", "Read"},
      {error::wrap("write", error::system(EDQUOT)), "LOCAL_QUOTA_EXCEEDED", "Read"},
      {error::system(EROFS, "open /ro/f"), "LOCAL_READ_ONLY", "Read", true},
      {error::system(EMFILE), "LOCAL_TOO_MANY_FILES", "Read"},
      {error::system(ENFILE), "LOCAL_TOO_MANY_FILES", "Read"},
      {error::sftpStatus(4, "No space left on device"), "SFTP_STATUS_4", "Read"},
      {error::wrap("list", unusableNameError("/srv", "../x")), "TREE_INVALID_NAME", "Read"},
      {error::unexpectedEnd("reply"), "CONNECTION_CLOSED", "Read"},
      {error::endOfStream(), "CONNECTION_CLOSED", "Read"},
      {error::closedPipe(), "CONNECTION_CLOSED", "Read"},
      {error::system(EIO), "OPERATION_FAILED", "Read"},
      {error::text("odd"), "OPERATION_FAILED", "Read"},
  };
  for (const auto& r : rows) {
    problem p = explain("Read", r.e);
    EXPECT_EQ(p.code, r.code) << r.e.message();
    EXPECT_EQ(p.stage, r.stage) << r.e.message();
    EXPECT_EQ(p.noRetry, r.noRetry) << r.e.message();
    EXPECT_FALSE(p.title.empty());
    EXPECT_FALSE(p.next.empty());
  }
  EXPECT_FALSE(explain("Read", std::optional<error>{}).has_value());
  // A hostile name is shown so that it cannot break or flood the line.
  struct shown {
    std::string name, text;
  };
  const shown names[] = {
      {"../x", "\u201C../x\u201D"},
      {"", "an empty name"},
      {std::string("a\0b\nc\\", 6), "\u201Ca\\x00b\\x0Ac\\x5C\u201D"},
      {"bad\xC3", "\u201Cbad\\xC3\u201D"},
      {"\u00E6bl\u00E9", "\u201C\u00E6bl\u00E9\u201D"},
      {std::string(100, 'n'), "\u201C" + std::string(64, 'n') + "\u2026\u201D"},
  };
  for (const auto& n : names) EXPECT_EQ(shownName(n.name), n.text) << n.text;
  EXPECT_EQ(error::wrap("open x", error::system(ENOENT)).message(), "open x: No such file or directory");
}

// A chain marked with the folder it arose in tells that folder, and for a
// full disk the room: free beside needed, and free alone; a store keeps its
// own code and title and says the same of its settings folder.
TEST(Explain, TellsTheFolderAndTheRoomWhereTheyAreKnown) {
  const error full = error::system(ENOSPC, "write");
  auto at = [](std::optional<std::uint64_t> needed, std::optional<std::uint64_t> free) {
    return localPlace{"/mnt/dl", needed, free};
  };
  struct row {
    error e;
    std::string next;
  };
  const row rows[] = {
      {error::placed(at(5 << 20, 1536), full),
       "The disk that holds /mnt/dl is full: 1.5 KB free, 5.0 MB needed. Free some space there or choose a folder on "
       "another disk, then try again."},
      {error::placed(at(std::nullopt, 1023), error::wrap("copy", full)),
       "The disk that holds /mnt/dl is full: 1,023 B free. Free some space there or choose a folder on another disk, "
       "then try again."},
      {error::placed(at(5 << 20, std::nullopt), full),
       "The disk that holds /mnt/dl is full. Free some space there or choose a folder on another disk, then try "
       "again."},
      {full, "Free some space on the disk or choose a folder on another disk, then try again."},
      {error::placed(at(1536, std::nullopt), error::system(EDQUOT)),
       "Your quota is used up on the disk that holds /mnt/dl: 1.5 KB needed. Remove files you no longer need or ask "
       "your administrator for a larger quota, then try again."},
      {error::placed(at(std::nullopt, std::nullopt), error::system(EROFS)),
       "The disk that holds /mnt/dl is mounted read-only, so Corvidel cannot write there. Choose a folder on a disk "
       "you can write to."},
      {error::placed(at(std::uint64_t{5} << 40, std::uint64_t{1} << 50), full),
       "The disk that holds /mnt/dl is full: 1,024.0 TB free, 5.0 TB needed. Free some space there or choose a folder "
       "on another disk, then try again."},
  };
  for (const auto& r : rows) EXPECT_EQ(explain("Write local file", r.e).next, r.next) << r.e.message();

  const problem store = issue("Saved servers", "SITE_STORE", "Could not update saved servers",
                              "Check that Corvidel can access its local settings folder.");
  const localPlace data{"/home/u/.config/corvidel", 2048, 0};
  struct storeRow {
    error e;
    std::string next;
    bool noRetry;
  };
  const storeRow storeRows[] = {
      {error::placed(data, full),
       "The disk that holds Corvidel's settings folder /home/u/.config/corvidel is full: 0 B free, 2.0 KB needed. "
       "Free some space on it, then try again.",
       false},
      {full, "The disk that holds Corvidel's settings folder is full. Free some space on it, then try again.", false},
      {error::placed(data, error::system(EROFS)),
       "Corvidel's settings folder /home/u/.config/corvidel is on a disk mounted read-only. Make that disk writable, "
       "then try again.",
       true},
      {error::system(EMFILE),
       "Too many files are open on this computer. Wait for other transfers to finish or close programs you do not "
       "need, then try again.",
       false},
      {error::system(EACCES), store.next, false},
  };
  for (const auto& r : storeRows) {
    problem p = withStoreCause(store, r.e);
    EXPECT_EQ(p.code, "SITE_STORE");
    EXPECT_EQ(p.title, store.title);
    EXPECT_EQ(p.next, r.next) << r.e.message();
    EXPECT_EQ(p.noRetry, r.noRetry) << r.e.message();
  }
}

TEST(RandomToken, FortyEightHexCharacters) {
  auto a = randomToken(), b = randomToken();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 48u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST(Context, CancelDeadlineParentAndWithoutCancel) {
  context root;
  context child = root.withCancel();
  context detached = child.withoutCancel();
  static const int key = 0;
  context valued = child.withValue(&key, std::make_shared<int>(7));
  EXPECT_FALSE(child.done());
  root.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(valued.done());
  EXPECT_EQ(child.err()->type(), error::kind::cancelled);
  EXPECT_FALSE(detached.done());  // clean-up contexts outlive the cancel
  EXPECT_EQ(*valued.value<int>(&key), 7);
  EXPECT_EQ(valued.withoutCancel().value<int>(&key) != nullptr, true);

  context timed = context().withTimeout(std::chrono::milliseconds(50));
  EXPECT_TRUE(timed.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(timed.err()->type(), error::kind::deadline);

  // A child made from an ended context is ended at once.
  EXPECT_TRUE(root.withCancel().done());
}

TEST(Context, CancelFdAndHooks) {
  context c;
  int fd = c.cancelFd();
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0);
  int calls = 0;
  auto hook = c.onDone([&] { ++calls; });
  auto removed = c.onDone([&] { calls += 100; });
  removed.release();
  std::thread t([&] { c.cancel(); });
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  t.join();
  c.cancel();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto after = c.onDone([&] { ++late; });
  EXPECT_EQ(late, 1);
}

// Work under a grace context hears of the stop at once, while its waits go
// on for the grace and then end with the parent's reason.
TEST(Context, AGraceOutlivesTheParentsEndAndKeepsItsReason) {
  context op;
  context session = op.withGrace(std::chrono::milliseconds(300)).withTimeout(std::chrono::hours(1));
  EXPECT_FALSE(session.stopping());
  op.cancel();
  ASSERT_TRUE(session.stopping());
  EXPECT_EQ(session.stopping()->type(), error::kind::cancelled);
  EXPECT_FALSE(session.done()) << "the grace has only begun";
  EXPECT_TRUE(session.waitFor(std::chrono::seconds(30)));
  EXPECT_EQ(session.err()->type(), error::kind::cancelled);

  // Made after the parent ended, its grace starts at once; its own cancel
  // needs no grace.
  context late = op.withGrace(std::chrono::hours(1));
  EXPECT_TRUE(late.stopping());
  EXPECT_FALSE(late.done());
  late.cancel();
  EXPECT_TRUE(late.done());
}

// An operation's contexts carry limits of up to a day; once the operation is
// over, whichever way it ended, none of them may still wait for its limit,
// or a long run of work grows by every operation it ran.
TEST(Context, AContextThatEndsOrGoesNoLongerWaitsForItsDeadline) {
  constexpr auto day = std::chrono::hours(24);
  struct way {
    const char* name;
    std::function<void(const context& parent, std::optional<context>& timed)> make, finish;
  };
  const way ways[] = {
      {"cancelled", [&](const context& p, auto& t) { t = p.withTimeout(day); }, [](auto&, auto& t) { t->cancel(); }},
      {"its parent ended", [&](const context& p, auto& t) { t = p.withTimeout(day); },
       [](const context& p, auto&) { p.cancel(); }},
      {"dropped before its end", [&](const context& p, auto& t) { t = p.withTimeout(day); },
       [](auto&, auto& t) { t.reset(); }},
      {"a grace whose parent ended, then cancelled", [&](const context& p, auto& t) { t = p.withGrace(day); },
       [](const context& p, auto& t) {
         p.cancel();
         t->cancel();
       }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    const std::size_t before = context::waitingForDeadline();
    context parent;
    std::optional<context> timed;
    w.make(parent, timed);
    // A grace waits only from its parent's end on.
    if (timed->deadline()) {
      EXPECT_GT(context::waitingForDeadline(), before);
    }
    w.finish(parent, timed);
    EXPECT_EQ(context::waitingForDeadline(), before);
  }

  // The service still ends the contexts that reach their deadline.
  context soon = context().withTimeout(std::chrono::milliseconds(50));
  context().withTimeout(day).cancel();
  EXPECT_TRUE(soon.waitFor(std::chrono::seconds(30)));
  EXPECT_EQ(soon.err()->type(), error::kind::deadline);
}

// Request threads end their contexts while the service ends others at their
// deadlines and a stop arrives from yet another thread: every entry leaves
// exactly once, and none is touched after it left (the sanitizer build sees
// that).
TEST(Context, DeadlinesEndedFromManyThreadsAtOnceAllLeave) {
  const std::size_t before = context::waitingForDeadline();
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t)
    workers.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        context parent;
        context soon = parent.withTimeout(std::chrono::microseconds((i * 7 + t) % 2000));
        context day = soon.withTimeout(std::chrono::hours(24));
        context grace = day.withGrace(std::chrono::microseconds(i % 500)).withTimeout(std::chrono::hours(1));
        std::thread stop;
        if (i % 50 == 0) stop = std::thread([&] { parent.cancel(); });
        switch (i % 4) {
          case 0: day.cancel(); break;
          case 1: parent.cancel(); break;
          case 2: break;  // dropped
          case 3: (void)grace.waitFor(std::chrono::microseconds(300)); break;
        }
        if (stop.joinable()) stop.join();
      }
    });
  for (auto& w : workers) w.join();
  // The last short deadlines and graces end on the service's own thread.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (context::waitingForDeadline() > before && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(context::waitingForDeadline(), before);
}

// A root with a file inside, one outside, and a link that climbs out to it.
void climbingTree(const tempFolder& tmp) {
  ASSERT_EQ(::mkdir((tmp / "root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "root/sub").c_str(), 0700), 0);
  writeFile(tmp / "secret", "outside");
  writeFile(tmp / "root/sub/inside", "inside");
  ASSERT_EQ(::symlink("../../secret", (tmp / "root/sub/escape").c_str()), 0);
}

TEST(Rooted, NamesCannotClimbOut) {
  tempFolder tmp;
  ASSERT_NO_FATAL_FAILURE(climbingTree(tmp));
  ASSERT_EQ(::symlink("/etc/passwd", (tmp / "root/absolute").c_str()), 0);
  ASSERT_EQ(::symlink("sub/inside", (tmp / "root/good").c_str()), 0);
  auto root = rooted::open(tmp / "root");
  ASSERT_TRUE(root);
  for (auto bad : {"../secret", "sub/escape", "absolute", "sub/../../secret"}) {
    auto fd = root->openAt(bad, O_RDONLY);
    EXPECT_FALSE(fd) << bad;
  }
  EXPECT_TRUE(root->openAt("good", O_RDONLY));
  EXPECT_FALSE(root->openAt("good", O_RDONLY, 0, rooted::links::never));
  EXPECT_TRUE(root->openAt("sub/inside", O_RDONLY, 0, rooted::links::never));
  auto st = root->lstat("sub/escape");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISLNK(st->st_mode));

  // The handle follows its folder when it is renamed.
  ASSERT_EQ(::rename((tmp / "root").c_str(), (tmp / "moved").c_str()), 0);
  EXPECT_EQ(*root->path(), tmp / "moved");
}

TEST(Rooted, RemoveAllNeverFollowsLinks) {
  tempFolder tmp;
  ASSERT_EQ(::mkdir((tmp / "keep").c_str(), 0700), 0);
  writeFile(tmp / "keep/precious", "x");
  ASSERT_EQ(::mkdir((tmp / "root").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "root/tree").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp / "root/tree/deep").c_str(), 0700), 0);
  writeFile(tmp / "root/tree/deep/f", "x");
  ASSERT_EQ(::symlink((tmp / "keep").c_str(), (tmp / "root/tree/link").c_str()), 0);
  auto root = rooted::open(tmp / "root");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->removeAll("tree"));
  EXPECT_NE(::access((tmp / "root/tree").c_str(), F_OK), 0);
  EXPECT_EQ(readFile(tmp / "keep/precious"), "x");
}

TEST(ChildProcess, ArgumentsStayArgumentsAndNoDescriptorLeaks) {
  tempFolder tmp;
  // Without close-on-exec, as a library may open one: only the spawn's own
  // closing keeps it from the child.
  int leaked = ::open(tmp.path().c_str(), O_RDONLY);
  ASSERT_GE(leaked, 0);
  // A shell metacharacter in an argument is just text.
  auto r = runProgram({"/bin/echo", "a; touch " + (tmp / "pwned"), "$(id)"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "a; touch " + (tmp / "pwned") + " $(id)\n");
  EXPECT_NE(::access((tmp / "pwned").c_str(), F_OK), 0);
  auto fds = runProgram({"/bin/ls", "/proc/self/fd"});
  // 0, 1, 2 and the descriptor ls opens to read the folder.
  EXPECT_EQ(std::count(fds.out.begin(), fds.out.end(), '\n'), 4) << fds.out;
  ::close(leaked);

  auto env = runProgram({"/usr/bin/env"}, environmentWith(environmentWithout(currentEnvironment(), "HOME"), "HOME", "/x"));
  EXPECT_NE(env.out.find("HOME=/x\n"), std::string::npos);

  auto missing = childProcess::spawn({"no-such-program-here"});
  EXPECT_FALSE(missing);
}

TEST(ChildProcess, LauncherLeavesNoZombie) {
  tempFolder tmp;
  EXPECT_FALSE(runLauncher({}).has_value() == false);
  EXPECT_EQ(runLauncher({}).value().message(), "no program to start");
  EXPECT_TRUE(runLauncher({"no-such-program-here"}).has_value());
  ASSERT_FALSE(runLauncher({"/bin/sh", "-c", "echo started > \"$0\"", tmp / "mark"}).has_value());
  for (int i = 0; i < 100 && readFile(tmp / "mark").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(readFile(tmp / "mark"), "started\n");
  // The launched program is not our child: nothing is left to reap.
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, TheSearchPathTakesOnlyAbsoluteFolders) {
  tempFolder here;
  writeFile(here / "corvidel-probe", "#!/bin/sh\necho ran\n", 0755);
  // "sub/.." would reach the probe if a relative element were searched.
  ASSERT_EQ(::mkdir((here / "sub").c_str(), 0755), 0);
  const std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  char savedFolder[4096];
  ASSERT_TRUE(::getcwd(savedFolder, sizeof savedFolder));
  ASSERT_EQ(::chdir(here.path().c_str()), 0);
  // An empty element and relative ones all name the working folder.
  for (const char* path : {":/usr/bin", "/usr/bin:", ".:/usr/bin", "/usr/bin::/bin", "sub/..:/bin"}) {
    ::setenv("PATH", path, 1);
    auto child = childProcess::spawn({"corvidel-probe"});
    EXPECT_FALSE(child) << path;
    if (!child) {
      EXPECT_TRUE(child.failure().find(error::kind::notStarted)) << path;
    }
  }
  ::setenv("PATH", (here.path() + ":/usr/bin").c_str(), 1);
  EXPECT_TRUE(childProcess::spawn({"corvidel-probe"})) << "an absolute folder is searched";
  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(::chdir(savedFolder), 0);
}

TEST(ChildProcess, AssigningOverARunningChildEndsItAndKeepsTheNewOne) {
  spawnOptions o;
  o.pipeStdin = o.pipeStdout = true;
  auto first = childProcess::spawn({"/bin/sleep", "30"});
  auto second = childProcess::spawn({"/bin/cat"}, o);
  ASSERT_TRUE(first && second);
  const pid_t old = first->pid(), kept = second->pid();
  childProcess held = std::move(*first);
  held = std::move(*second);
  EXPECT_EQ(held.pid(), kept);
  // The replaced child was killed and reaped: no such process, not even a zombie.
  EXPECT_EQ(::kill(old, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  ASSERT_EQ(::write(held.in().get(), "echo", 4), 4);
  held.in().reset();
  char buf[8] = {};
  EXPECT_EQ(::read(held.out().get(), buf, sizeof buf), 4);
  EXPECT_EQ(std::string(buf), "echo");
}

// Runs `work` in a child process where the kernel refuses openat2 with
// EPERM, as container profiles that do not know it do; its exit status.
int withoutOpenat2(const std::function<int()>& work) {
  return testing::withSyscallRefused(SYS_openat2, EPERM, work);
}

TEST(Rooted, WithoutOpenat2TheWalkStillKeepsNamesInside) {
  tempFolder tmp;
  ASSERT_NO_FATAL_FAILURE(climbingTree(tmp));
  const std::string folder = tmp / "root";
  int status = withoutOpenat2([&] {
    long refused = ::syscall(SYS_openat2, AT_FDCWD, "/", nullptr, 0);
    if (refused != -1 || errno != EPERM) return 1;  // the filter is in place
    auto root = rooted::open(folder);
    if (!root) return 2;
    if (!root->openAt("sub/inside", O_RDONLY)) return 3;
    if (root->openAt("sub/escape", O_RDONLY) || root->openAt("../secret", O_RDONLY)) return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST(AtomicFile, ReplacesWholeAndPrivate) {
  tempFolder tmp;
  writeFile(tmp / "settings.json", "old");
  ASSERT_FALSE(writeFileAtomic(tmp.path(), "settings.json", "new contents", "settings"));
  EXPECT_EQ(readFile(tmp / "settings.json"), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto root = rooted::open(tmp.path());
  EXPECT_EQ(root->names()->size(), 1u);  // no temporary file left

  std::string out;
  EXPECT_FALSE(readFileLimited(tmp / "settings.json", 100, out));
  EXPECT_EQ(out, "new contents");
  auto big = readFileLimited(tmp / "settings.json", 5, out);
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is(EFBIG));
  auto missing = readFileLimited(tmp / "nothing", 5, out);
  ASSERT_TRUE(missing);
  EXPECT_EQ(explain("Read", *missing).code, "LOCAL_PATH_NOT_FOUND");
  EXPECT_TRUE(writeFileAtomic(tmp / "no-folder", "x", "y", "settings").has_value());
}

}  // namespace
}  // namespace corvidel::testing
