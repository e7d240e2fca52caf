// The SSH File Transfer Protocol, version 3 (draft-ietf-secsh-filexfer-02),
// as a client over the pipes of an OpenSSH child: packet framing, the version
// exchange with the OpenSSH extensions we use, request ids, status and
// attribute decoding and one operation per request.
//
// A `wire` is used by one thread at a time. Several requests may be in flight
// on it (`exchange`, `pipelined`, the READDIR window); replies are matched to
// requests by id only, never by order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/problem.hpp"

namespace corvidel {

// A received packet larger than this is refused before its body is read: the
// largest reply we ask for is a 32 KiB DATA or a NAME batch, and a length
// from a confused or hostile server must not decide how much we allocate.
inline constexpr std::uint32_t sftpMaxPacket = 4 * 1024 * 1024;
// Length of every READ request.
inline constexpr std::uint32_t sftpChunk = 32768;
// Most READDIR requests in flight while a folder is read.
inline constexpr int sftpDirWindow = 16;
// Most STAT, LSTAT and REALPATH requests in flight while links are resolved:
// 64 links at once, two requests each.
inline constexpr int sftpLinkWindow = 128;
// A folder with more items is refused rather than held in memory whole.
inline constexpr std::size_t sftpMaxEntries = 100000;
// Links resolved per listing; a folder of links cannot stall the listing.
inline constexpr std::size_t sftpMaxLinks = 1000;
// Ignores the server's copy-data extension when set.
inline constexpr bool sftpCopyDataOff = false;
// Most READ or WRITE requests in flight in one file transfer: 64 × 32 KiB =
// 2 MiB, so a transfer is bound by the link and not by round trips.
inline constexpr int sftpPipeline = 64;
// Most lanes (threads sharing one session) a caller may ask for.
inline constexpr int sftpMaxLanes = 8;

namespace sftp {
// Packet types.
inline constexpr std::uint8_t INIT = 1, VERSION = 2, OPEN = 3, CLOSE = 4, READ = 5, WRITE = 6,
                              LSTAT = 7, FSTAT = 8, SETSTAT = 9, FSETSTAT = 10, OPENDIR = 11,
                              READDIR = 12, REMOVE = 13, MKDIR = 14, RMDIR = 15, REALPATH = 16,
                              STAT = 17, RENAME = 18, EXTENDED = 200, STATUS = 101, HANDLE = 102,
                              DATA = 103, NAME = 104, ATTRS = 105;
// Open flags.
inline constexpr std::uint32_t openRead = 0x01, openWrite = 0x02, openAppend = 0x04,
                               openCreate = 0x08, openTruncate = 0x10, openExclusive = 0x20;
// Attribute flags.
inline constexpr std::uint32_t attrSize = 0x1, attrUIDGID = 0x2, attrPermissions = 0x4,
                               attrTimes = 0x8, attrExtended = 0x80000000;
// Status codes other callers test for.
inline constexpr int statusEOF = 1, statusNoSuchFile = 2, statusPermissionDenied = 3,
                     statusFailure = 4, statusFileExists = 11;
}  // namespace sftp

// A server status other than OK, as an error: "SFTP status %d".
error protocolError(int code);
// The status code when the error is a server status, else 0.
int sftpStatusOf(const error& e);

// "server file size changed": the server file is not the size the caller
// expected (it shrank, grew, or ended early).
error errSizeChanged();
bool isSizeChanged(const error& e);
// "server left a READ unanswered": a keeper's finding that the server
// answers later READs of the file and holds back an earlier one for good.
// Draining would wait for that reply forever, so `keepFileRange` reads only
// the replies still on their way and gives the session up: every later
// request on it fails the same way.
error errReadUnanswered();
bool isReadUnanswered(const error& e);
// An error that arose on this computer (the speed limit's wait, the caller's
// store, the local source), so a caller can tell it from the server's.
error localError(error inner);
bool isLocalError(const error& e);

// The optional tail of an upload: FSETSTAT and CLOSE sent with the last
// writes, when `ready` agrees.
struct finishWrite {
  // Asked whenever the tail could be sent (maybe more than once) with the
  // bytes sent; none means yes.
  std::function<bool(std::uint64_t sent)> ready;
  std::uint32_t mode = 0;  // permissions for FSETSTAT (masked with 0777)
  bool sent = false;
  std::optional<error> setErr;    // FSETSTAT's result
  std::optional<error> closeErr;  // CLOSE's result
};

struct writeResult {
  std::uint64_t sent = 0;  // bytes sent in WRITE requests
  std::optional<error> err;
};

// Gets each block of a download at its offset, in the order replies arrive.
using blockStore = std::function<std::optional<error>(std::uint64_t offset, std::string_view data)>;
// Gets each block of a download with the reply body it lies in (`length`
// bytes from `at`), in the order replies arrive. The keeper may take the body
// and leave another buffer in its place: the next reply is read into that.
using blockKeeper = std::function<std::optional<error>(std::uint64_t offset, std::string& body,
                                                       std::size_t at, std::size_t length)>;
// Fills up to `capacity` bytes of an upload; 0 at the end of the source.
using blockSource = std::function<fallible<std::size_t>(char* buffer, std::size_t capacity)>;

// What we keep of a server item's attributes.
struct attributes {
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::uint32_t mode = 0;  // type and permission bits as sent
  bool modeKnown = false;
  std::int64_t modified = 0;  // Unix seconds; 0 when absent

