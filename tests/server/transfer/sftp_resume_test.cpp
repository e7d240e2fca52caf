// Resumable SFTP downloads through the `transfer` action against one private
// sshd behind a relay: a cut connection and a stop keep the gap-free
// beginning and say so; the same download then moves only the rest (and the
// tail it checks), and a server file whose tail changed starts over.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include "relayed_engine.hpp"
#include "transfer/partial_download.hpp"
#include "transfer_testing.hpp"

namespace corvidel {
namespace {


constexpr std::size_t fileSize = 8 * 1024 * 1024;
const std::string keptSentence = "The part already downloaded was kept: Resume download continues where it stopped.";

struct keptPart {
  std::string part;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;  // as the record says
};

// The resumable part beside the destination, and its record's offset.
std::optional<keptPart> keptIn(const std::string& folder) {
  std::optional<keptPart> k;
  for (const std::string& name : testing::namesIn(folder)) {
    if (!name.ends_with(".part")) continue;
    k = keptPart{folder + "/" + name};
    struct stat st {};
    if (::stat(k->part.c_str(), &st) == 0) k->size = static_cast<std::uint64_t>(st.st_size);
    auto record = parseJSON(testing::readFile(k->part + ".json"));
    if (record && record->contains("offset")) k->offset = (*record)["offset"].get<std::uint64_t>();
  }
  return k;
}

// The bytes the server read through each handle it closed on `path`, in
// order, from its close lines ('close "PATH" bytes read N written M', or
// 'forced close ...' when the session ended first).
std::vector<std::uint64_t> serverReads(const std::string& log, const std::string& path) {
  std::vector<std::uint64_t> out;
  const std::string mark = "close \"" + path + "\" bytes read ";
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1))
    out.push_back(std::stoull(log.substr(at + mark.size(), 20)));
  return out;
}

class sftpResume : public testing::relayedEngineTest {
 public:
  // OpenSSH's sftp-server logs each handle it closes to a file the test
  // reads (the key user appends to it).
  static void SetUpTestSuite() {
    logs = new testing::tempFolder;
    ::chmod(logs->path().c_str(), 0755);
    testing::writeFile(sftpLog(), "", 0666);
    ::chmod(sftpLog().c_str(), 0666);
    serverOptions.sftpCommand = "exec /usr/lib/openssh/sftp-server -e -l INFO 2>>" + sftpLog();
    relayedEngineTest::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    relayedEngineTest::TearDownTestSuite();
    delete logs;
    logs = nullptr;
  }
  static std::string sftpLog() { return *logs / "sftp.log"; }
  inline static testing::tempFolder* logs = nullptr;

 protected:
  void SetUp() override {
    relayedEngineTest::SetUp();
    if (!IsSkipped() && !HasFailure()) testing::writeFile(there / "big.bin", body, 0644);
  }
  response download(const std::string& id = "") {
    return a.handle(context(), transferRequest("file", "download", there / "big.bin", here.path(), id));
  }
  // Starts the download and ends it midway with `end`, once bytes moved.
  response interrupted(const std::function<void(const std::string& id)>& end) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    relay->pauseAfter(3 * 1024 * 1024);
    auto running = std::async(std::launch::async, [&] { return download(id); });
    EXPECT_TRUE(testing::waitFor([&] { return relay->paused(); }));
    end(id);
    return running.get();
  }
  void expectKeptAndResumable(const response& r) {
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error->resumable) << r.error->code;
    EXPECT_TRUE(r.error->next.ends_with(keptSentence)) << r.error->next;
    auto k = keptIn(here.path());
    ASSERT_TRUE(k);
    EXPECT_GT(k->offset, 0u);
    EXPECT_LT(k->offset, fileSize);
    EXPECT_EQ(k->size, k->offset) << "nothing beyond a gap is kept";
    EXPECT_EQ(testing::readFile(k->part), body.substr(0, k->offset));
    EXPECT_FALSE(testing::readFile(here / "big.bin").size()) << "nothing under the final name";
  }

  const std::string body = testing::pattern(fileSize, 9);
};

