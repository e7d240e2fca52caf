#include "ssh/sftp.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

#include "core/names.hpp"
#include "system/file_io.hpp"


namespace corvidel {

namespace {

// The protocol version we speak; OpenSSH's sftp-server speaks 3 as well.
constexpr std::uint32_t sftpVersion = 3;

error invalidLength() { return error::text("invalid SFTP packet length"); }
error invalidId() { return error::text("invalid SFTP response id"); }
error unexpectedResponse() { return error::text("unexpected SFTP response"); }
error invalidCanonical() { return error::text("invalid canonical path"); }
error dataLength() { return error::text("invalid SFTP data length"); }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
         std::uint32_t(p[3]);
}

void putBE32(char* p, std::uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

// Waits until the pipe is ready for `events` or the session ends: a child
// over a shared master may die without its pipes ending, since the master
// holds their other ends until the server answers.
[[nodiscard]] std::optional<error> awaitPipe(int fd, short events, const context* stop) {
  pollfd p[2] = {{fd, events, 0}, {stop ? stop->cancelFd() : -1, POLLIN, 0}};
  for (;;) {
    auto n = waitOn(p, stop ? 2 : 1, -1);
    if (!n && n.failure().is(EINTR)) continue;
    if (!n) return error::system(n.failure().number(), "poll");
    // Bytes already in the pipe are read before the session's end is
    // taken: a reply the server sent just before it ended is still its
    // answer.
    if (stop && p[1].revents && !(events == POLLIN && (p[0].revents & POLLIN)))
      return stop->err().value_or(error::cancelled());
    return std::nullopt;  // ready, or ended: the next read or write tells
  }
}

bool wouldBlock(const error& e) { return e.is(EAGAIN) || e.is(EWOULDBLOCK); }

// Reads exactly n bytes, first from what was read ahead. Returns how many
// arrived before the end of the stream, or the system's error, or the
// session's end.
fallible<std::size_t> readFull(replyPipe& in, char* out, std::size_t n, const context* stop) {
  std::size_t got = 0;
  while (got < n) {
    if (in.at < in.end) {
      const std::size_t k = std::min(n - got, in.end - in.at);
      std::memcpy(out + got, in.ahead.data() + in.at, k);
      in.at += k;
      got += k;
      continue;
    }
    // A large rest goes straight to its place; a small one comes with
    // whatever follows it in the pipe.
    const bool direct = n - got >= in.ahead.size();
    auto k = direct ? readSome(in.fd, out + got, n - got) : readSome(in.fd, in.ahead.data(), in.ahead.size());
    if (!direct) {
      in.at = 0;
      in.end = k ? *k : 0;
    }
    if (!k) {
      if (wouldBlock(k.failure())) {
        if (auto e = awaitPipe(in.fd, POLLIN, stop)) return *e;
        continue;
      }
      return error::system(k.failure().number(), "read");
    }
    if (*k == 0) break;
    if (direct) got += *k;
  }
  return got;
}

// Writes the head and then the tail, whole, in as few calls as the pipe allows.
[[nodiscard]] std::optional<error> writeAll(int fd, const context* stop, std::string_view head,
                                            std::string_view tail = {}) {
  std::size_t done = 0;
  const std::size_t total = head.size() + tail.size();
  while (done < total) {
    iovec parts[2];
    int count = 0;
    if (done < head.size()) {
      parts[count++] = {const_cast<char*>(head.data() + done), head.size() - done};
      if (!tail.empty()) parts[count++] = {const_cast<char*>(tail.data()), tail.size()};
    } else {
      std::size_t at = done - head.size();
      parts[count++] = {const_cast<char*>(tail.data() + at), tail.size() - at};
    }
    auto k = writeSomeOf(fd, parts, count);
    if (!k) {
      if (wouldBlock(k.failure())) {
        if (auto e = awaitPipe(fd, POLLOUT, stop)) return e;
        continue;
      }
      if (k.failure().is(EPIPE)) return error::closedPipe("write");
      return error::system(k.failure().number(), "write");
    }
    if (*k == 0) return error::text("short write");
    done += *k;
  }
  return std::nullopt;
}

// One packet: length, then type and body.
fallible<receivedPacket> receivePacket(replyPipe& in, const context* stop) {
  unsigned char head[4];
  auto got = readFull(in, reinterpret_cast<char*>(head), 4, stop);
  if (!got) return got.failure();
  if (*got == 0) return error::endOfStream();
  if (*got < 4) return error::unexpectedEnd();
  std::uint32_t length = be32(head);
  if (length == 0 || length > sftpMaxPacket) return invalidLength();
  // A recycled body of the same length is not filled again.
  std::string body = std::move(in.spare);
  body.resize(length);
  got = readFull(in, body.data(), length, stop);
  if (!got) return got.failure();
  if (*got < length) return error::unexpectedEnd();
  auto type = static_cast<std::uint8_t>(body[0]);
  return receivedPacket{type, cursor(std::move(body), 1)};
}

// The packet frame around a body built in `f`: length and type in front.
fields framed(std::uint8_t type) {
  fields f;
  f.u32(0).u8(type);
  return f;
}

// Writes the length in front; `extra` bytes follow the fields.
[[nodiscard]] std::optional<error> finishFrame(fields& f, std::size_t extra = 0) {
  std::string& b = f.bytes();
  if (b.size() - 4 + extra > sftpMaxPacket) return invalidLength();
  putBE32(b.data(), static_cast<std::uint32_t>(b.size() - 4 + extra));
  return std::nullopt;
}

fallible<replyPacket> asReply(fallible<receivedPacket> p) {
  if (!p) return p.failure();
  std::uint32_t id = p->body.u32();
  if (p->body.err()) return invalidId();
  return replyPacket{id, p->type, std::move(p->body)};
}

}  // namespace

error protocolError(int code) {
  return error::sftpStatus(code, "SFTP status " + std::to_string(code));
}

int sftpStatusOf(const error& e) {
  const error* s = e.find(error::kind::sftpStatus);
  return s ? s->number() : 0;
}

std::string attributes::kind() const {
  switch (mode & 0xF000) {
    case 0x4000: return "folder";
    case 0x8000: return "file";
    default: return "other";
  }
}

// --- cursor ------------------------------------------------------------------

bool cursor::need(std::size_t n) {
  if (err_) return false;
  if (remaining() < n) {
    err_ = error::unexpectedEnd();
    pos_ = b_.size();
    return false;
  }
  return true;
}

std::uint32_t cursor::u32() {
  if (!need(4)) return 0;
  auto v = be32(reinterpret_cast<const unsigned char*>(b_.data() + pos_));
  pos_ += 4;
  return v;
}

std::uint64_t cursor::u64() {
  std::uint64_t hi = u32();
  std::uint64_t lo = u32();
  if (err_) return 0;
  return (hi << 32) | lo;
}

std::string cursor::take(std::size_t n) {
  if (!need(n)) return {};
  std::string out = b_.substr(pos_, n);
  pos_ += n;
  return out;
}

std::string_view cursor::blobView() {
  std::uint32_t n = u32();
  if (!need(n)) return {};
  std::string_view out(b_.data() + pos_, n);
  pos_ += n;
  return out;
}

attributes cursor::attrs() {
  attributes a;
  std::uint32_t flags = u32();
  if (flags & sftp::attrSize) {
    a.size = u64();
    a.sizeKnown = !err_;
  }
  if (flags & sftp::attrUIDGID) {
    u32();
    u32();
  }
  if (flags & sftp::attrPermissions) {
    a.mode = u32();
    a.modeKnown = !err_;
    if (!a.modeKnown) a.mode = 0;
  }
  if (flags & sftp::attrTimes) {
    u32();  // access time
    std::uint32_t mtime = u32();
    if (!err_) a.modified = mtime;
  }
  if (flags & sftp::attrExtended) {
    std::uint32_t count = u32();
    // The count is the server's; the loop ends at the first decoding error,
    // so it never runs past the bytes that arrived.
    for (std::uint32_t i = 0; i < count && !err_; ++i) {
      blobView();
      blobView();
    }
  }
  return a;
}

// --- fields ------------------------------------------------------------------

fields& fields::u8(std::uint8_t v) {
  b_.push_back(static_cast<char>(v));
  return *this;
}

fields& fields::u32(std::uint32_t v) {
  char p[4];
  putBE32(p, v);
  b_.append(p, 4);
  return *this;
}

fields& fields::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  return u32(static_cast<std::uint32_t>(v));
}

