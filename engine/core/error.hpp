// The error chain: what a system call, a stream or a protocol reported, with
// the texts of the steps that wrapped it. `explain` reads the chain to choose
// a problem; nothing else needs to look inside.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvidel {

// The local folder a write into it failed in, with the room it needed and
// the room its disk had, when known: what a full disk is told with.
struct localPlace {
  std::string folder;
  std::optional<std::uint64_t> needed;  // bytes the step needed there
  std::optional<std::uint64_t> free;    // bytes free on its disk, once the failed step's own are given back
};

class error {
 public:
  enum class kind {
    text,            // a plain text with no cause we can classify
    system,          // a system error number
    endOfStream,   // the peer ended the stream at a message boundary
    unexpectedEnd,  // the stream ended in the middle of a message
    closedPipe,     // a write on a pipe or socket whose reader went away
    sftpStatus,     // an SFTP status reply other than OK
    cancelled,       // the operation's context was cancelled
    deadline,        // the operation's context ran out of time
    local,           // arose on this computer (a local file, the speed limit's wait), around its cause
    notStarted,     // a program could not be run at all (missing, not executable), around its cause
    sizeChanged,    // a file changed its size while it was read
    tooLarge,       // a reply or a record is over its limit
    invalidArgument,  // refused before anything was sent (a line break in an FTP argument)
    trashUnavailable,  // the Trash cannot take this item
    keychain,        // a keyring status other than success; the number is the status
    unusableName,    // a server listed a name that cannot be used here; the text names it and its folder
    unanswered,      // a server answered later requests and left an earlier one unanswered
    placed,          // arose in a known local folder, around its cause; the place is told with it
  };

  error() = default;

  static error text(std::string message);
  // `what` names the step ("open /x"); the system's text is appended.
  static error system(int number, std::string what = {});
  static error endOfStream(std::string what = {});
  static error unexpectedEnd(std::string what = {});
  static error closedPipe(std::string what = {});
  static error sftpStatus(int status, std::string message);
  static error cancelled();
  static error deadlineExceeded();
  // Marks an error as one of this computer, not of the server or the link;
  // the text is the cause's own.
  static error local(error inner);
  // An error of one of the kinds above that carry a text (and a number).
  static error of(kind k, std::string message, int number = 0);
  // Marks an error as one of a kind around its cause; the text is the cause's own.
  static error marked(kind k, error inner);

  // Marks an error with the local folder it arose in; the text is the cause's own.
  static error placed(localPlace place, error inner);

  // A new error whose text is `what + ": " + inner text` and whose cause is inner.
  static error wrap(std::string what, error inner);

  kind type() const { return kind_; }
  int number() const { return number_; }  // the errno or the SFTP status
  // The whole text, as it is shown in a log line or a wrapped message.
  std::string message() const;

  // Searches this error and its causes for the first of the given kind.
  const error* find(kind k) const;
  // The error this one wraps, or none; and this step's own text, without
  // its causes'.
  const error* cause() const { return cause_.get(); }
  const std::string& ownText() const { return text_; }
  // The local folder of the first error of the kind placed in the chain, or none.
  const localPlace* place() const;
  // The innermost system error number in the chain, or 0.
  int systemNumber() const;
  // True when the chain holds this system error number.
  bool is(int errnoValue) const;

 private:
  kind kind_ = kind::text;
  int number_ = 0;
  std::string text_;
  std::shared_ptr<const error> cause_;
  std::shared_ptr<const localPlace> place_;
};

// A value or the reason it could not be made.
template <class T, class E>
class [[nodiscard]] outcome {
 public:
  outcome(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  outcome(E why) : v_(std::move(why)) {}      // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const E& failure() const { return std::get<1>(v_); }
  E&& takeFailure() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// A value or the error that kept it from being made, for the layers below the
// point where a failure is understood well enough to become a problem.
template <class T>
using fallible = outcome<T, error>;

}  // namespace corvidel