TEST_F(sftpResume, aCutKeepsTheBeginningAndTheSameDownloadMovesOnlyTheRest) {
  response cut = interrupted([&](const std::string&) { relay->cut(); });
  expectKeptAndResumable(cut);
  const std::uint64_t offset = keptIn(here.path())->offset;

  relay->resume();
  const std::uint64_t before = relay->forwarded();
  response again = download();
  ASSERT_EQ(testing::codeOf(again.error), "none") << again.error->next;
  const std::uint64_t moved = relay->forwarded() - before;
  EXPECT_EQ(testing::readFile(here / "big.bin"), body);
  ASSERT_TRUE(again.progress);
  EXPECT_EQ(again.progress->resumed, offset);
  EXPECT_EQ(again.progress->bytes, fileSize);
  // The rest and the checked tail, with the connection's own overhead.
  const std::uint64_t rest = fileSize - offset + resumeTailLength;
  EXPECT_LT(moved, rest + rest / 20 + 64 * 1024) << moved << " moved for " << rest;
  EXPECT_EQ(testing::namesIn(here.path()), std::vector<std::string>{"big.bin"}) << "the part and record went";
}

TEST_F(sftpResume, aStopKeepsEveryByteTheServerSentAndTheResumeReadsOnlyTheRestAndTheTail) {
  // Stopped while the server's answers to the READs in flight are on their
  // way: they still land, and are kept.
  response stopped = interrupted([&](const std::string& id) {
    a.transfers.running.find(id)->stop();
    relay->resume();
  });
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->code, "TRANSFER_CANCELLED");
  expectKeptAndResumable(stopped);
  const std::uint64_t offset = keptIn(here.path())->offset;
  const std::string source = there / "big.bin";
  ASSERT_TRUE(testing::waitFor([&] { return serverReads(testing::readFile(sftpLog()), source).size() == 1; },
                               std::chrono::seconds(60)))
      << testing::readFile(sftpLog());
  EXPECT_EQ(serverReads(testing::readFile(sftpLog()), source).front(), offset) << "bytes the server sent were dropped";

  response again = download();
  ASSERT_EQ(testing::codeOf(again.error), "none") << again.error->next;
  EXPECT_EQ(testing::readFile(here / "big.bin"), body);
  ASSERT_TRUE(testing::waitFor([&] { return serverReads(testing::readFile(sftpLog()), source).size() == 2; },
                               std::chrono::seconds(60)));
  EXPECT_EQ(serverReads(testing::readFile(sftpLog()), source).back(), fileSize - offset + resumeTailLength)
      << "the resume reads the rest and the checked tail, nothing more";
}

TEST_F(sftpResume, aStopKeepsTheBeginningAndAChangedTailStartsOver) {
  response stopped = interrupted([&](const std::string& id) { a.transfers.running.find(id)->stop(); });
  ASSERT_TRUE(stopped.error);
  EXPECT_EQ(stopped.error->code, "TRANSFER_CANCELLED");
  expectKeptAndResumable(stopped);
  const std::uint64_t offset = keptIn(here.path())->offset;

  // The same size and time, other bytes just before the kept end.
  relay->resume();
  std::string changed = body;
  changed[offset - 1] ^= 1;
  struct stat st {};
  ASSERT_EQ(::stat((there / "big.bin").c_str(), &st), 0);
  testing::writeFile(there / "big.bin", changed, 0644);
  timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (there / "big.bin").c_str(), times, 0), 0);
  response again = download();
  ASSERT_EQ(testing::codeOf(again.error), "none") << again.error->next;
  EXPECT_EQ(testing::readFile(here / "big.bin"), changed);
  ASSERT_TRUE(again.progress);
  EXPECT_EQ(again.progress->resumed, 0u);
}

}  // namespace
}  // namespace corvidel