fields& fields::blob(std::string_view bytes) {
  u32(static_cast<std::uint32_t>(bytes.size()));
  b_.append(bytes);
  return *this;
}

fields& fields::permissionsAndTimes(std::uint32_t mode, std::uint32_t atime,
                                    std::uint32_t mtime) {
  return u32(sftp::attrPermissions | sftp::attrTimes).u32(mode).u32(atime).u32(mtime);
}

// --- framing -----------------------------------------------------------------

wire::wire(int replies, int requests, std::optional<context> session)
    : ctx(std::move(session)), r_(replies), w_(requests), in_(std::make_shared<replyPipe>(replies)) {
  // Without blocking, so that every wait on the pipes also watches the
  // session's end.
  for (int fd : {r_, w_}) (void)setNonBlocking(fd);
}

const context* wire::stopper() const { return ctx ? &*ctx : nullptr; }

std::optional<error> wire::stopped() const {
  if (!ctx) return std::nullopt;
  return ctx->err();
}

std::optional<error> wire::writeHeld() {
  if (held_.empty()) return std::nullopt;
  std::string out = std::exchange(held_, {});
  return writeAll(w_, stopper(), out);
}

std::optional<error> wire::release() {
  holding_ = false;
  return writeHeld();
}

std::optional<error> wire::send(std::uint8_t type, std::string_view body) {
  if (auto e = writeHeld()) return e;
  fields f = framed(type);
  f.bytes().append(body);
  if (auto e = finishFrame(f)) return e;
  // One write per packet, so a packet is never interleaved with another.
  return writeAll(w_, stopper(), f.bytes());
}

