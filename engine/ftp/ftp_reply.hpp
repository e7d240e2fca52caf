// FTP replies (RFC 959 section 4.2): reading one from the control
// connection within its limits, the FEAT list (RFC 2389), and the problem
// every FTP step of the engine reports for a reply code or a transport error.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/net.hpp"
#include "core/problem.hpp"

namespace corvidel {

// Limits of the control connection.
inline constexpr auto ftpDialTimeout = std::chrono::seconds(8);
inline constexpr auto ftpCommandTimeout = std::chrono::seconds(12);  // send and whole reply; also the greeting
inline constexpr std::size_t ftpReplyLineLimit = 65536;              // one line with its ending
inline constexpr std::size_t ftpReplyLimit = 1 << 20;                // all lines of one reply
inline constexpr int ftpReplyMoreLines = 1000;                       // lines after the first
inline constexpr std::size_t ftpControlBuffer = 8 * 1024;
inline constexpr std::size_t ftpPasswordLimit = 4096;

// One reply: its code and the texts of its lines (the last line last), or the
// transport error that kept it from being read (code 0).
struct ftpReply {
  int code = 0;
  std::vector<std::string> lines;
  std::optional<error> err;

  const std::string& text() const;  // the last line's text
};

// Reads one reply (RFC 959 section 4.2), within the limits above.
ftpReply ftpReadReply(bufReader& r);

// The features of a FEAT reply: upper-cased keyword to the rest of its line.
std::map<std::string, std::string> parseFEAT(const std::vector<std::string>& lines);

// The problem for a failed FTP step: the reply code, or the transport error.
problem ftpProblem(std::string_view stage, int code, const std::optional<error>& err);
// Marks an error of a local file (reading an upload, writing a download), so
// that ftpDataProblem explains it as this computer's and not the server's.
error ftpLocalError(error e);
// Nothing for no error; `explain` for an error of a local file; else FTP_CONNECTION.
[[nodiscard]] std::optional<problem> ftpDataProblem(std::string_view stage, const std::optional<error>& err);

}  // namespace corvidel
