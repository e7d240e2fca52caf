/*
 * Turns error chains into the problems a user is shown, and supplies random tokens. explain puts a
 * chain through an ordered list of tests, from unusable names and SFTP statuses to local system
 * errors and ended connections, and the first match decides the code. localCause holds the write
 * failures explain reports for a local disk, while withStoreCause maps the same error numbers onto
 * a store's existing problem and replaces its advice. New problems are built by issue, and noRetry
 * is set afterwards where repeating the same request cannot help. randomToken joins randomBytes
 * and hexText and shares no state with the rest.
 */
#include "core/problem.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/names.hpp"
#include "core/number_text.hpp"

namespace corvidel {

namespace {

// "The disk that holds /x is full: 1.0 MB free, 5.0 MB needed.": what was
// needed is told only beside what was free.
std::string fullDiskText(const std::string& what, const localPlace& where) {
  std::string text = "The disk that holds " + what + " is full";
  if (where.free && where.needed)
    text += ": " + describeSize(*where.free) + " free, " + describeSize(*where.needed) + " needed";
  else if (where.free)
    text += ": " + describeSize(*where.free) + " free";
  // The sentence is closed here, so both callers append advice that begins with a space.
  return text + ".";
}

// Shared by localCause and withStoreCause, so a used-up quota gets the same advice from both.
constexpr std::string_view quotaAdvice =
    "Remove files you no longer need or ask your administrator for a larger quota, then try again.";
constexpr std::string_view openFilesAdvice =
    "Wait for other transfers to finish or close programs you do not need, then try again.";

// The causes on this computer that a write can meet, told for any folder.
std::optional<problem> localCause(const std::string& stage, const error& e) {
  // Null when the chain carries no folder, so the branches that name the folder also have a
  // wording without it.
  const localPlace* where = e.place();
  if (e.is(ENOSPC)) {
    // Freeing space helps: the same request may be tried again afterwards.
    return issue(stage, "LOCAL_DISK_FULL", "The disk is full",
                 where ? fullDiskText(where->folder, *where) +
                             " Free some space there or choose a folder on another disk, then try again."
                       : "Free some space on the disk or choose a folder on another disk, then try again.");
  }
  if (e.is(EDQUOT)) {
    // Stays empty without a place, which leaves the advice alone. For the folder /data with 5.0 MB
    // needed it reads "Your quota is used up on the disk that holds /data: 5.0 MB needed. " and
    // the advice follows.
    std::string next;
    if (where) {
      next = "Your quota is used up on the disk that holds " + where->folder;
      if (where->needed) next += ": " + describeSize(*where->needed) + " needed";
      next += ". ";
    }
    return issue(stage, "LOCAL_QUOTA_EXCEEDED", "Your disk quota is used up", next + std::string(quotaAdvice));
  }
  if (e.is(EROFS)) {
    // Nothing the same request can change: the disk stays read-only.
    problem p = issue(stage, "LOCAL_READ_ONLY", "This disk is read-only",
                      where ? "The disk that holds " + where->folder +
                                  " is mounted read-only, so Corvidel cannot write there. Choose a folder on a "
                                  "disk you can write to."
                            : "Choose a folder on a disk you can write to.");
    p.noRetry = true;
    return p;
  }
  // Descriptors come free again as other work ends.
  if (e.is(EMFILE) || e.is(ENFILE))
    return issue(stage, "LOCAL_TOO_MANY_FILES", "Too many files are open on this computer",
                 std::string(openFilesAdvice));
  // No match lets explain go on to its tests for an ended connection.
  return std::nullopt;
}

}  // namespace

// The texts come by value and are moved in, so a caller's temporary is not copied. Flags and
// attachments keep their defaults for the caller to set.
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
  // The pointer leads into this same chain, so the loop below can recognise the marked error by
  // its address.
  const error* unusable = chain.find(error::kind::unusableName);
  // The error of the kind holds the folder; the step that wraps it, the name
  // as a message shows it.
  std::string name;
  // Walks inward from the outermost error and takes the text of the one directly around the marked
  // error. When the marked error heads the chain, nothing wraps it: the name stays empty and
  // unusableNameIn leaves out its "First item" sentence.
  for (const error* e = &chain; e && e != unusable; e = e->cause())
    if (e->cause() == unusable) name = e->ownText();
  return unusableNameIn(stage, unusable ? unusable->message() : std::string(), name);
}