fallible<receivedPacket> wire::receive() {
  if (auto e = writeHeld()) return *e;
  return receivePacket(*in_, stopper());
}

std::optional<error> wire::initialize() {
  fields version;
  version.u32(sftpVersion);
  if (auto e = send(sftp::INIT, version.bytes())) return e;
  auto p = receive();
  if (!p) return p.failure();
  cursor& c = p->body;
  std::uint32_t v = c.u32();
  if (p->type != sftp::VERSION || c.err() || v != sftpVersion)
    return error::text("SFTP v3 required");
  while (c.remaining() > 0) {
    std::string name = c.str();
    std::string data = c.str();
    if (c.err()) return *c.err();
    // Only the data "1" announces the version of an extension we know.
    if (data != "1") continue;
    if (name == "hardlink@openssh.com") hardlink = true;
    else if (name == "posix-rename@openssh.com") atomicRename = true;
    else if ((name == "copy-data" || name == "copy-data@openssh.com") && !sftpCopyDataOff)
      copyData = name;
  }
  return std::nullopt;
}

fallible<std::uint32_t> wire::start(std::uint8_t op, const filler& fill, std::string_view tail) {
  if (mux_) return mux_->start(lane_, op, fill, tail);
  if (outOfStep_) return *outOfStep_;
  std::uint32_t id = ++next;
  fields f = framed(op);
  f.u32(id);
  if (fill) fill(f);
  if (auto e = finishFrame(f, tail.size())) return *e;
  if (holding_ && tail.empty()) {
    held_ += f.bytes();
  } else {
    if (auto e = writeHeld()) return *e;
    if (auto e = writeAll(w_, stopper(), f.bytes(), tail)) return *e;
  }
  due_.insert(due_.end(), id);
  return id;
}

fallible<replyPacket> wire::reply() {
  if (mux_) return mux_->reply(lane_);
  auto r = asReply(receive());
  if (r) {
    due_.erase(r->id);
    answered_ = std::max(answered_, r->id);
  }
  return r;
}

void wire::recycle(cursor&& body) {
  if (mux_) return;
  std::string b = std::move(body).release();
  if (b.capacity() <= replyPipe::keptBody) in_->spare = std::move(b);
}

void wire::abandon(const error& why) {
  if (mux_) return mux_->abandon(why);
  outOfStep_ = why;
  dropAnswers();
}

void wire::dropAnswers() {
  while (!due_.empty() && *due_.rbegin() > answered_) {
    auto r = asReply(receive());
    if (!r || due_.erase(r->id) == 0) return;  // the pipe is past reading
    answered_ = std::max(answered_, r->id);
    recycle(std::move(r->body));
  }
}

