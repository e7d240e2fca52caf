#include "ftp/ftp_files.hpp"

#include <vector>

#include "core/ascii.hpp"
#include "core/paths.hpp"
#include "ftp/ftp_list.hpp"

namespace corvidel {

namespace {

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && indexASCIIFold(s.substr(0, prefix.size()), prefix) == 0;
}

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
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The text of a reply line without its code, as the name rules read it.
std::string_view withoutCode(std::string_view line) {
  while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  if (line.size() > 4 && digits(line.substr(0, 3)) && (line[3] == ' ' || line[3] == '-')) {
    line.remove_prefix(4);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  }
  return line;
}

// "report.txt (1234 bytes)." as some servers word an STOU reply: the name
// without the size in brackets.
std::string withoutByteCount(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  if (text.ends_with(" bytes)") || text.ends_with(" bytes")) {
    auto open = text.rfind('(');
    if (open != std::string_view::npos && open != 0) {
      text = text.substr(0, open);
      while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    }
  }
  return std::string(text);
}

}  // namespace

std::ptrdiff_t indexASCIIFold(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) return -1;
  for (std::size_t at = 0; at + part.size() <= text.size(); ++at) {
    std::size_t i = 0;
    while (i < part.size() && asciiLower(text[at + i]) == asciiLower(part[i])) ++i;
    if (i == part.size()) return static_cast<std::ptrdiff_t>(at);
  }
  return -1;
}

std::optional<std::string> ftpUniqueName(std::string_view line, std::string_view requested) {
  line = withoutCode(line);
  if (line.size() > 5 && startsWithFold(line, "FILE:")) {
    std::string_view rest = line.substr(5);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
  }
  if (line.size() <= 7 || !startsWithFold(line, "opening ")) return std::nullopt;
  const auto forAt = indexASCIIFold(line, " for ");
  if (forAt < 0) return std::nullopt;
  std::string_view after = line.substr(static_cast<std::size_t>(forAt) + 5);
  if (auto quote = after.find('"'); quote != std::string_view::npos) {
    auto close = after.find('"', quote + 1);
    if (close == std::string_view::npos || close == quote + 1) return std::nullopt;
    return std::string(after.substr(quote + 1, close - quote - 1));
  }
  // Without quotes the text is only trusted as far as it repeats the name
  // that was asked for: a bare STOU gives nothing to hold it against.
  std::string name = withoutByteCount(after);
  if (requested.empty() || !name.starts_with(requested)) return std::nullopt;
  return name;
}

std::optional<std::string> ftpUniquePath(std::string_view folder, std::string_view preliminary,
                                         std::string_view requested) {
  std::optional<std::string> name;
  std::size_t start = 0;
  while (start <= preliminary.size()) {
    std::size_t end = preliminary.find('\n', start);
    if (end == std::string_view::npos) end = preliminary.size();
    std::string_view line = preliminary.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto found = ftpUniqueName(line, requested)) {
      if (name && *name != *found) return std::nullopt;
      name = std::move(found);
    }
    start = end + 1;
  }
  if (!name || !validFTPName(baseName(*name))) return std::nullopt;
  // Already in clean form: no empty, "." or ".." element, no trailing slash.
  if (name->back() == '/' || cleanPath(*name) != *name) return std::nullopt;
  if (name->front() == '/') {
    if (folderOf(*name) != folder) return std::nullopt;
    return name;
  }
  if (name->find('/') != std::string::npos) return std::nullopt;
  return joinPath(folder, *name);
}

std::optional<std::int64_t> parseMDTM(std::string_view text) {
  text = trimSpace(text);
  if (text.size() < 14 || !digits(text.substr(0, 14))) return std::nullopt;
  const int year = number(text.substr(0, 4)), month = number(text.substr(4, 2)),
            day = number(text.substr(6, 2)), hour = number(text.substr(8, 2)),
            minute = number(text.substr(10, 2)), second = number(text.substr(12, 2));
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return std::nullopt;
  return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600 + minute * 60 + second;
}

result<ftpFileProbe> probeFTPFile(ftpClient& c, const context& ctx, const std::string& path, bool withTime) {
  ftpFileProbe out;
  ftpReply size = c.command(ctx, "SIZE " + path);
  if (size.err || size.code == 421) return ftpProblem("Read file size", size.code, size.err);
  out.missing = size.code == 550;
  if (size.code == 213) {
    std::string_view text = trimSpace(size.text());
    // Up to 19 digits: anything longer could overflow, and no file is that large.
    if (digits(text) && text.size() <= 19) {
      out.size = std::stoull(std::string(text));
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

}  // namespace corvidel
