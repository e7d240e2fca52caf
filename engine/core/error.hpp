// The error chain: what a system call, a stream or a protocol reported, with
// the texts of the steps that wrapped it. `explain` reads the chain to choose
// a problem; nothing else needs to look inside.
#pragma once

#include <memory>
#include <string>

namespace corvidel {

class error {
 public:
  enum class kind {
    text,            // a plain text with no cause we can classify
    system,          // a system error number
    end_of_stream,   // the peer ended the stream at a message boundary
    unexpected_end,  // the stream ended in the middle of a message
    closed_pipe,     // a write on a pipe or socket whose reader went away
    sftp_status,     // an SFTP status reply other than OK
    cancelled,       // the operation's context was cancelled
    deadline,        // the operation's context ran out of time
    local,           // arose on this computer (a local file, the speed limit's wait), around its cause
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

  // A new error whose text is `what + ": " + inner text` and whose cause is inner.
  static error wrap(std::string what, error inner);

  kind type() const { return kind_; }
  int number() const { return number_; }  // the errno or the SFTP status
  // The whole text, as it is shown in a log line or a wrapped message.
  std::string message() const;

  // Searches this error and its causes for the first of the given kind.
  const error* find(kind k) const;
  // The innermost system error number in the chain, or 0.
  int systemNumber() const;
  // True when the chain holds this system error number.
  bool is(int errnoValue) const;

 private:
  kind kind_ = kind::text;
  int number_ = 0;
  std::string text_;
  std::shared_ptr<const error> cause_;
};

}  // namespace corvidel