std::optional<error> wire::settle() {
  if (mux_) return std::nullopt;
  if (outOfStep_) return outOfStep_;
  while (!due_.empty()) {
    auto r = asReply(receive());
    if (!r) {
      outOfStep_ = r.failure();
      return outOfStep_;
    }
    if (due_.erase(r->id) == 0) {
      outOfStep_ = invalidId();
      return outOfStep_;
    }
    answered_ = std::max(answered_, r->id);
  }
  return std::nullopt;
}

// --- lanes -------------------------------------------------------------------

fallible<std::uint32_t> wireMux::start(std::size_t lane, std::uint8_t op, const filler& fill,
                                       std::string_view tail) {
  std::uint32_t id;
  {
    std::lock_guard lock(mu);
    id = ++next;
    routes[id] = lane;
  }
  fields f = framed(op);
  f.u32(id);
  if (fill) fill(f);
  auto e = finishFrame(f, tail.size());
  if (!e) {
    std::lock_guard lock(writing);
    e = writeAll(w, &stop, f.bytes(), tail);
  }
  if (e) {
    // A failed send is that lane's own error; the pipe may still serve others.
    std::lock_guard lock(mu);
    routes.erase(id);
    return *e;
  }
  return id;
}

fallible<replyPacket> wireMux::reply(std::size_t lane) {
  std::unique_lock lock(mu);
  for (;;) {
    auto& inbox = inboxes[lane];
    if (!inbox.empty()) {
      replyPacket p = std::move(inbox.front());
      inbox.pop_front();
      return p;
    }
    if (failure) return *failure;
    if (reading) {
      // Another lane reads; it wakes this one for a reply here, or to read
      // in its place once it got its own.
      waiting[lane] = true;
      wake[lane].wait(lock);
      waiting[lane] = false;
      continue;
    }
    reading = true;
    lock.unlock();
    auto p = asReply(receivePacket(*in, &stop));
    lock.lock();
    reading = false;
    if (p) answered = std::max(answered, p->id);
    if (!p) {
      if (!failure) failure = p.failure();  // a lane that gave up set it first
    } else if (auto route = routes.find(p->id); route == routes.end()) {
      failure = invalidId();
    } else {
      const std::size_t to = route->second;
      inboxes[to].push_back(std::move(*p));
      routes.erase(route);
      if (to != lane) {
        wake[to].notify_one();
        continue;  // still this lane's turn: its own reply is yet to come
      }
    }
    if (failure) {
      for (auto& w : wake) w.notify_one();
      return *failure;
    }
    handOver();
  }
}

void wireMux::abandon(const error& why) {
  bool quiet = false;
  {
    std::lock_guard lock(mu);
    if (!abandoned) abandoned = why;
    if (!failure) failure = why;
    for (auto& w : wake) w.notify_one();
    quiet = routes.empty() || routes.rbegin()->first < answered;
  }
  // Nothing is on its way but what the server skipped: a lane blocked on the
  // pipe would wait for good, and no packet is cut by ending its wait. Else
  // the next packet wakes it.
  if (quiet) stop.cancel();
}

// The reader got its own reply: a lane still waiting with nothing in its
// inbox reads next.
void wireMux::handOver() {
  for (std::size_t i = 0; i < waiting.size(); ++i) {
    if (waiting[i] && inboxes[i].empty()) {
      wake[i].notify_one();
      return;
    }
  }
}

std::optional<error> expect(std::uint8_t type, std::uint8_t want, cursor& c) {
  if (type == sftp::STATUS) {
    std::uint32_t code = c.u32();
    if (c.err()) return *c.err();
    if (code != 0) return protocolError(static_cast<int>(code));
  }
  if (type != want) return unexpectedResponse();
  return std::nullopt;
}

fallible<cursor> wire::call(std::uint8_t op, std::uint8_t want, const filler& fill) {
  auto id = start(op, fill);
  if (!id) return id.failure();
  auto r = reply();
  if (!r) return r.failure();
  if (r->id != *id) return invalidId();
  if (auto e = expect(r->type, want, r->body)) return *e;
  return std::move(r->body);
}

