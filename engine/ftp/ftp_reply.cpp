/*
 * Reads one FTP reply of one or more lines into a code and its text, takes features from FEAT
 * lines, and words failures as problems for the user. ftpReadReply puts a failure in the reply's
 * err, and ftpProblem judges such an error before any code. ftpLocalError marks errors of the
 * local file, and ftpDataProblem looks for that mark to tell them from failures of the connection.
 */
#include "ftp/ftp_reply.hpp"

#include <cerrno>

#include "core/ascii.hpp"

namespace corvidel {

namespace {

constexpr std::string_view replyTooLarge = "FTP reply too large";
constexpr std::string_view localFileLabel = "local file";

error tooLarge() { return error::of(error::kind::tooLarge, std::string(replyTooLarge)); }

void stripLineEnd(std::string& line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
}

}  // namespace

const std::string& ftpReply::text() const {
  // Static, so the reference returned for a reply without lines stays valid.
  static const std::string none;
  return lines.empty() ? none : lines.back();
}

ftpReply ftpReadReply(bufReader& r) {
  ftpReply reply;
  std::size_t budget = ftpReplyLimit;
  std::string line;
  auto next = [&]() -> std::optional<error> {
    error e;
    // The limit is the smaller of the line limit and what is left for the whole reply, so many
    // short lines cannot add up past the total.
    switch (r.readLine(line, std::min(ftpReplyLineLimit, budget), e)) {
      case bufReader::status::tooLong:
        return tooLarge();
      case bufReader::status::failed:
        return e;
      case bufReader::status::line:
        break;
    }
    budget -= line.size();
    stripLineEnd(line);
    return std::nullopt;
  };
  // Builds a fresh reply, so a code or lines read before the failure are not returned with it.
  auto fail = [&](error e) {
    ftpReply failed;
    failed.err = std::move(e);
    return failed;
  };

  if (auto e = next()) return fail(*e);
  // The length test comes first because the fourth character decides between a final and a
  // continued line; a bare "220" is refused.
  if (line.size() < 4 || (line[3] != ' ' && line[3] != '-')) return fail(error::text("invalid FTP reply"));
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (line[i] < '0' || line[i] > '9') return fail(error::text("invalid FTP status"));
    code = code * 10 + (line[i] - '0');
  }
  if (code < 100 || code > 599) return fail(error::text("invalid FTP status"));
  reply.code = code;
  reply.lines.push_back(line.substr(4));
  if (line[3] == ' ') return reply;

  const std::string prefix = line.substr(0, 3);
  for (int more = 0; more < ftpReplyMoreLines; ++more) {
    if (auto e = next()) return fail(*e);
    // Only the opening code followed by a space ends the reply. Inside a 211 reply, a line
    // starting "226 " is plain text.
    if (line.size() >= 4 && line.compare(0, 3, prefix) == 0 && line[3] == ' ') {
      reply.lines.push_back(line.substr(4));
      return reply;
    }
    // Lines without the code are kept whole, including a leading space.
    if (line.size() >= 4 && line.compare(0, 3, prefix) == 0 && line[3] == '-') line.erase(0, 4);
    reply.lines.push_back(line);
  }
  return fail(tooLarge());
}

std::map<std::string, std::string> parseFEAT(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> features;
  // The first and last lines are the reply's own words. Writing i + 1 avoids the wrap of size() -
  // 1 on an empty list.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string_view line = trimSpace(lines[i]);
    if (line.empty()) continue;
    auto space = line.find(' ');
    std::string key = asciiUpper(line.substr(0, space));
    std::string value = space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
    // A feature named twice keeps its later value.
    features[key] = value;
  }
  return features;
}

problem ftpProblem(std::string_view stage, int code, const std::optional<error>& err) {
  const std::string s(stage);
  if (err && err->find(error::kind::tooLarge))
    return issue(s, "FTP_REPLY_TOO_LARGE", "The server sent a reply that is too large",
                 "Ask your hosting provider to shorten the FTP welcome or status message, or connect with SFTP.");
  if (err) {
    if (err->find(error::kind::unusableName)) return unusableNameProblem(s, *err);
    // Nothing listens on the port: the server is there and says no, which
    // is not a server that went silent.
    if (err->is(ECONNREFUSED))
      return issue(s, "FTP_CONNECTION", "The server refused the connection",
                   "Check the host and port, and that the server is running, then try again.");
  }
  // Catches each error not singled out above, so a code of 0 passed with an error never reaches
  // the code tests below.
  if (err || code == 421)
    return issue(s, "FTP_CONNECTION", "The file server stopped responding",
                 "Check the host, port and network. Reconnect before trying the operation again.");
  if (code == 425 || code == 426)
    return issue(s, "FTP_" + std::to_string(code), "The file channel could not complete",
                 "Check the server's passive FTP settings and try again.");
  if (code == 530 || code == 532)
    return issue(s, "LOGIN_REJECTED", "The server refused the sign-in",
                 "Check the username, password and protocol in Saved servers.");
  if (code == 550)
    return issue(s, "FTP_550", "The server refused access to this path",
                 "Check that the file or folder exists and that your account can access it.");
  return issue(s, "FTP_" + std::to_string(code), "The server refused this step",
               "Check the server settings and try again. The technical details show the FTP reply code.");
}

// The mark goes outside the label, and ftpDataProblem searches for it.
error ftpLocalError(error e) { return error::local(error::wrap(std::string(localFileLabel), std::move(e))); }

std::optional<problem> ftpDataProblem(std::string_view stage, const std::optional<error>& err) {
  if (!err) return std::nullopt;
  if (err->find(error::kind::local)) return explain(stage, *err);
  return ftpProblem(stage, 0, err);
}

}  // namespace corvidel