// The order of the tests is part of the result, because one chain can match several of them. A
// chain holding both ENOSPC and a closed pipe, for example, is told as a full disk, since
// localCause is asked before the connection kinds.
problem explain(std::string_view stage, const error& e) {
  const std::string given(stage);
  if (e.find(error::kind::unusableName)) return unusableNameProblem(given, e);
  // Statuses 2 and 3 are SFTP's own "no such file" and "permission denied"; these numbers are
  // counted separately from errno.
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
    // The number is kept in the code although the advice is general: status 4 becomes
    // SFTP_STATUS_4.
    return issue(given, "SFTP_STATUS_" + std::to_string(s->number()),
                 "The server could not complete this step",
                 "Check the server path and permissions. The server did not confirm an exact "
                 "cause.");
  }
  // A taken name is told under this fixed stage instead of the caller's. ENOTEMPTY belongs here
  // because renaming onto a folder that still holds items can fail with it.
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
  if (e.is(ENAMETOOLONG)) {
    // The same path is refused however often it is sent.
    problem p = issue(given, "LOCAL_PATH_TOO_LONG", "This local path is longer than this file system allows",
                      "A name in it can have at most 255 bytes and the whole path 4,096 bytes. Choose a shorter "
                      "name or a folder with a shorter path.");
    p.noRetry = true;
    return p;
  }
  if (auto p = localCause(given, e)) return *p;
  // EPIPE is the system's answer to writing where the reading end is gone, so it counts as an
  // ended connection like the three error kinds.
  if (e.find(error::kind::endOfStream) || e.find(error::kind::unexpectedEnd) ||
      e.find(error::kind::closedPipe) || e.is(EPIPE))
    return issue(given, "CONNECTION_CLOSED", "The connection ended",
                 "Reconnect and check the destination before trying again.");
  return issue(given, "OPERATION_FAILED", "Corvidel could not complete this step",
               "Check the selected path and connection. The exact reason could not be confirmed.");
}

problem withStoreCause(problem p, const error& e) {
  const localPlace* where = e.place();
  // Worded to fit both the start of a sentence, as for a read-only disk, and the middle of one,
  // after "the disk that holds".
  const std::string folder = where ? "Corvidel's settings folder " + where->folder : "Corvidel's settings folder";
  if (e.is(ENOSPC)) {
    // An empty place stands in when the chain has none; the folder's name, if known, is already
    // part of the text passed beside it.
    p.next = fullDiskText(folder, where ? *where : localPlace{}) + " Free some space on it, then try again.";
  } else if (e.is(EDQUOT)) {
    p.next = "Your quota is used up on the disk that holds " + folder + ". " + std::string(quotaAdvice);
  } else if (e.is(EROFS)) {
    p.next = folder + " is on a disk mounted read-only. Make that disk writable, then try again.";
    // The other causes can pass as space, quota or descriptors come free, so this is the one
    // branch that rules out a retry.
    p.noRetry = true;
  } else if (e.is(EMFILE) || e.is(ENFILE)) {
    p.next = "Too many files are open on this computer. " + std::string(openFilesAdvice);
  }
  return p;
}

std::optional<problem> nameLengthProblem(std::string_view stage, std::string_view name) {
  // Bytes count here, not characters: 128 letters "æ" make 256 bytes in UTF-8 and are one byte
  // over the limit.
  if (!overlongName(name)) return std::nullopt;
  // The same name is refused however often it is sent.
  problem p = issue(std::string(stage), "NAME_TOO_LONG", "This name is longer than this file system allows (255 bytes)",
                    "It has " + groupDigits(name.size()) +
                        " bytes. Choose a shorter name: letters such as æ, ø and å take two bytes each, and some "
                        "characters take four.");
  p.noRetry = true;
  return p;
}

std::optional<error> randomBytes(void* out, std::size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  // getrandom may deliver fewer bytes than asked, so the loop moves on by what came: after 16 of
  // 24 bytes, p stands 16 further and n is 8. With n at 0 nothing is read and the call succeeds.
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      // A signal can interrupt the wait before any byte arrives; the same request is then simply
      // repeated.
      if (errno == EINTR) continue;
      // Bytes filled in before the failure stay in the buffer, so a caller must not use it after
      // an error.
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
    // The high four bits come first: 0xa7 gives index 10, "a", then index 7, "7". The bytes must
    // be unsigned, as a negative value shifted right would index before the table.
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0f];
  }
  return out;
}

fallible<std::string> randomToken() {
  unsigned char bytes[24];
  // An error leaves before hexText runs, so a token is never made from a partly filled buffer.
  if (auto e = randomBytes(bytes, sizeof bytes)) return *e;
  return hexText(bytes, sizeof bytes);
}

}  // namespace corvidel