exchangeResult wire::exchange(std::vector<sftpRequest> requests) {
  exchangeResult out;
  out.replies.resize(requests.size());
  out.errors.resize(requests.size());
  std::vector<bool> answered(requests.size(), false);
  std::map<std::uint32_t, std::size_t> outstanding;
  auto endAll = [&](const error& e) {
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (!answered[i]) out.errors[i] = e;
    out.transport = e;
    return out;
  };
  // Every request goes out before the first reply is read, in one write:
  // the caller wants them in flight together (a check and an open, a
  // publish and a removal), and a server that answers the first and ends
  // the session cannot leave the others half sent.
  const bool held = holding_;
  hold();
  std::optional<error> unsent;
  for (std::size_t i = 0; i < requests.size() && !unsent; ++i) {
    auto id = start(requests[i].op, requests[i].fill);
    if (!id) unsent = id.failure();
    else outstanding[*id] = i;
  }
  if (!held) {
    if (auto e = release(); e && !unsent) unsent = e;
  }
  // What was sent is answered first: a reply the server gave before the
  // session ended still counts.
  while (!outstanding.empty()) {
    auto r = reply();
    if (!r) return endAll(r.failure());
    auto it = outstanding.find(r->id);
    if (it == outstanding.end()) return endAll(invalidId());
    std::size_t i = it->second;
    outstanding.erase(it);
    answered[i] = true;
    out.errors[i] = expect(r->type, requests[i].want, r->body);
    out.replies[i] = std::move(r->body);
  }
  if (unsent) return endAll(*unsent);
  return out;
}

// --- one operation per request -----------------------------------------------

fallible<attributes> wire::stat(const std::string& path) {
  auto c = call(sftp::LSTAT, sftp::ATTRS, [&](fields& f) { f.str(path); });
  if (!c) return c.failure();
  attributes a = c->attrs();
  if (c->err()) return *c->err();
  return a;
}

fallible<attributes> wire::fstat(std::string_view handle) {
  auto c = call(sftp::FSTAT, sftp::ATTRS, [&](fields& f) { f.blob(handle); });
  if (!c) return c.failure();
  attributes a = c->attrs();
  if (c->err()) return *c->err();
  return a;
}

std::optional<error> wire::mkdir(const std::string& path, std::optional<std::uint32_t> permissions) {
  auto c = call(sftp::MKDIR, sftp::STATUS, [&](fields& f) {
    f.str(path);
    if (permissions) f.permissions(*permissions & 0777);
    else f.noAttrs();
  });
  if (!c) return c.failure();
  return std::nullopt;
}

fallible<std::string> wire::open(const std::string& path, std::uint32_t flags,
                                 std::optional<std::uint32_t> permissions) {
  auto c = call(sftp::OPEN, sftp::HANDLE, [&](fields& f) {
    f.str(path).u32(flags);
    if (flags & sftp::openCreate) f.permissions(permissions.value_or(0644) & 0777);
    else f.noAttrs();
  });
  if (!c) return c.failure();
  std::string handle = c->blob();
  if (c->err()) return *c->err();
  return handle;
}

