// Content digests on this computer and through OpenSSH's sftp-server over
// pipes: a link in the path, a file that grows or shrinks, another file of
// the same size and time, an unknown size, a FIFO put in place, a bad
// server name that never reaches the server, a stop or a deadline, a large
// server file read with many requests in flight, and a huge one read on
// lanes of its session.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/bandwidth.hpp"
#include "core/digest.hpp"
#include "core/paths.hpp"
#include "ssh/sftp.hpp"
#include "system/child_process.hpp"
#include "system/rooted.hpp"
#include "test_support.hpp"
#include "transfer/content_digest.hpp"
#include "transfer_testing.hpp"
#include "transfer/transfer_progress.hpp"
#include "transfer/verify_tick.hpp"

namespace corvidel {
namespace {

using testing::tempFolder;

entry listed(const std::string& root, const std::string& name) {
  struct stat st {};
  const std::string path = joinPath(root, name);
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  entry e;
  e.name = name;
  e.path = path;
  e.kind = "file";
  e.size = static_cast<std::uint64_t>(st.st_size);
  e.sizeKnown = true;
  e.modified = st.st_mtim.tv_sec;
  return e;
}

std::string codeOf(const result<std::string>& r) { return r ? "none" : r.failure().code; }

// A reader that serves the text in pieces, then end of file.
contentReader serving(std::string text, std::size_t piece = 7) {
  auto left = std::make_shared<std::string>(std::move(text));
  return [left, piece](char* buffer, std::size_t capacity) -> fallible<contentRead> {
    if (left->empty()) return contentRead{0, true};
    const std::size_t n = std::min({piece, capacity, left->size()});
    std::copy(left->begin(), left->begin() + static_cast<std::ptrdiff_t>(n), buffer);
    left->erase(0, n);
    return contentRead{n, false};
  };
}

TEST(ContentDigest, theDigestLoopCountsEveryByte) {
  const context ctx;
  EXPECT_EQ(*hashContent(ctx, 11, serving("hello world")), sha256Hex("hello world"));
  EXPECT_EQ(*hashContent(ctx, 0, serving("")), sha256Hex(""));
  EXPECT_EQ(codeOf(hashContent(ctx, 10, serving("hello world"))), "CONTENT_CHANGED") << "one byte more";
  EXPECT_EQ(codeOf(hashContent(ctx, 12, serving("hello world"))), "CONTENT_CHANGED") << "one byte less";
  auto nothing = [](char*, std::size_t) -> fallible<contentRead> { return contentRead{0, false}; };
  EXPECT_EQ(codeOf(hashContent(ctx, 1, nothing)), "CONTENT_CHANGED") << "no byte and no end";

  const context stopped;
  stopped.cancel();
  EXPECT_EQ(codeOf(hashContent(stopped, 11, serving("hello world"))), "COMPARISON_CANCELLED");
  const context late = context().withTimeout(std::chrono::nanoseconds(1));
  ASSERT_TRUE(late.waitFor(std::chrono::seconds(5)));
  EXPECT_EQ(codeOf(hashContent(late, 11, serving("hello world"))), "COMPARISON_TIMEOUT");
}

TEST(ContentDigest, aLocalFileMustStayTheFileThatWasListed) {
  tempFolder dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  testing::writeFile(dir / "real/a.txt", "contents");
  ASSERT_EQ(::symlink("real", (dir / "linked").c_str()), 0);
  auto root = rooted::open(dir.path());
  ASSERT_TRUE(root);
  const context ctx;

  entry e = listed(dir.path(), "real/a.txt");
  EXPECT_EQ(*hashLocalContent(ctx, *root, e), sha256Hex("contents"));

  entry viaLink = e;
  viaLink.name = "linked/a.txt";
  EXPECT_EQ(codeOf(hashLocalContent(ctx, *root, viaLink)), "CONTENT_CHANGED") << "a parent that is a link";
  for (const char* name : {"../real/a.txt", "real/./a.txt", "/real/a.txt", "real//a.txt", ""}) {
    entry odd = e;
    odd.name = name;
    EXPECT_EQ(codeOf(hashLocalContent(ctx, *root, odd)), "CONTENT_CHANGED") << name;
  }
  entry unknown = e;
  unknown.sizeKnown = false;
  EXPECT_EQ(codeOf(hashLocalContent(ctx, *root, unknown)), "CONTENT_CHANGED");
  entry grown = e;
  grown.size += 1;
  EXPECT_EQ(codeOf(hashLocalContent(ctx, *root, grown)), "CONTENT_CHANGED");

  // Another file of the same size and time takes its place while it is read:
  // the path then names another file number. The swap waits for the first
  // block, which touches the progress.
  const off_t big = off_t(256) << 20;
  for (const char* name : {"real/big.bin", "real/twin.bin"}) {
    const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(::ftruncate(fd, big), 0);
    ::close(fd);
  }
  struct stat original {};
  ASSERT_EQ(::stat((dir / "real/big.bin").c_str(), &original), 0);
  const timespec times[2] = {original.st_atim, original.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "real/twin.bin").c_str(), times, 0), 0);
  transferProgress progress("t", [] {});
  const context reading = withVerifyTick(ctx, progress);
  const std::uint64_t before = progress.marker();
  std::thread swap([&] {
    while (progress.marker() == before) std::this_thread::yield();
    ::rename((dir / "real/twin.bin").c_str(), (dir / "real/big.bin").c_str());
  });
  EXPECT_EQ(codeOf(hashLocalContent(reading, *root, listed(dir.path(), "real/big.bin"))), "CONTENT_CHANGED");
  swap.join();

