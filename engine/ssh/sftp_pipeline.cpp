// Pipelined file data over one SFTP session, and lanes: several threads on
// one session. Requests are {offset, length} records matched by id; after a
// failure nothing new is sent and what is outstanding is drained, so the
// session stays usable for the caller's clean-up. A server that leaves a READ
// unanswered for good cannot be drained: what it still sends is read, and
// the session is given up.
#include <algorithm>
#include <deque>
#include <thread>
#include <vector>

#include "core/bandwidth.hpp"
#include "ssh/sftp.hpp"

namespace corvidel {

namespace {

constexpr const char* sizeChangedText = "server file size changed";
constexpr const char* readUnansweredText = "server left a READ unanswered";

error pipelineInvalidId() { return error::text("invalid SFTP response id"); }
error pipelineUnexpectedResponse() { return error::text("unexpected SFTP response"); }
error pipelineDataLength() { return error::text("invalid SFTP data length"); }

// One READ in flight.
struct readRequest {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

std::size_t window() { return static_cast<std::size_t>(std::max(1, sftpPipeline)); }

}  // namespace

error errSizeChanged() { return error::of(error::kind::sizeChanged, sizeChangedText); }

bool isSizeChanged(const error& e) { return e.find(error::kind::sizeChanged) != nullptr; }

error errReadUnanswered() { return error::of(error::kind::unanswered, readUnansweredText); }

bool isReadUnanswered(const error& e) { return e.find(error::kind::unanswered) != nullptr; }

error localError(error inner) { return error::local(std::move(inner)); }

bool isLocalError(const error& e) { return e.find(error::kind::local) != nullptr; }

std::optional<error> wire::readFileFrom(std::string_view handle, std::uint64_t from,
                                        std::uint64_t size, const blockStore& store,
                                        const context* pace) {
  return keepFileRange(
      handle, from, size, size,
      [&store](std::uint64_t offset, std::string& body, std::size_t at, std::size_t length) {
        return store(offset, std::string_view(body).substr(at, length));
      },
      pace);
}

std::optional<error> wire::keepFileRange(std::string_view handle, std::uint64_t from,
                                         std::uint64_t until, std::uint64_t size,
                                         const blockKeeper& keep, const context* pace) {
  if (from > until || until > size) return errSizeChanged();
  // A range short of the end needs no READ at the end: its last byte is known.
  const bool toEnd = until == size;
  const context* governor = pace ? pace : stopper();
  std::map<std::uint32_t, readRequest> outstanding;
  std::deque<readRequest> again;  // the rest of short replies, sent first
  std::uint64_t nextOffset = from;
  bool blocksLeft = true;
  bool endSeen = !toEnd;
  std::optional<error> failure;
  // After a stop, the data of the READs in flight is still stored while it
  // comes (the session outlives a stop by its grace): what the server
  // already sent is kept, not read again by a resume.
  bool keepArriving = false;
  for (;;) {
    if (!failure && governor) {
      if (auto e = governor->stopping()) {
        failure = localError(*e);
        keepArriving = true;
      }
    }
    while (!failure && outstanding.size() < window() && (blocksLeft || !again.empty())) {
      if (auto e = stopped()) {
        failure = localError(*e);
        break;
      }
      if (auto e = pace ? pace->err() : std::nullopt) {
        failure = localError(*e);
        break;
      }
      readRequest rq;
      if (!again.empty()) {
        rq = again.front();
        again.pop_front();
      } else if (nextOffset >= until) {
        blocksLeft = false;
        if (!toEnd) break;
        // One READ at the end itself must answer end of file, so a file that
        // grew is noticed.
        rq = {size, sftpChunk};
      } else {
        // A range short of the end asks for none of the next range's bytes.
        const std::uint64_t left = until - nextOffset;
        rq = {nextOffset, toEnd ? sftpChunk : static_cast<std::uint32_t>(std::min<std::uint64_t>(sftpChunk, left))};
        nextOffset += rq.length;
      }
      if (governor) {
        if (auto e = throttle(*governor, transferDirection::download, rq.length)) {
          failure = localError(*e);
          break;
        }
      }
      auto id = start(sftp::READ,
                      [&](fields& f) { f.blob(handle).u64(rq.offset).u32(rq.length); });
      if (!id) return id.failure();
      outstanding[*id] = rq;
    }
    if (outstanding.empty()) {
      if (failure) return failure;
      if (endSeen) return std::nullopt;
      return errSizeChanged();
    }

    auto r = reply();
    if (!r) return r.failure();
    auto it = outstanding.find(r->id);
    if (it == outstanding.end()) return pipelineInvalidId();
    const readRequest rq = it->second;
    outstanding.erase(it);
    if (failure && !keepArriving) continue;  // only drained

    // A fault of this reply; after a stop it only ends the keeping.
    std::optional<error> fault;
    cursor& c = r->body;
    if (r->type == sftp::STATUS) {
      std::uint32_t code = c.u32();
      if (c.err()) fault = *c.err();
      else if (code == sftp::statusEOF) {
        if (rq.offset != size) fault = errSizeChanged();  // it shrank
        endSeen = true;
      } else if (code != 0) fault = protocolError(static_cast<int>(code));
      else fault = pipelineUnexpectedResponse();
    } else if (r->type != sftp::DATA) {
      fault = pipelineUnexpectedResponse();
    } else {
      std::string_view data = c.blobView();
      if (c.err()) fault = *c.err();
      else if (data.empty() || data.size() > rq.length) fault = pipelineDataLength();
      else if (data.size() > size - rq.offset) fault = errSizeChanged();  // it grew
      else {
        // The bytes by their place in the body (the data ends it): a short
        // body lives inside the string and moves with it.
        const std::size_t length = data.size();
        const std::size_t rest = c.remaining();
        std::string body = std::move(c).release();
        const std::size_t at = body.size() - rest - length;
        auto e = keep(rq.offset, body, at, length);
        if (e && isReadUnanswered(*e)) {
          // Draining would wait for a reply that never comes: only what is
          // on its way is read, and no later request is sent to read a late
          // reply as its own.
          abandon(*e);
          return e;
        }
        if (e) fault = localError(*e);
        else if (const std::uint64_t end = rq.offset + length; length < rq.length && end < until && !failure)
          again.push_back({end, static_cast<std::uint32_t>(rq.length - length)});
        c = cursor(std::move(body));
      }
    }
    recycle(std::move(c));
    if (!fault) continue;
    if (failure) keepArriving = false;
    else failure = fault;
  }
}

writeResult wire::writeFile(std::string_view handle, const blockSource& source,
                            const std::function<void(std::uint64_t)>& written, finishWrite* tail) {
  writeResult out;
  std::map<std::uint32_t, std::uint32_t> outstanding;  // id → length of the WRITE
  std::uint32_t setId = 0, closeId = 0;
  bool setPending = false, closePending = false;
  // One buffer serves every WRITE: each packet is written out before the
  // buffer is filled again.
  std::vector<char> buffer(sftpChunk);
  bool more = true;
  std::optional<error> failure;
  for (;;) {
    while (!failure && more && outstanding.size() < window()) {
      if (auto e = stopped()) {
        failure = localError(*e);
        break;
      }
      auto got = source(buffer.data(), buffer.size());
      if (!got) {
        failure = localError(got.failure());
        break;
      }
      if (*got == 0) {
        more = false;
        break;
      }
      const auto length = static_cast<std::uint32_t>(*got);
      if (ctx) {
        if (auto e = throttle(*ctx, transferDirection::upload, length)) {
          failure = localError(*e);
          break;
        }
      }
      const std::uint64_t offset = out.sent;
      auto id = start(
          sftp::WRITE, [&](fields& f) { f.blob(handle).u64(offset).u32(length); },
          std::string_view(buffer.data(), length));
      if (!id) {
        out.err = id.failure();
        return out;
      }
      outstanding[*id] = length;
      out.sent += length;
    }

    const std::size_t room = std::max<std::size_t>(window(), 2);
    if (tail && !tail->sent && !more && !failure && room >= outstanding.size() + 2 &&
        (!tail->ready || tail->ready(out.sent))) {
      tail->sent = true;
      auto s = start(sftp::FSETSTAT,
                     [&](fields& f) { f.blob(handle).permissions(tail->mode & 0777); });
      if (!s) {
        out.err = s.failure();
        return out;
      }
      setId = *s;
      setPending = true;
      auto c = start(sftp::CLOSE, [&](fields& f) { f.blob(handle); });
      if (!c) {
        out.err = c.failure();
        return out;
      }
      closeId = *c;
      closePending = true;
    }

    if (outstanding.empty() && !setPending && !closePending) {
      out.err = failure;
      return out;
    }
    auto r = reply();
    if (!r) {
      out.err = r.failure();
      return out;
    }
    if (setPending && r->id == setId) {
      tail->setErr = expect(r->type, sftp::STATUS, r->body);
      setPending = false;
      continue;
    }
    if (closePending && r->id == closeId) {
      tail->closeErr = expect(r->type, sftp::STATUS, r->body);
      closePending = false;
      continue;
    }
    auto it = outstanding.find(r->id);
    if (it == outstanding.end()) {
      out.err = pipelineInvalidId();
      return out;
    }
    const std::uint32_t length = it->second;
    outstanding.erase(it);
    if (failure) continue;  // only drained
    if (auto e = expect(r->type, sftp::STATUS, r->body)) {
      failure = e;
      continue;
    }
    if (written) written(length);
  }
}

void wire::lanes(int n, const std::function<void(wire&)>& use) {
  if (n < 2 || mux_) {
    use(*this);
    return;
  }
  // Lanes write at once: what this session held goes out first.
  if (auto e = release()) outOfStep_ = e;
  const auto count = static_cast<std::size_t>(std::min(n, sftpMaxLanes));
  auto mux = std::make_shared<wireMux>(in_, w_, next, count, ctx);
  std::deque<wire> views;
  for (std::size_t i = 0; i < count; ++i) {
    wire& lane = views.emplace_back(r_, w_, ctx);
    lane.hardlink = hardlink;
    lane.atomicRename = atomicRename;
    lane.copyData = copyData;
    lane.mux_ = mux;
    lane.lane_ = i;
  }
  {
    std::vector<std::jthread> threads;
    std::vector<std::size_t> inline_;  // lanes whose thread could not start
    for (std::size_t i = 0; i < count; ++i) {
      try {
        threads.emplace_back([&use, &lane = views[i]] { use(lane); });
      } catch (const std::system_error&) {
        inline_.push_back(i);
      }
    }
    for (std::size_t i : inline_) use(views[i]);
  }
  // Ids never repeat on the session; what a lane left unanswered is still due,
  // and a session a lane gave up is given up.
  std::optional<error> abandoned;
  {
    std::lock_guard lock(mux->mu);
    next = mux->next;
    for (const auto& route : mux->routes) due_.insert(route.first);
    answered_ = std::max(answered_, mux->answered);
    abandoned = mux->abandoned;
  }
  if (abandoned) abandon(*abandoned);
}

}  // namespace corvidel