  // "folder", "file" or "other" (links, devices, an unknown mode).
  std::string kind() const;
  bool isLink() const { return (mode & 0xF000) == 0xA000; }
};

// A reader over one reply body. Reading past the end sets a sticky error
// (unexpected end of data) and yields zero values.
class cursor {
 public:
  cursor() = default;
  explicit cursor(std::string body, std::size_t start = 0) : b_(std::move(body)), pos_(start) {}

  std::uint32_t u32();
  std::uint64_t u64();
  std::string take(std::size_t n);
  // A string: length, then bytes. The view stays valid while the cursor lives.
  std::string_view blobView();
  std::string blob() { return std::string(blobView()); }
  std::string str() { return blob(); }
  attributes attrs();

  std::size_t remaining() const { return b_.size() - pos_; }
  const std::optional<error>& err() const { return err_; }
  // The body whole, so its buffer can hold the next packet.
  std::string release() && { return std::move(b_); }

 private:
  bool need(std::size_t n);
  std::string b_;
  std::size_t pos_ = 0;
  std::optional<error> err_;
};

// The body of one request under construction.
class fields {
 public:
  fields& u8(std::uint8_t v);
  fields& u32(std::uint32_t v);
  fields& u64(std::uint64_t v);
  fields& blob(std::string_view bytes);
  fields& str(std::string_view text) { return blob(text); }
  // Attribute shapes we write: none, permissions only, permissions and times.
  fields& noAttrs() { return u32(0); }
  fields& permissions(std::uint32_t mode) { return u32(sftp::attrPermissions).u32(mode); }
  fields& permissionsAndTimes(std::uint32_t mode, std::uint32_t atime, std::uint32_t mtime);

  const std::string& bytes() const { return b_; }
  std::string& bytes() { return b_; }

 private:
  std::string b_;
};

using filler = std::function<void(fields&)>;

// One request of `exchange`.
struct sftpRequest {
  std::uint8_t op = 0;
  std::uint8_t want = 0;
  filler fill;
};

struct exchangeResult {
  std::vector<cursor> replies;
  std::vector<std::optional<error>> errors;
  std::optional<error> transport;
};

struct readResult {
  std::string data;
  bool eof = false;
};

struct receivedPacket {
  std::uint8_t type = 0;
  cursor body;
};

struct replyPacket {
  std::uint32_t id = 0;
  std::uint8_t type = 0;
  cursor body;
};

// One request of a `pipelined` run: the body is the path.
struct pathRequest {
  std::uint8_t op = 0;
  std::uint8_t want = 0;
  std::string path;
};

struct wireMux;

// The replies pipe with what was read ahead of the packet being decoded:
// small replies are read in batches, so a window of write acknowledgements
// costs a few reads instead of two per reply. Shared by a session and its
// lanes, since they read the same pipe.
struct replyPipe {
  // At most this much is read ahead of a packet: a window of write
  // acknowledgements (64 of 28 bytes) fits, and of a 32 KiB DATA reply only
  // the first bytes take the detour through the buffer.
  static constexpr std::size_t readAhead = 4096;
  // A body handed back is kept up to this size: a DATA reply to one READ.
  static constexpr std::size_t keptBody = sftpChunk + 1024;
  explicit replyPipe(int descriptor) : fd(descriptor), ahead(readAhead) {}
  const int fd;
  std::vector<char> ahead;
  std::size_t at = 0, end = 0;  // read, not yet decoded
  // The body of a reply already handled: the next packet is read into it,
  // so a stream of DATA replies costs no allocation and no zero fill each.
  std::string spare;
};

// One SFTP session over a child's pipes. The descriptors belong to the caller.
class wire {
 public:
  // Waits on the pipes end with the session: a child over a shared master
  // can die without its pipes ending.
  wire(int replies, int requests, std::optional<context> session = std::nullopt);

