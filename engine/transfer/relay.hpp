// A copy of a server item, file or folder, from one connection tab's server
// to another's, also between SFTP and FTP or FTPS. Servers never talk to
// each other: the item comes down into a private temporary folder here and
// goes up from there, in one tracked operation with two phases. The item is
// measured first: more than 20 GiB, or more than this computer's free space
// less a margin, is refused before anything moves. The temporary folder and
// everything in it is removed on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "ftp/ftp.hpp"
#include "ssh/ssh_client.hpp"
#include "transfer/transfer.hpp"

namespace corvidel {

class transferFilter;

// The largest item copied (exactly this is allowed), and the free space a
// copy leaves at the least.
inline constexpr std::uint64_t relayLimit = 20ULL << 30;
inline constexpr std::uint64_t relayMargin = 64ULL << 20;

// What a copy between servers needs of the engine around it.
struct relayRoutes {
  sshClient& ssh;
  const transferHooks& hooks;
  // The FTP control connection of a tab, checked and signed in; the copy
  // holds its lock.
  std::function<result<ftpClient*>(const context&, const std::string& connectionId, const profile&)> lendFTP;
  // A folder transfer of one half (the job names its side's account).
  std::function<transferAnswer(const context&, const transferJob&, transferProgress&)> folder;
  // A fresh filter for the job's patterns (none: nothing is left out).
  std::function<std::shared_ptr<transferFilter>(const transferJob&)> filterFor;
  // The free space of a folder; tests replace it.
  std::function<fallible<std::uint64_t>(const std::string&)> freeSpace;
};

// RELAY_INVALID, INVALID_TRANSFER or RELAY_FOLDER_FTP for a relay job that
// cannot run; checked before admission.
[[nodiscard]] std::optional<problem> checkRelay(const transferJob& job);

// RELAY_TOO_LARGE or RELAY_NO_SPACE for an item of `size` when `free` (none:
// unreadable) bytes are free here.
[[nodiscard]] std::optional<problem> relayFits(std::uint64_t size, std::optional<std::uint64_t> free);

// The copy itself, run by the tracking for the direction "relay".
transferAnswer relayTransfer(const relayRoutes& routes, const context& ctx, transferProgress& progress,
                             const transferJob& job);

}  // namespace corvidel