  // A FIFO in place of the file is refused at once, never waited on.
  ASSERT_EQ(::unlink((dir / "real/a.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "real/a.txt").c_str(), 0600), 0);
  EXPECT_EQ(codeOf(hashLocalContent(ctx, *root, e)), "CONTENT_CHANGED");
}

// OpenSSH's sftp-server on pipes, serving this computer's files.
struct sftpServer {
  childProcess child;
  sftpServer() {
    spawnOptions o;
    o.pipeStdin = o.pipeStdout = true;
    auto c = childProcess::spawn({"/usr/lib/openssh/sftp-server", "-e", "-l", "QUIET"}, o);
    if (c) child = std::move(*c);
  }
  wire session() { return wire(child.out().get(), child.in().get()); }
};

TEST(ContentDigest, aServerFileThroughSftpServer) {
  tempFolder dir;
  ASSERT_EQ(::mkdir((dir / "real").c_str(), 0700), 0);
  const std::string body(100000, 'x');
  testing::writeFile(dir / "real/big.bin", body);
  ASSERT_EQ(::symlink("real", (dir / "linked").c_str()), 0);
  sftpServer server;
  wire w = server.session();
  ASSERT_FALSE(w.initialize());
  const context ctx;

  entry e = listed(dir.path(), "real/big.bin");
  EXPECT_EQ(*hashSFTPContent(ctx, w, dir.path(), e), sha256Hex(body));
  entry viaLink = e;
  viaLink.name = "linked/big.bin";
  viaLink.path = dir / "linked/big.bin";
  EXPECT_EQ(codeOf(hashSFTPContent(ctx, w, dir.path(), viaLink)), "CONTENT_CHANGED");
  entry shrunk = e;
  shrunk.size -= 1;
  EXPECT_EQ(codeOf(hashSFTPContent(ctx, w, dir.path(), shrunk)), "CONTENT_CHANGED");

  // A bad name is refused before any request: this wire has no server.
  int dead[2];
  ASSERT_EQ(::pipe(dead), 0);
  ::close(dead[1]);
  wire nowhere(dead[0], dead[0]);
  for (auto [name, path] : {std::pair{"../big.bin", dir / "../big.bin"}, std::pair{"big.bin", dir / "other.bin"},
                            std::pair{"a\\b", dir / "a\\b"}, std::pair{"..", dir / ".."}}) {
    entry bad = e;
    bad.name = name;
    bad.path = path;
    EXPECT_EQ(codeOf(hashSFTPContent(ctx, nowhere, dir.path(), bad)), "CONTENT_CHANGED") << name;
  }
  ::close(dead[0]);

  const context stopped;
  stopped.cancel();
  EXPECT_EQ(codeOf(hashSFTPContent(stopped, w, dir.path(), e)), "COMPARISON_CANCELLED");
}

// A speed limit that lets every byte pass and counts what is asked of it,
// and stops the work once more than `stopAt` bytes were asked for.
context metered(const context& work, std::shared_ptr<std::uint64_t> asked, std::uint64_t stopAt = UINT64_MAX) {
  auto scope = std::make_shared<bandwidthScope>();
  scope->wait = [work, asked, stopAt](const context& ctx, transferDirection, std::size_t bytes) {
    *asked += bytes;
    if (*asked > stopAt) work.cancel();
    return ctx.err();
  };
  return withBandwidthScope(work, scope);
}

// Many READs in flight, hashed in order: a file of many blocks and a short
// last one hashes to the digest of its bytes on disk under the caller's
// speed limit, a stop in the middle answers the stop, and the session
// serves the next file afterwards.
TEST(ContentDigest, aLargeServerFileHashesInOrder) {
  tempFolder dir;
  const std::size_t size = (std::size_t(9) << 20) + 123;
  testing::writeFile(dir / "large.bin", testing::pattern(size));
  testing::writeFile(dir / "small.bin", "small");
  sftpServer server;
  wire w = server.session();
  ASSERT_FALSE(w.initialize());
  const entry large = listed(dir.path(), "large.bin");

  auto asked = std::make_shared<std::uint64_t>(0);
  auto digest = hashSFTPContent(metered(context().withCancel(), asked), w, dir.path(), large);
  ASSERT_TRUE(digest) << digest.failure().code << ": " << digest.failure().title;
  EXPECT_EQ(*digest, sha256Hex(testing::readFile(dir / "large.bin")));
  EXPECT_GE(*asked, size) << "the speed limit saw every byte";

  *asked = 0;
  const context work = context().withCancel();
  EXPECT_EQ(codeOf(hashSFTPContent(metered(work, asked, 1 << 20), w, dir.path(), large)), "COMPARISON_CANCELLED");
  EXPECT_LT(*asked, size) << "the reading went on after the stop";

  auto next = hashSFTPContent(context(), w, dir.path(), listed(dir.path(), "small.bin"));
  ASSERT_TRUE(next) << next.failure().code << ": " << next.failure().title;
  EXPECT_EQ(*next, sha256Hex("small"));
}

// A file large enough to be read on lanes of the session: the stripes of
// both lanes hash in order to the digest of its bytes on disk, a stop in the
// middle answers the stop with every lane's reading ended, and the session
// serves the next file afterwards.
TEST(ContentDigest, aHugeServerFileReadOnLanesHashesInOrder) {
  tempFolder dir;
  const std::size_t size = (std::size_t(64) << 20) + 100'003;
  testing::writeFile(dir / "huge.bin", testing::pattern(size, 5));
  testing::writeFile(dir / "small.bin", "small");
  sftpServer server;
  wire w = server.session();
  ASSERT_FALSE(w.initialize());
  const entry huge = listed(dir.path(), "huge.bin");

  auto digest = hashSFTPContent(context(), w, dir.path(), huge);
  ASSERT_TRUE(digest) << digest.failure().code << ": " << digest.failure().title;
  EXPECT_EQ(*digest, sha256Hex(testing::readFile(dir / "huge.bin")));

  // Both lanes ask the speed limit, so the count is shared between threads.
  const context work = context().withCancel();
  auto asked = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto scope = std::make_shared<bandwidthScope>();
  scope->wait = [work, asked](const context& ctx, transferDirection, std::size_t bytes) {
    if (asked->fetch_add(bytes) + bytes > (std::uint64_t(8) << 20)) work.cancel();
    return ctx.err();
  };
  EXPECT_EQ(codeOf(hashSFTPContent(withBandwidthScope(work, scope), w, dir.path(), huge)), "COMPARISON_CANCELLED");
  EXPECT_LT(asked->load(), size) << "a lane went on reading after the stop";

  auto next = hashSFTPContent(context(), w, dir.path(), listed(dir.path(), "small.bin"));
  ASSERT_TRUE(next) << next.failure().code << ": " << next.failure().title;
  EXPECT_EQ(*next, sha256Hex("small"));
}

}  // namespace
}  // namespace corvidel
