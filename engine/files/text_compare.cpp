/*
 * Checks the request, reads the local file, then the server file over an SFTP session, and hands
 * both byte strings to compareText. Both reads use the same snapshot rules, differing only in the
 * side a binary refusal names. The first problem ends the run, so the session is opened only once
 * the local file has been read.
 */
#include "files/text_compare.hpp"

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "files/snapshot.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

namespace {

constexpr std::string_view textCompareStage = "Compare text";

problem fileRequired() {
  return issue(std::string(textCompareStage), "FILE_REQUIRED", "Choose a regular file",
               "Links, folders and special files cannot be compared as text.");
}

// Takes the request by value, so putting the folder into `path` leaves the caller's copy alone and
// one check serves both sides.
std::optional<problem> checkItem(itemRequest req, const std::string& folder, bool local) {
  req.path = folder;
  auto [ignored, fault] = validateEntryChange(req, local);
  if (fault) fault->stage = std::string(textCompareStage);
  return fault;
}

}  // namespace

snapshotRules diffSnapshotRules(const std::string& side) {
  snapshotRules rules;
  rules.stage = std::string(textCompareStage);
  rules.limit = diffByteLimit;
  rules.notFile = fileRequired;
  rules.tooLarge = diffTooLarge;
  // The lambda copies `side` because it runs after this function has returned.
  rules.peek = [side](std::string_view header, std::int64_t) -> std::optional<problem> {
    if (header.find('\0') != std::string_view::npos) return diffBinary(side);
    return std::nullopt;
  };
  return rules;
}

result<textDiff> compareTextFiles(const serverAccess& s, const context& ctx, const itemRequest& req) {
  if (req.kind != "file") return fileRequired();
  if (auto p = checkItem(req, req.path, true)) return *p;
  if (auto p = checkItem(req, req.remotePath, false)) return *p;
  if (!isSFTP(req.profile))
    return issue(std::string(textCompareStage), "DIFF_UNAVAILABLE", "Use SFTP to compare text",
                 "Connect using SFTP, or download a copy of the server file and compare it on this computer.");

  auto local = readLocalSnapshot(req.path, req.name, diffSnapshotRules("local"));
  if (!local) return local.takeFailure();
  std::string remote;
  auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, req.profile), diffSessionLimit, false,
                       [&](wire& w) -> std::optional<problem> {
                         auto bytes = readSFTPSnapshot(w, joinPath(req.remotePath, req.name), diffSnapshotRules("remote"));
                         if (!bytes) return bytes.takeFailure();
                         // The callback can return only a problem, so the bytes leave through
                         // `remote`, used only when openSession reports none.
                         remote = std::move(*bytes);
                         return std::nullopt;
                       });
  if (p) return *p;
  return compareText(ctx, *local, remote);
}

}  // namespace corvidel