  std::uint32_t next = 0;    // the last request id used
  bool hardlink = false;     // hardlink@openssh.com announced
  bool atomicRename = false; // posix-rename@openssh.com announced
  std::string copyData;      // "copy-data" or "copy-data@openssh.com"; empty when absent
  std::optional<context> ctx;  // the session's context; none on a bare session

  // The session context's error once it ended; nothing while it runs.
  [[nodiscard]] std::optional<error> stopped() const;

  // Framing.
  [[nodiscard]] std::optional<error> send(std::uint8_t type, std::string_view body);
  fallible<receivedPacket> receive();

  // The version exchange, once, right after the child started.
  [[nodiscard]] std::optional<error> initialize();

  // Sends one request with the next id; the id. `tail` is sent after the
  // filled fields as it stands (the data of a WRITE, never copied).
  fallible<std::uint32_t> start(std::uint8_t op, const filler& fill, std::string_view tail = {});
  // Reads one reply and its id.
  fallible<replyPacket> reply();
  // Requests started while held (but for a WRITE's data) wait and go out
  // together, before the next reply is read or at `release`: a reply that
  // leads to several requests costs one write, not one per request. A lane
  // writes at once.
  void hold() { holding_ = !mux_; }
  [[nodiscard]] std::optional<error> release();
  // Takes back the body of a reply that was handled, for the next packet to
  // be read into (not on a lane: its pipe is read by whichever lane waits).
  void recycle(cursor&& body);
  // One request and its reply, checked against the wanted type.
  fallible<cursor> call(std::uint8_t op, std::uint8_t want, const filler& fill);
  // Reads and drops every reply still due: a caller that stopped waiting in
  // the middle of an exchange (its context ended) leaves them in flight, and
  // the next request would read one of them as its own. Call it between
  // operations only. Once it fails, every later request fails the same way.
  [[nodiscard]] std::optional<error> settle();
  // Sends every request first, then files each reply under its request.
  exchangeResult exchange(std::vector<sftpRequest> requests);

  // One operation per request.
  fallible<attributes> stat(const std::string& path);  // LSTAT: a final link is not followed
  fallible<attributes> fstat(std::string_view handle);
  // MKDIR with the permission bits when given, else with no attributes.
  [[nodiscard]] std::optional<error> mkdir(const std::string& path,
                                           std::optional<std::uint32_t> permissions = std::nullopt);
  fallible<std::string> open(const std::string& path, std::uint32_t flags,
                             std::optional<std::uint32_t> permissions = std::nullopt);
  [[nodiscard]] std::optional<error> fsetstat(std::string_view handle, std::uint32_t mode);
  // SETSTAT of the permission bits, set-user, set-group and sticky included.
  [[nodiscard]] std::optional<error> setstat(const std::string& path, std::uint32_t mode);
  [[nodiscard]] std::optional<error> closeHandle(std::string_view handle);
  [[nodiscard]] std::optional<error> remove(const std::string& path);
  [[nodiscard]] std::optional<error> rmdir(const std::string& path);
  [[nodiscard]] std::optional<error> rename(const std::string& from, const std::string& to);
  // A second name for an existing file; never replaces (hardlink@openssh.com).
  [[nodiscard]] std::optional<error> publish(const std::string& from, const std::string& to);
  // A rename that replaces the target atomically (posix-rename@openssh.com).
  [[nodiscard]] std::optional<error> replace(const std::string& from, const std::string& to);
  fallible<readResult> read(std::string_view handle, std::uint64_t offset);
  fallible<std::string> realpath(const std::string& path);

  // The windowed READDIR loop; `batch` decodes one NAME reply.
  [[nodiscard]] std::optional<error> readDir(std::string_view handle,
                               const std::function<std::optional<error>(cursor&)>& batch);
  // Runs `count` path requests with at most `sftpLinkWindow` in flight.
  // `handle` gets each reply with no error or a server status.
  [[nodiscard]] std::optional<error> pipelined(
      std::size_t count, const std::function<pathRequest(std::size_t)>& request,
      const std::function<void(std::size_t, cursor&, const std::optional<error>&)>& handle);