std::optional<error> wire::fsetstat(std::string_view handle, std::uint32_t mode) {
  auto c = call(sftp::FSETSTAT, sftp::STATUS,
                [&](fields& f) { f.blob(handle).permissions(mode & 0777); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::setstat(const std::string& path, std::uint32_t mode) {
  auto c = call(sftp::SETSTAT, sftp::STATUS,
                [&](fields& f) { f.str(path).permissions(mode & 07777); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::closeHandle(std::string_view handle) {
  auto c = call(sftp::CLOSE, sftp::STATUS, [&](fields& f) { f.blob(handle); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::remove(const std::string& path) {
  auto c = call(sftp::REMOVE, sftp::STATUS, [&](fields& f) { f.str(path); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::rmdir(const std::string& path) {
  auto c = call(sftp::RMDIR, sftp::STATUS, [&](fields& f) { f.str(path); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::rename(const std::string& from, const std::string& to) {
  auto c = call(sftp::RENAME, sftp::STATUS, [&](fields& f) { f.str(from).str(to); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::publish(const std::string& from, const std::string& to) {
  auto c = call(sftp::EXTENDED, sftp::STATUS,
                [&](fields& f) { f.str("hardlink@openssh.com").str(from).str(to); });
  if (!c) return c.failure();
  return std::nullopt;
}

std::optional<error> wire::replace(const std::string& from, const std::string& to) {
  auto c = call(sftp::EXTENDED, sftp::STATUS,
                [&](fields& f) { f.str("posix-rename@openssh.com").str(from).str(to); });
  if (!c) return c.failure();
  return std::nullopt;
}

fallible<readResult> readData(std::uint8_t type, cursor& c, std::uint32_t limit) {
  if (type == sftp::STATUS) {
    std::uint32_t code = c.u32();
    if (c.err()) return *c.err();
    if (code == sftp::statusEOF) return readResult{{}, true};
    if (code != 0) return protocolError(static_cast<int>(code));
    return unexpectedResponse();
  }
  if (type != sftp::DATA) return unexpectedResponse();
  std::string data = c.blob();
  if (c.err()) return *c.err();
  if (data.empty() || data.size() > limit) return dataLength();
  return readResult{std::move(data), false};
}

fallible<readResult> wire::read(std::string_view handle, std::uint64_t offset) {
  auto id = start(sftp::READ, [&](fields& f) { f.blob(handle).u64(offset).u32(sftpChunk); });
  if (!id) return id.failure();
  auto r = reply();
  if (!r) return r.failure();
  if (r->id != *id) return invalidId();
  return readData(r->type, r->body, sftpChunk);
}

fallible<std::string> wire::realpath(const std::string& path) {
  auto c = call(sftp::REALPATH, sftp::NAME, [&](fields& f) { f.str(path); });
  if (!c) return c.failure();
  return canonicalName(*c);
}

fallible<std::string> canonicalName(cursor& c) {
  std::uint32_t count = c.u32();
  std::string name = c.str();
  if (c.err() || count != 1 || name.empty() || name.front() != '/' || !validUTF8(name))
    return invalidCanonical();
  return name;
}

// --- pipelined requests -----------------------------------------------------

std::optional<error> wire::readDir(std::string_view handle,
                                   const std::function<std::optional<error>(cursor&)>& batch) {
  const std::size_t limit = std::max(1, sftpDirWindow);
  // Two requests first: a small folder costs no extra round trip, a large
  // one soon runs with the full window.
  std::size_t window = std::min<std::size_t>(2, limit);
  std::vector<std::uint32_t> outstanding;
  bool ended = false;
  std::optional<error> failure;
  for (;;) {
    while (!ended && !failure && outstanding.size() < window) {
      if (auto s = stopped()) {
        failure = s;
        break;
      }
      auto id = start(sftp::READDIR, [&](fields& f) { f.blob(handle); });
      if (!id) return id.failure();
      outstanding.push_back(*id);
    }
    if (outstanding.empty()) return failure;
    auto r = reply();
    if (!r) return r.failure();
    auto it = std::find(outstanding.begin(), outstanding.end(), r->id);
    if (it == outstanding.end()) return invalidId();
    outstanding.erase(it);
    if (failure) continue;  // only drained, so the session stays in step
    if (auto e = expect(r->type, sftp::NAME, r->body)) {
      int status = sftpStatusOf(*e);
      if (status == sftp::statusEOF) ended = true;
      else if (!(ended && status != 0)) failure = e;
      continue;
    }
    if (auto e = batch(r->body)) {
      failure = e;
      continue;
    }
    window = std::min(window * 2, limit);
  }
}

std::optional<error> wire::pipelined(
    std::size_t count, const std::function<pathRequest(std::size_t)>& request,
    const std::function<void(std::size_t, cursor&, const std::optional<error>&)>& handle) {
  const std::size_t window = std::max(1, sftpLinkWindow);
  struct pending {
    std::size_t index;
    std::uint8_t want;
  };
  std::map<std::uint32_t, pending> outstanding;
  std::size_t nextIndex = 0;
  std::optional<error> failure;
  for (;;) {
    while (!failure && nextIndex < count && outstanding.size() < window) {
      if (auto s = stopped()) {
        failure = s;
        break;
      }
      pathRequest rq = request(nextIndex);
      auto id = start(rq.op, [&](fields& f) { f.str(rq.path); });
      if (!id) return id.failure();
      outstanding[*id] = {nextIndex, rq.want};
      ++nextIndex;
    }
    if (outstanding.empty()) return failure;
    auto r = reply();
    if (!r) return r.failure();
    auto it = outstanding.find(r->id);
    if (it == outstanding.end()) return invalidId();
    pending p = it->second;
    outstanding.erase(it);
    auto e = expect(r->type, p.want, r->body);
    if (e && sftpStatusOf(*e) == 0) return e;
    handle(p.index, r->body, e);
  }
}

}  // namespace corvidel
