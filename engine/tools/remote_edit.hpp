// Editing server files on this computer. A session downloads one server file
// into a private folder of the data folder, remembers what the server held
// (size, time and the SHA-256 of what came down), opens the copy in the
// desktop's application for it, and uploads the copy back over the server
// file, refusing while the server file changed since then unless the user
// confirms. The built-in editor reads and saves the same copies.
//
// One lock guards the sessions and every field of them. It is released while
// a download or upload runs; the `uploading` flag keeps a second upload, a
// save of the editor and a close away meanwhile.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bandwidth.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/registry.hpp"
#include "tools/text_edit.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

inline constexpr std::size_t editSessionLimit = 20;
inline constexpr std::int64_t editFileLimit = 50 * 1024 * 1024;  // 52,428,800 bytes
inline constexpr std::chrono::seconds editTransferLimit{300};
// Session folders left by an earlier engine are removed once this old.
inline constexpr std::chrono::seconds editLeftoverAge{7 * 24 * 3600};
inline constexpr std::string_view editFolderName = "edit";

// What the server held at the download or the last upload.
struct editMeta {
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;  // Unix seconds; 0 when unknown
  std::string sha256;         // of the content the session knows on the server

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("size", &editMeta::size), jf::always("sizeKnown", &editMeta::sizeKnown),
                     jf::field("modified", &editMeta::modified), jf::field("sha256", &editMeta::sha256));
  }
};

// EDIT_CONFLICT carries an `editConflict` (core/records.hpp).

struct editSession {
  // What the page sees, in this order.
  std::string id;  // 32 hexadecimal characters; also the session folder's name
  std::string name;
  std::string path;  // the server file
  std::string host;
  std::string protocol;
  std::string connectionId;
  editMeta server;
  bool weakCheck = false;
  bool changed = false;
  bool missing = false;
  bool uploading = false;
  std::int64_t uploaded = 0;  // Unix seconds
  std::int64_t opened = 0;

  // The engine's own: never written out.
  corvidel::profile account;  // checked, with its password
  std::string dir;            // the session folder
  std::string local;          // the local copy
  std::string baseSHA;        // of what the server holds as far as we know
  std::int64_t seenSize = -1;  // the copy as last hashed
  std::int64_t seenMod = 0;    // nanoseconds
  std::string seenSHA;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using s = editSession;
    return jf::table(jf::always("id", &s::id), jf::always("name", &s::name), jf::always("path", &s::path),
                     jf::always("host", &s::host), jf::always("protocol", &s::protocol),
                     jf::field("connectionId", &s::connectionId), jf::always("server", &s::server),
                     jf::field("weakCheck", &s::weakCheck), jf::always("changed", &s::changed),
                     jf::field("missing", &s::missing), jf::field("uploading", &s::uploading),
                     jf::field("uploaded", &s::uploaded), jf::always("opened", &s::opened));
  }
};

// The engine's sessions, for the life of the process.
struct editSessions {
  std::mutex mu;
  std::map<std::string, editSession> m;
  std::once_flag cleanup;
  // Opens a copy in the desktop's application for it (xdg-open); tests
  // replace it.
  std::function<std::optional<error>(const std::string& file)> open;
  // Now; tests move it to see the clean-up.
  std::function<std::chrono::system_clock::time_point()> now;
  // The operating system name the program-file refusal asks with.
  std::string system = "linux";

  editSessions();
};

// Where the sessions work: their registry and the servers' records.
struct editPlace {
  editSessions& sessions;
  serverAccess servers;
  // The speed limit the session's downloads and uploads wait for; none
  // (or a null scope) moves them unlimited.
  std::function<std::shared_ptr<bandwidthScope>()> bandwidth;
  // A download that moves no byte for this long ends (the transfers' limit).
  std::chrono::milliseconds stall = transferStallTimeout;
};

// The page's request to start editing a server file.
struct editTarget {
  corvidel::profile profile;
  std::string path;  // the server folder
  std::string name;
  std::string kind;
  std::string connectionId;
};

struct editStarted {
  editSession session;
  std::optional<problem> notice;  // EDIT_WEAK_CHECK
};

struct editText {
  textDocument doc;
  editSession session;
};

// The `edit` folder of the data folder, made (0700) when missing.
fallible<std::string> prepareEditRoot(const std::string& data);
// A server name that works as a local file name of its own.
bool editLocalName(std::string_view name);
// A file the system would run rather than open.
bool editUnsafeFor(std::string_view system, std::string_view name);

// Removes a session folder and its contents.
[[nodiscard]] std::optional<problem> removeEditDir(const std::string& data, const std::string& dir);
// The local copy, proved to be where the session put it. The caller holds the lock.
struct localCopy {
  std::string path;
  struct stat info {};
};
result<localCopy> checkedLocal(const std::string& data, const editSession& s);
// The copy's SHA-256, read again only when its size or time changed. The
// caller holds the lock.
result<std::string> localHash(const std::string& data, editSession& s);
// Removes leftover session folders of earlier engines; once per process.
void cleanupEdits(editPlace& place);

result<editStarted> editStart(editPlace& place, const context& ctx, const editTarget& target);
result<editSession> editOpen(editPlace& place, const std::string& id);
std::vector<editSession> editStatus(editPlace& place);
result<editSession> editUpload(editPlace& place, const context& ctx, const std::string& id, bool force,
                               const std::string& connectionId);
[[nodiscard]] std::optional<problem> editClose(editPlace& place, const std::string& id);
result<editText> editRead(editPlace& place, const std::string& id);
result<editText> editWrite(editPlace& place, const std::string& id, const textSave& save);

// EDIT_CONFLICT unless the server still holds what the session knows (or
// the user chose to replace it).
[[nodiscard]] std::optional<problem> checkServerUnchanged(const editSession& s, bool missing, bool sizeKnown,
                                                          std::uint64_t size, std::int64_t modified, bool force);
problem editUnsafePath();
// EDIT_CONFLICT: the server file is not what was opened.
problem serverChangedProblem(const editConflict& c);
problem editTooLarge();
// INVALID_NAME: the server file's name cannot be used for its copy here.
problem editNameUnsupported();

// The FTP and FTPS halves (ftp_edit.cpp). The download fills the session's
// server record and weak flag; the upload answers the server's new record.
// Both run on the tab's control connection, whose lock the caller holds.
[[nodiscard]] std::optional<problem> downloadFTPEdit(editPlace& place, const context& ctx, editSession& s,
                                                     transferProgress* progress);
result<editMeta> ftpEditUpload(editPlace& place, const context& ctx, const editSession& s,
                               const std::string& local, bool force, transferProgress* progress);

}  // namespace corvidel