  // Pipelined file data (sftp_pipeline.cpp). Reads the bytes from `start` to
  // `size` of an open file into the store, with `sftpPipeline` READs in
  // flight; a file that is not exactly `size` long is errSizeChanged. With
  // `pace`, that context's stop and speed limit govern the reading in place
  // of the session's own context (whose end still ends it).
  [[nodiscard]] std::optional<error> readFileFrom(std::string_view handle, std::uint64_t start,
                                    std::uint64_t size, const blockStore& store,
                                    const context* pace = nullptr);
  [[nodiscard]] std::optional<error> readFile(std::string_view handle, std::uint64_t size,
                                const blockStore& store, const context* pace = nullptr) {
    return readFileFrom(handle, 0, size, store, pace);
  }
  // The bytes from `start` up to `until` of an open file `size` long, each
  // block handed over in the reply that brought it. Only a range that ends
  // at `size` asks for the end of file; a file that is shorter than `until`
  // is errSizeChanged. A keeper's errReadUnanswered ends the reading at once,
  // with the session given up.
  [[nodiscard]] std::optional<error> keepFileRange(std::string_view handle, std::uint64_t start,
                                                   std::uint64_t until, std::uint64_t size,
                                                   const blockKeeper& keep, const context* pace = nullptr);
  // Writes the source from offset 0 into an open file; `written` gets the
  // length of each acknowledged WRITE; the tail, when given, goes out with
  // the last writes.
  writeResult writeFile(std::string_view handle, const blockSource& source,
                        const std::function<void(std::uint64_t)>& written,
                        finishWrite* tail = nullptr);
  // Runs `use` on n lanes at once, each a session view of its own that shares
  // this session's pipes; returns when every call has returned. Below 2 it
  // calls `use` with the session itself.
  void lanes(int n, const std::function<void(wire&)>& use);

 private:
  const context* stopper() const;
  // Takes the session out of step for good (on a lane: every lane's, once
  // the lanes end), after the replies still on their way were read.
  void abandon(const error& why);
  // Reads and drops the replies due but those the server skipped: requests
  // older than the last one it answered, which it may never answer. After
  // that nothing more is on its way, so the session ends cleanly.
  void dropAnswers();
  int r_, w_;
  std::shared_ptr<replyPipe> in_;
  std::set<std::uint32_t> due_;    // ids sent whose reply was not read yet (not on a lane)
  std::uint32_t answered_ = 0;     // the last id whose reply was read
  std::optional<error> outOfStep_;  // what made `settle` fail
  bool holding_ = false;
  std::string held_;               // requests framed and not yet written
  [[nodiscard]] std::optional<error> writeHeld();
  std::shared_ptr<wireMux> mux_;  // set on a lane
  std::size_t lane_ = 0;
};

// The state the lanes of one session share: the pipes, one id counter and a
// reply router. One lane at a time reads the pipe, until its own reply came:
// each reply for another lane goes to that lane's inbox and wakes that lane
// alone, and a reader that leaves wakes one waiting lane to read next.
struct wireMux {
  wireMux(std::shared_ptr<replyPipe> replies, int requests, std::uint32_t last, std::size_t lanes,
          const std::optional<context>& session)
      : in(std::move(replies)),
        w(requests),
        stop((session ? *session : context()).withCancel()),
        next(last),
        inboxes(lanes),
        wake(lanes),
        waiting(lanes, false) {}

  fallible<std::uint32_t> start(std::size_t lane, std::uint8_t op, const filler& fill,
                                std::string_view tail);
  fallible<replyPacket> reply(std::size_t lane);

  // Read only by the lane that holds `reading`.
  const std::shared_ptr<replyPipe> in;
  const int w;
  // Ends every wait on the pipes: the session's end, or the lanes giving the
  // session up.
  const context stop;
  std::mutex writing;  // held while one packet is written
  // Guards everything below, and is never held while the pipe is read or written.
  std::mutex mu;
  bool reading = false;          // one lane is reading from the pipe
  std::optional<error> failure;  // sticky: once set, every lane's next reply fails with it
  std::uint32_t next;            // the last request id used by any lane
  std::map<std::uint32_t, std::size_t> routes;  // request id → lane
  std::vector<std::deque<replyPacket>> inboxes;
  std::vector<std::condition_variable> wake;  // one per lane
  std::vector<bool> waiting;                  // the lane waits for its inbox or its turn to read
  std::uint32_t answered = 0;                 // the last id whose reply was read
  std::optional<error> abandoned;             // why a lane gave the session up

  // A lane found a reply that will never come: every lane's next reply
  // fails, and the session drops what is still on its way once they end.
  void abandon(const error& why);

 private:
  void handOver();
};

// Checks a reply against the wanted type: a STATUS is decoded first (a code
// other than 0 is that status), then the type must match.
[[nodiscard]] std::optional<error> expect(std::uint8_t type, std::uint8_t want, cursor& c);
// The one absolute name of a REALPATH reply.
fallible<std::string> canonicalName(cursor& c);
// A DATA reply of at most `limit` bytes, or the end-of-file indication.
fallible<readResult> readData(std::uint8_t type, cursor& c, std::uint32_t limit);

}  // namespace corvidel
