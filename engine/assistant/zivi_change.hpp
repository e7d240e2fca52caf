// A change the assistant suggested for a file it was shown: the file read
// again (this computer, or a server over SFTP), masked as the assistant saw
// it, compared with the suggestion, and saved only while the file still has
// the SHA-256 the assistant read. A change never writes "••••" and never
// touches a line where a secret was hidden; it is written through the
// editor's safe write or, for a server file, through the protected upload,
// whose last step checks the server file once more.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bandwidth.hpp"
#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"
#include "files/item_request.hpp"
#include "files/text_diff.hpp"
#include "servers/registry.hpp"
#include "ssh/sftp.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

inline constexpr std::string_view ziviChangeStage = "Zivi's change";
// What the assistant saw where a secret was hidden.
inline constexpr std::string_view ziviChangeMaskText = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// The response field `ziviChange`.
struct ziviChange {
  std::string text;    // zivi-change-read only
  std::string masked;  // zivi-change-read only
  std::vector<std::int64_t> maskedLines;
  std::string sha256;
  std::int64_t size = 0;
  std::int64_t modified = 0;  // Unix microseconds here, Unix seconds on a server
  std::string lineEnding;
  bool bom = false;
  bool secrets = false;
  bool saved = false;

  static constexpr auto fields() {
    namespace jf = json_fields;
    using z = ziviChange;
    return jf::table(jf::field("text", &z::text), jf::field("masked", &z::masked),
                     jf::always("maskedLines", &z::maskedLines), jf::always("sha256", &z::sha256),
                     jf::always("size", &z::size), jf::always("modified", &z::modified),
                     jf::always("lineEnding", &z::lineEnding), jf::always("bom", &z::bom),
                     jf::field("secrets", &z::secrets), jf::field("saved", &z::saved));
  }
};

// What a request asks of the change: the file read again, compared with
// the suggestion, or the suggestion saved.
enum class ziviChangeStep { read, diff, apply };

// One request of zivi-change-read, zivi-change-diff or zivi-apply-change.
struct ziviChangeInput {
  ziviChangeStep step = ziviChangeStep::read;
  std::string side;  // "local" or "remote"
  itemRequest item;  // kind is "file"
  std::string expectSha256;
  std::int64_t expectSize = 0;
  std::int64_t expectModified = 0;
  std::string text;  // the proposed text
};

struct ziviChangeAnswer {
  ziviChange change;
  std::optional<textDiff> diff;  // zivi-change-diff only
};

// What a request works with.
struct ziviChangePlace {
  serverAccess servers;
  std::string data;  // the data folder, for the one-use local copy of a server save
  // The speed limit a server save waits for; none moves it unlimited.
  std::function<std::shared_ptr<bandwidthScope>()> bandwidth;
  // Tests: called just before a server save's last check of the server file.
  std::function<void()> beforePublishCheck;
  // A server save that shows no sign of life for this long ends then.
  std::chrono::milliseconds stall = transferStallTimeout;
};

// The checks of every action in order, then the action itself.
result<ziviChangeAnswer> ziviChangeRequest(const ziviChangePlace& place, const context& ctx,
                                           const ziviChangeInput& in);

// The text as the assistant saw it and the lines that held a secret
// (every line of a file that is never shown).
std::pair<std::string, std::vector<std::int64_t>> ziviChangeMask(std::string_view name, std::string_view text);
// Every CR LF and then every lone CR as LF.
std::string ziviChangeNormalise(std::string_view text);
// The proposal removes or changes a line that held a secret, or writes "••••".
bool ziviChangeTouchesSecrets(const context& ctx, std::string_view name, std::string_view fileText,
                              std::string_view proposed);
// LOCAL_CHANGED or EDIT_CONFLICT with the sizes and times of the request and of now.
problem ziviChangeConflict(bool server, std::int64_t size, std::int64_t modified, const ziviChangeInput& in);
// The diff's lines of the file that held a secret shown as the assistant saw them.
void ziviChangeMaskDiff(textDiff& diff, std::string_view name, std::string_view fileText);

// A server file's bytes (at most 1 MiB, a regular file) and its modification time.
struct sftpText {
  std::string bytes;
  std::int64_t modified = 0;
};
result<sftpText> readSFTPText(wire& w, const std::string& path);

}  // namespace corvidel
