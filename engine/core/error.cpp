/*
 * Builds errors and answers questions about their chains. Each factory sets a kind with its text
 * or number, and the wrapping ones move the inner error into a shared, constant cause, so copies
 * of an error share the causes below it. The queries walk from the outermost error towards the
 * innermost, reading kinds and numbers rather than texts.
 */
#include "core/error.hpp"

#include <cstring>

namespace corvidel {

namespace {

std::string systemText(int number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that need not be the buffer.
  const char* text = strerror_r(number, buffer, sizeof buffer);
  return text;
}


}  // namespace

error error::text(std::string message) {
  error e;
  e.kind_ = kind::text;
  e.text_ = std::move(message);
  return e;
}

error error::system(int number, std::string what) {
  error e;
  e.kind_ = kind::system;
  e.number_ = number;
  e.text_ = what.empty() ? systemText(number) : what + ": " + systemText(number);
  return e;
}

error error::endOfStream(std::string what) {
  error e;
  e.kind_ = kind::endOfStream;
  e.text_ = what.empty() ? "EOF" : what + ": EOF";
  return e;
}

error error::unexpectedEnd(std::string what) {
  error e;
  e.kind_ = kind::unexpectedEnd;
  e.text_ = what.empty() ? "unexpected EOF" : what + ": unexpected EOF";
  return e;
}

error error::closedPipe(std::string what) {
  error e;
  e.kind_ = kind::closedPipe;
  // Carries EPIPE so that `is` and `systemNumber` treat it like a system error of that number.
  e.number_ = EPIPE;
  e.text_ = what.empty() ? "broken pipe" : what + ": broken pipe";
  return e;
}

error error::sftpStatus(int status, std::string message) {
  error e;
  e.kind_ = kind::sftpStatus;
  e.number_ = status;
  e.text_ = std::move(message);
  return e;
}

error error::cancelled() {
  error e;
  e.kind_ = kind::cancelled;
  e.text_ = "context canceled";
  return e;
}

error error::deadlineExceeded() {
  error e;
  e.kind_ = kind::deadline;
  e.text_ = "context deadline exceeded";
  return e;
}

error error::local(error inner) { return marked(kind::local, std::move(inner)); }

error error::of(kind k, std::string message, int number) {
  error e;
  e.kind_ = k;
  e.number_ = number;
  e.text_ = std::move(message);
  return e;
}

// The text stays empty on purpose: `message` then passes the cause's text through without a
// prefix.
error error::marked(kind k, error inner) {
  error e;
  e.kind_ = k;
  e.cause_ = std::make_shared<const error>(std::move(inner));
  return e;
}

error error::placed(localPlace place, error inner) {
  error e = marked(kind::placed, std::move(inner));
  e.place_ = std::make_shared<const localPlace>(std::move(place));
  return e;
}

const localPlace* error::place() const {
  const error* e = find(kind::placed);
  // The outermost placed error decides. The result points into the chain, so it must not outlive
  // the errors that hold it; it is null too when that error was made by `marked` without a place.
  return e ? e->place_.get() : nullptr;
}

error error::wrap(std::string what, error inner) {
  error e;
  e.kind_ = kind::text;
  e.text_ = std::move(what);
  e.cause_ = std::make_shared<const error>(std::move(inner));
  return e;
}

// Joins the texts from the outside in: wrapping "broken pipe" with "send" gives "send: broken
// pipe", and a marker between the two adds nothing.
std::string error::message() const {
  if (!cause_) return text_;
  std::string inner = cause_->message();
  if (text_.empty()) return inner;
  return text_ + ": " + inner;
}

const error* error::find(kind k) const {
  for (const error* e = this; e; e = e->cause_.get()) {
    if (e->kind_ == k) return e;
  }
  return nullptr;
}

int error::systemNumber() const {
  int number = 0;
  for (const error* e = this; e; e = e->cause_.get()) {
    // Each match overwrites the one before, so the innermost number remains. The kind is checked
    // because `number_` may also hold an SFTP status.
    if (e->kind_ == kind::system || e->kind_ == kind::closedPipe) number = e->number_;
  }
  return number;
}

bool error::is(int errnoValue) const {
  for (const error* e = this; e; e = e->cause_.get()) {
    // Without the kind check, SFTP status 2 would pass for errno 2, ENOENT.
    if ((e->kind_ == kind::system || e->kind_ == kind::closedPipe) && e->number_ == errnoValue)
      return true;
  }
  return false;
}

}  // namespace corvidel
