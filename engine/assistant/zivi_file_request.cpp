/*
 * Refuses a bad request first, then gives ziviFilePrepare a reader to call once it needs the
 * bytes. Both readers take the same snapshot rules, so a local and a server file meet the same
 * limits. Because the reading sits in a lambda, a name that is blocked is answered without calling
 * it.
 */
#include "assistant/zivi_file_request.hpp"

#include <string>
#include <utility>

#include "core/paths.hpp"
#include "core/profile.hpp"
#include "files/file_actions.hpp"
#include "ssh/ssh.hpp"

namespace corvidel {

snapshotRules ziviSnapshotRules() {
  snapshotRules rules;
  rules.stage = std::string(ziviStage);
  rules.limit = ziviFileMaxBytes;
  rules.notFile = ziviFileNotFile;
  rules.tooLarge = ziviFileTooLarge;
  // Looks only for NUL: the header may end inside a character, so ziviFilePrepare checks the UTF-8
  // on the whole file.
  rules.peek = [](std::string_view header, std::int64_t) -> std::optional<problem> {
    if (header.find('\0') != std::string_view::npos) return ziviFileBinary();
    return std::nullopt;
  };
  return rules;
}

result<ziviFile> ziviFileRequest(const serverAccess& s, const context& ctx, std::string_view side,
                                 const itemRequest& item, const std::optional<ziviLineRange>& range) {
  if (side != "local" && side != "remote")
    return invalidEntry(ziviStage);
  const bool local = side == "local";
  if (auto fault = validateEntryChange(item, local).fault) {
    fault->stage = std::string(ziviStage);
    return *fault;
  }
  if (item.kind != "file") return ziviFileNotFile();
  // Tests only what needs no line count: 5 to 3 is refused here, a start past the last line after
  // the read.
  if (range && (range->from < 1 || range->to < range->from)) return ziviFileRange();
  if (!local && !isSFTP(item.profile))
    return ziviFileNeedsSFTP();

  if (local)
    return ziviFilePrepare(item.name, range,
                           [&] { return readLocalSnapshot(item.path, item.name, ziviSnapshotRules()); });
  return ziviFilePrepare(item.name, range, [&]() -> result<std::string> {
    // The session callback returns only a problem, so the bytes leave through this variable.
    std::string bytes;
    auto p = openSession(s.ssh, ctx, withHeldPassword(s.conns, item.profile), ziviSessionLimit, false,
                         [&](wire& w) -> std::optional<problem> {
                           auto read = readSFTPSnapshot(w, joinPath(item.path, item.name), ziviSnapshotRules());
                           if (!read) return read.takeFailure();
                           bytes = std::move(*read);
                           return std::nullopt;
                         });
    if (p) return *p;
    return bytes;
  });
}

}  // namespace corvidel
