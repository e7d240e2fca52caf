#include "core/problem.hpp"

#include <sys/random.h>

#include <cerrno>

namespace corvidel {

problem issue(std::string stage, std::string code, std::string title, std::string next) {
  problem p;
  p.stage = std::move(stage);
  p.code = std::move(code);
  p.title = std::move(title);
  p.next = std::move(next);
  return p;
}

problem warningIssue(std::string stage, std::string code, std::string title, std::string next) {
  problem p = issue(std::move(stage), std::move(code), std::move(title), std::move(next));
  p.warning = true;
  return p;
}

problem busyProblem() {
  return issue("Wait", "BUSY", "Corvidel is working on another request",
               "Wait for it to finish, then try again.");
}

problem unknownActionProblem() {
  return issue("Request", "UNKNOWN_ACTION", "This action is unavailable",
               "Return to Files and try again.");
}

problem destinationFileExists(std::string_view stage) {
  return issue(std::string(stage), "DESTINATION_EXISTS", "A file with this name already exists",
               "The original file was kept. Choose another destination folder or rename the "
               "source file.");
}

problem unusableNameIn(std::string_view stage, std::string_view folder, std::string_view firstName) {
  std::string next = "Check the names in " + std::string(folder) + " before transferring again.";
  if (!firstName.empty()) next += " First item: " + std::string(firstName) + ".";
  return issue(std::string(stage), "TREE_INVALID_NAME", "A source name cannot be copied", std::move(next));
}

problem unusableNameProblem(std::string_view stage, const error& chain) {
  const error* unusable = chain.find(error::kind::unusableName);
  // The error of the kind holds the folder; the step that wraps it, the name
  // as a message shows it.
  std::string name;
  for (const error* e = &chain; e && e != unusable; e = e->cause())
    if (e->cause() == unusable) name = e->ownText();
  return unusableNameIn(stage, unusable ? unusable->message() : std::string(), name);
}

problem explain(std::string_view stage, const error& e) {
  const std::string given(stage);
  if (e.find(error::kind::unusableName)) return unusableNameProblem(given, e);
  if (const error* s = e.find(error::kind::sftpStatus)) {
    // SFTP statuses come first: a server's "no such file" is never reported
    // as a problem of this computer, whatever its text says.
    if (s->number() == 2)
      return issue(given, "SFTP_PATH_NOT_FOUND", "The server could not find this path",
                   "Refresh the server folder and select the file or folder again.");
    if (s->number() == 3)
      return issue(given, "SFTP_PERMISSION_DENIED", "The server denied access",
                   "Choose a server folder you can access or ask your hosting provider to check "
                   "your permissions.");
    return issue(given, "SFTP_STATUS_" + std::to_string(s->number()),
                 "The server could not complete this step",
                 "Check the server path and permissions. The server did not confirm an exact "
                 "cause.");
  }
  if (e.is(EEXIST) || e.is(ENOTEMPTY)) return destinationFileExists("Check destination");
  if (e.is(EACCES) || e.is(EPERM))
    return issue(given, "LOCAL_PERMISSION_DENIED", "Your computer denied access",
                 "Choose a local path you can access, then try again.");
  if (e.is(ENOENT))
    return issue(given, "LOCAL_PATH_NOT_FOUND", "The local path was not found",
                 "Refresh the local folder and select the current file or folder.");
  if (e.is(ENOTDIR))
    return issue(given, "LOCAL_NOT_A_FOLDER", "A part of this local path is not a folder",
                 "Refresh the local folder and choose a folder, then try again.");
  if (e.is(ENAMETOOLONG))
    return issue(given, "LOCAL_PATH_TOO_LONG", "This local path is too long",
                 "Choose a shorter name or a folder with a shorter path, then try again.");
  if (e.find(error::kind::endOfStream) || e.find(error::kind::unexpectedEnd) ||
      e.find(error::kind::closedPipe) || e.is(EPIPE))
    return issue(given, "CONNECTION_CLOSED", "The connection ended",
                 "Reconnect and check the destination before trying again.");
  return issue(given, "OPERATION_FAILED", "Corvidel could not complete this step",
               "Check the selected path and connection. The exact reason could not be confirmed.");
}

std::optional<error> randomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return error::system(errno, "read random source");
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return std::nullopt;
}

std::string hexText(const unsigned char* bytes, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

fallible<std::string> randomToken() {
  unsigned char bytes[24];
  if (auto e = randomBytes(bytes, sizeof bytes)) return *e;
  return hexText(bytes, sizeof bytes);
}

}  // namespace corvidel
