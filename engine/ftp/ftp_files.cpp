/*
 * Asks an FTP server whether paths exist, how large files are and when they changed, and turns the
 * text of its replies into numbers. A single path is probed with SIZE, then MDTM; names in a
 * folder are tried one by one with MLST, then SIZE, and one folder listing covers those still
 * unsettled. A transport error or a 421 reply to these commands ends the work as a problem, while
 * a value that can't be parsed is merely left unknown.
 */
#include "ftp/ftp_files.hpp"

#include <vector>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "ftp/ftp_list.hpp"

namespace corvidel {

namespace {

// False for an empty string, so sizeText never hands one to stoull, which would throw.
bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

std::optional<std::uint64_t> sizeText(std::string_view text) {
  text = trimSpace(text);
  // Up to 19 digits: anything longer could overflow, and no file is that large.
  if (!digits(text) || text.size() > 19) return std::nullopt;
  return std::stoull(std::string(text));
}

// Expects digits only and at most a few of them: nothing here checks for overflow, and parseMDTM
// passes two or four.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leapYear(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, which puts the leap day at the
  // year's end.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March: 1 March gives 0, 1 January gives (153 * 10 + 2) / 5 =
  // 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days. For 1970-01-01, era is 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<std::int64_t> parseMDTM(std::string_view text) {
  text = trimSpace(text);
  // Anything after the 14 digits, such as a fraction of a second, is ignored.
  if (text.size() < 14 || !digits(text.substr(0, 14))) return std::nullopt;
  const int year = number(text.substr(0, 4)), month = number(text.substr(4, 2)),
            day = number(text.substr(6, 2)), hour = number(text.substr(8, 2)),
            minute = number(text.substr(10, 2)), second = number(text.substr(12, 2));
  // The month must be checked before daysIn, which uses it as an array index.
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  // The digits are read as UTC: 20240229120000 is day 19782, so 19782 * 86400 + 43200 =
  // 1709208000.
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

result<ftpFileProbe> probeFTPFile(ftpClient& c, const context& ctx, const std::string& path, bool withTime) {
  ftpFileProbe out;
  ftpReply size = c.command(ctx, "SIZE " + path);
  if (size.err || size.code == 421) return ftpProblem("Read file size", size.code, size.err);
  // Only 550 marks the path as missing; after other refusals both missing and sizeKnown stay
  // false.
  out.missing = size.code == 550;
  if (size.code == 213) {
    if (auto n = sizeText(size.text())) {
      out.size = *n;
      out.sizeKnown = true;
    }
  }
  if (!withTime || !out.sizeKnown) return out;
  ftpReply mdtm = c.command(ctx, "MDTM " + path);
  if (mdtm.err || mdtm.code == 421) return ftpProblem("Read file date", mdtm.code, mdtm.err);
  if (mdtm.code == 213) {
    if (auto t = parseMDTM(mdtm.text())) out.modified = *t;
  }
  return out;
}

namespace {

constexpr std::string_view lookStage = "Check server destination";

// MLST and SIZE of one path; none when neither settles it.
result<std::optional<ftpPresence>> lookByCommand(ftpClient& c, const context& ctx, const std::string& path) {
  // With no feature list MLST is tried anyway, since its absence proves nothing.
  if (!c.features() || c.hasFeature("MLST")) {
    ftpReply r = c.command(ctx, "MLST " + path);
    if (r.err || r.code == 421) return ftpProblem(lookStage, r.code, r.err);
    if (r.code == 250) return std::optional<ftpPresence>(ftpPresence{true, mlstFileSize(r.lines)});
    if (r.code == 550) return std::optional<ftpPresence>(ftpPresence{});
    // Any other answer: the server does not have MLST after all.
  }
  ftpReply r = c.command(ctx, "SIZE " + path);
  if (r.err || r.code == 421) return ftpProblem(lookStage, r.code, r.err);
  if (r.code == 213) return std::optional<ftpPresence>(ftpPresence{true, sizeText(r.text())});
  // Even a 550 to SIZE settles nothing, as servers may refuse SIZE for a folder that exists.
  return std::optional<ftpPresence>();
}

}  // namespace

std::optional<std::uint64_t> mlstFileSize(const std::vector<std::string>& replyLines) {
  for (std::size_t i = 1; i < replyLines.size(); ++i) {
    std::string_view line = replyLines[i];
    // The entry line is the one that begins with a space (RFC 3659 section 7.2).
    if (line.empty() || line.front() != ' ') continue;
    // Without the leading space, the next one ends the facts; later spaces belong to the name.
    line.remove_prefix(1);
    const auto space = line.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::optional<std::uint64_t> size;
    bool file = false;
    std::string_view facts = line.substr(0, space);
    while (!facts.empty()) {
      auto end = facts.find(';');
      std::string_view fact = facts.substr(0, end);
      facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
      auto eq = fact.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = asciiLower(fact.substr(0, eq));
      std::string_view value = fact.substr(eq + 1);
      if (name == "type") file = asciiLower(value) == "file";
      else if (name == "size") size = sizeText(value);
    }
    // Decided after the loop because facts come in any order; a folder's size is dropped.
    return file ? size : std::nullopt;
  }
  return std::nullopt;
}

result<std::vector<ftpPresence>> lookInFTPFolder(ftpClient& c, const context& ctx, const std::string& folder,
                                                 const std::vector<std::string>& names) {
  std::vector<ftpPresence> out(names.size());
  // Indexes into names, and so into out, that still need the listing.
  std::vector<std::size_t> open;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto looked = lookByCommand(c, ctx, joinServerPath(folder, names[i]));
    if (!looked) return looked.takeFailure();
    if (*looked) out[i] = **looked;
    else open.push_back(i);
  }
  if (open.empty()) return out;
  auto listed = c.list(ctx, folder);
  if (!listed) return listed.takeFailure();
  for (std::size_t i : open) {
    for (const entry& e : listed->entries) {
      // Names must match exactly, including case; one that is not listed keeps its default entry.
      if (e.name != names[i]) continue;
      out[i].present = true;
      if (e.kind == "file" && e.sizeKnown) out[i].size = e.size;
    }
  }
  return out;
}

}  // namespace corvidel
