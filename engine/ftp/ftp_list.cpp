/*
 * Turns single lines of FTP folder listings, and the texts of directory, EPSV and PASV replies,
 * into entries, paths and port numbers. For a LIST line, parseLIST splits the text into tokens,
 * picks the Unix or the DOS reader by the shape of the first one, then judges the name and joins
 * the path itself, so both readers return entries without a path. MLSD lines take a separate way,
 * walking the facts before the first space. Text that does not fit comes back as an empty
 * optional, a status or an error.
 */
#include "ftp/ftp_list.hpp"

#include <chrono>
#include <cstring>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"

namespace corvidel {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Empty text fails, so a field that passes has at least one digit. The unchecked conversions below
// rely on this together with their own length limits.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  return true;
}

// A decimal number that fits in 64 bits.
std::optional<std::uint64_t> decimal(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. For
    // 18446744073709551616, v is 1844674407370955161 and d is 6; the bound is 1844674407370955160,
    // so the number is refused, while a last digit of 5 still fits.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string_view trimLeadingBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// A name a listing may carry into a path.
bool listableName(std::string_view name) {
  // CR and LF are refused on top of the shared name rules because an FTP command ends at a line
  // end: a path holding one would break its command in two.
  return validName(name) && validUTF8(name) && name.find('\r') == std::string_view::npos &&
         name.find('\n') == std::string_view::npos;
}

using sysDays = std::chrono::sys_days;

int currentYear(std::int64_t now) {
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero and
  // give the following day.
  auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds{std::chrono::seconds{now}});
  return static_cast<int>(std::chrono::year_month_day{day}.year());
}

// YYYYMMDDhhmmss in UTC.
std::optional<std::int64_t> mlsdTime(std::string_view v) {
  // Without a dot, find gives npos and the whole text stays.
  v = v.substr(0, v.find('.'));
  if (v.size() != 14 || !allDigits(v)) return std::nullopt;
  // Reads n digits from a position. The check for 14 digits above keeps each of these reads inside
  // the text.
  auto num = [&](std::size_t at, std::size_t n) {
    int x = 0;
    for (std::size_t k = 0; k < n; ++k) x = x * 10 + (v[at + k] - '0');
    return x;
  };
  int second = num(12, 2);
  auto t = ftpListDate(num(0, 4), num(4, 2), num(6, 2), num(8, 2), num(10, 2));
  // ftpListDate checks the fields down to the minute only, so the seconds are checked here. A leap
  // second written as 60 gives no time.
  if (!t || second > 59) return std::nullopt;
  return *t + second;
}

// Expects lower-case text. The kind must end the value or be followed by a colon and the target:
// "os.unix=slink:/a" is a link, "os.unix=slinky" is not.
bool linkType(std::string_view value) {
  for (std::string_view kind : {"os.unix=slink", "os.unix=symlink"}) {
    if (value.substr(0, kind.size()) != kind) continue;
    if (value.size() == kind.size() || value[kind.size()] == ':') return true;
  }
  return false;
}

std::optional<int> monthNumber(std::string_view s) {
  static constexpr const char* months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                           "jul", "aug", "sep", "oct", "nov", "dec"};
  // The length must be settled before the three characters are read and compared.
  if (s.size() != 3) return std::nullopt;
  const char l[3] = {asciiLower(s[0]), asciiLower(s[1]), asciiLower(s[2])};
  for (int i = 0; i < 12; ++i)
    if (std::memcmp(l, months[i], 3) == 0) return i + 1;
  return std::nullopt;
}

constexpr std::pair<entry, listStatus> unknownLine() { return {entry{}, listStatus::unknown}; }

}  // namespace

std::vector<listToken> listTokens(std::string_view line) {
  std::vector<listToken> tokens;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Blanks at the end of the line leave start at the line's size, and no empty token is added.
    if (i > start) tokens.push_back({line.substr(start, i - start), i});
  }
  return tokens;
}

std::optional<entry> parseMLSD(std::string_view line, std::string_view folder) {
  // The first space ends the facts and later ones belong to the name: "type=file; a b" names "a
  // b".
  auto space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view facts = line.substr(0, space);
  std::string_view name = line.substr(space + 1);
  if (!listableName(name)) return std::nullopt;

  entry e;
  e.name = std::string(name);
  e.path = joinServerPath(folder, name);
  e.kind = "other";
  bool isSymlink = false;
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    // The last fact may lack its semicolon; the rest then becomes empty and the loop ends.
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = asciiLower(fact.substr(0, eq));
    std::string_view value = fact.substr(eq + 1);
    if (key == "size") {
      auto size = decimal(value);
      // A size that is no number or exceeds 64 bits becomes 0 with sizeKnown false, which keeps it
      // apart from a file that is really empty.
      e.size = size.value_or(0);
      e.sizeKnown = size.has_value();
    } else if (key == "type") {
      std::string type = asciiLower(value);
      if (type == "cdir" || type == "pdir") return std::nullopt;
      if (type == "dir") {
        e.kind = "folder";
        isSymlink = false;
      } else if (type == "file") {
        e.kind = "file";
        isSymlink = false;
      } else if (linkType(type)) {
        e.kind = "other";
        isSymlink = true;
      } else {
        isSymlink = false;
      }
    } else if (key == "modify") {
      e.modified = mlsdTime(value).value_or(0);
    } else if (key == "unix.mode") {
      e.mode = parseOctalMode(value);
    }
  }
  // Facts may come in any order, so a link loses its mode only after the loop; a unix.mode fact
  // standing after the type would otherwise set it again.
  e.linkItem = isSymlink;
  if (isSymlink) e.mode.reset();
  return e;
}

// Navigation lines are ruled out first, since a cdir line may carry a whole path as its name. The
// view returned points into the line and must not outlive its text.
std::optional<std::string_view> mlsdUnusableName(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos || mlsdNavigation(line)) return std::nullopt;
  std::string_view name = line.substr(space + 1);
  if (listableName(name) || name == "." || name == "..") return std::nullopt;
  return name;
}

// Walks the facts as parseMLSD does, but on views and without building an entry. A line without a
// space is no entry there and no navigation here.
bool mlsdNavigation(std::string_view line) {
  auto space = line.find(' ');
  if (space == std::string_view::npos) return false;
  std::string_view facts = line.substr(0, space);
  while (!facts.empty()) {
    auto semi = facts.find(';');
    std::string_view fact = facts.substr(0, semi);
    facts = semi == std::string_view::npos ? std::string_view{} : facts.substr(semi + 1);
    auto eq = fact.find('=');
    if (eq == std::string_view::npos || !equalFold(fact.substr(0, eq), "type")) continue;
    std::string_view value = fact.substr(eq + 1);
    if (equalFold(value, "cdir") || equalFold(value, "pdir")) return true;
  }
  return false;
}

std::pair<entry, listStatus> parseLIST(std::string_view line, std::string_view folder, std::int64_t now) {
  std::string_view trimmed = trimSpace(line);
  // The compared text includes the blank after the word, so a line that starts with "totals" is
  // not skipped.
  if (trimmed.empty() || (trimmed.size() >= 6 && equalFold(trimmed.substr(0, 6), "total ")))
    return {entry{}, listStatus::skip};
  auto tokens = listTokens(line);
  if (tokens.empty()) return {entry{}, listStatus::skip};

  std::string_view first = tokens[0].text;
  // Only the first ten characters are tested, so "-rw-r--r--+" still counts as Unix. A date such
  // as "01-31-2024" fails on its first character and goes to the DOS reader.
  bool unix = first.size() >= 10 && std::strchr("-dlbcpsD", first[0]) != nullptr;
  for (std::size_t i = 1; unix && i < 10; ++i)
    unix = std::strchr("-rwxsStTlL", first[i]) != nullptr;
  auto [e, status] = unix ? parseUnixLIST(line, tokens, now) : parseDOSLIST(line, tokens);
  if (status != listStatus::entry) return {entry{}, status};
  // The folder's own line and its parent's are no items, so they are dropped ahead of the name
  // check rather than reported as unusable.
  if (e.name == "." || e.name == "..") return {entry{}, listStatus::skip};
  if (!listableName(e.name)) return {std::move(e), listStatus::unusable};
  e.path = joinServerPath(folder, e.name);
  return {std::move(e), listStatus::entry};
}

std::pair<entry, listStatus> parseUnixLIST(std::string_view line, const std::vector<listToken>& tokens,
                                           std::int64_t now) {
  // The date: month, day, then a time or a year, with at least one token
  // (the name) after it. Owner and group names may hold anything, so the
  // position right after a numeric size is preferred.
  const std::size_t n = tokens.size();
  std::optional<std::size_t> at;
  // Starting at 2 keeps the mode token from being taken for the size before the month; the upper
  // bound leaves room for month, day, time or year, and a name.
  for (std::size_t i = 2; i + 4 <= n; ++i) {
    if (!monthNumber(tokens[i].text)) continue;
    std::string_view day = tokens[i + 1].text;
    if (day.empty() || day.size() > 2 || !allDigits(day)) continue;
    // At most two digits get here, so decimal has a value and the cast loses nothing.
    int dayValue = static_cast<int>(*decimal(day));
    if (dayValue < 1 || dayValue > 31) continue;
    std::string_view third = tokens[i + 2].text;
    if (!ftpClock(third) && !(third.size() == 4 && allDigits(third))) continue;
    // A number before the month ends the search. Without one, the leftmost match is kept as a
    // fallback while the loop looks for a later match that does follow a number.
    if (allDigits(tokens[i - 1].text)) {
      at = i;
      break;
    }
    if (!at) at = i;
  }
  if (!at) return unknownLine();
  const std::size_t i = *at;

  entry e;
  // Cut from the line itself rather than rebuilt from tokens, so a run of several blanks inside a
  // name survives.
  std::string_view name = trimLeadingBlanks(line.substr(tokens[i + 2].end));
  const char type = tokens[0].text[0];
  if (type == '-') {
    e.kind = "file";
  } else if (type == 'd' || type == 'D') {
    e.kind = "folder";
  } else if (type == 'l') {
    e.kind = "other";
    e.linkItem = true;
    // Only a link line has its target cut off; a plain file called "a -> b" keeps its whole name.
    if (auto arrow = name.find(" -> "); arrow != std::string_view::npos) name = name.substr(0, arrow);
  } else {
    e.kind = "other";
  }
  e.name = std::string(name);
  // Takes the nine letters after the type and leaves out what follows them, such as a "+". It
  // needs a first token of the length parseLIST has checked.
  if (!e.linkItem) e.mode = parseListMode(tokens[0].text.substr(1, 9));
  if (e.kind == "file") {
    if (auto size = decimal(tokens[i - 1].text)) {
      e.size = *size;
      e.sizeKnown = true;
    }
  }
  if (auto clock = ftpClock(tokens[i + 2].text)) {
    int month = *monthNumber(tokens[i].text);
    int day = static_cast<int>(*decimal(tokens[i + 1].text));
    int year = currentYear(now);
    // Read on 2 January 2024, "Dec 30 10:00" first becomes 30 December 2024, more than 48 hours
    // ahead, and is retried as 2023. "Jan 3 09:00" lies within the window and stays in 2024.
    auto t = ftpListDate(year, month, day, clock->first, clock->second);
    // A time-of-day listing is within the last months. A date that lies
    // ahead (past the window for clock skew), or that does not exist this
    // year (29 February), is last year's.
    if (!t || *t > now + ftpFutureWindow) t = ftpListDate(year - 1, month, day, clock->first, clock->second);
    // 29 February may exist in neither year; the entry is then kept without a time.
    if (t) e.modified = *t;
  }
  return {std::move(e), listStatus::entry};
}

std::pair<entry, listStatus> parseDOSLIST(std::string_view line, const std::vector<listToken>& tokens) {
  // Date, time, size or "<DIR>", and name make at least four tokens. This also covers the read of
  // the third token below.
  if (tokens.size() < 4) return unknownLine();
  std::string_view date = tokens[0].text;
  auto d1 = date.find('-');
  // With no first dash d2 becomes npos as well, so one test below covers both.
  auto d2 = d1 == std::string_view::npos ? d1 : date.find('-', d1 + 1);
  if (d2 == std::string_view::npos || date.find('-', d2 + 1) != std::string_view::npos) return unknownLine();
  std::string_view mm = date.substr(0, d1), dd = date.substr(d1 + 1, d2 - d1 - 1), yy = date.substr(d2 + 1);
  if (!allDigits(mm) || !allDigits(dd) || !allDigits(yy) || (yy.size() != 2 && yy.size() != 4))
    return unknownLine();

  std::string_view timeText = tokens[1].text;
  std::string meridiem;
  std::size_t sizeIndex = 2;
  // The half of the day may be glued to the time ("03:15PM") or stand alone ("03:15 PM"). Standing
  // alone, it moves the size one token on. With neither, the hour is read on a 24-hour clock.
  if (timeText.size() >= 2 && (equalFold(timeText.substr(timeText.size() - 2), "AM") ||
                               equalFold(timeText.substr(timeText.size() - 2), "PM"))) {
    meridiem = asciiLower(timeText.substr(timeText.size() - 2));
    timeText.remove_suffix(2);
  } else if (equalFold(tokens[2].text, "AM") || equalFold(tokens[2].text, "PM")) {
    meridiem = asciiLower(tokens[2].text);
    sizeIndex = 3;
  }
  auto clock = ftpClock(timeText);
  // Checked again because a separate AM or PM uses up a token: four tokens would then leave no
  // name.
  if (!clock || sizeIndex + 1 >= tokens.size()) return unknownLine();
  int hour = clock->first;
  if (!meridiem.empty()) {
    // On a 12-hour clock 12 AM becomes 0, 12 PM stays 12 and 3 PM becomes 15. An hour of 0 or 13
    // beside AM or PM makes the whole line unknown.
    if (hour < 1 || hour > 12) return unknownLine();
    if (meridiem == "am" && hour == 12) hour = 0;
    else if (meridiem == "pm" && hour != 12) hour += 12;
  }

  entry e;
  e.name = std::string(trimLeadingBlanks(line.substr(tokens[sizeIndex].end)));
  std::string_view sizeText = tokens[sizeIndex].text;
  if (equalFold(sizeText, "<DIR>")) {
    e.kind = "folder";
  } else {
    std::string digits;
    // Commas group the digits: "1,234,567" is read as 1234567. Any other word, such as
    // "<JUNCTION>", fails the digit check and makes the line unknown.
    for (char c : sizeText)
      if (c != ',') digits += c;
    if (!allDigits(digits)) return unknownLine();
    e.kind = "file";
    if (auto size = decimal(digits)) {
      e.size = *size;
      e.sizeKnown = true;
    }
  }
  int year = std::stoi(std::string(yy));
  // Two digits turn at 70: 69 means 2069 and 70 means 1970.
  if (yy.size() == 2) year += year < 70 ? 2000 : 1900;
  auto month = decimal(mm), day = decimal(dd);
  // Month and day may have any number of digits, so they are bounded before the casts to int. An
  // impossible date costs the entry its time, not its place in the listing.
  if (month && day && *month <= 12 && *day <= 31) {
    if (auto t = ftpListDate(year, static_cast<int>(*month), static_cast<int>(*day), hour, clock->second))
      e.modified = *t;
  }
  return {std::move(e), listStatus::entry};
}

std::optional<std::int64_t> ftpListDate(int year, int month, int day, int hour, int minute) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59)
    return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                  std::chrono::day{static_cast<unsigned>(day)}};
  // Days up to 31 pass the range test in every month, so 30 February is caught here; converting it
  // to sysDays would silently give a day in March.
  if (!ymd.ok()) return std::nullopt;
  auto days = sysDays{ymd}.time_since_epoch().count();
  // The day count is widened first, since 86400 times more than 24855 days exceeds a 32-bit int. 2
  // January 1970, 01:01 gives 86400 + 3600 + 60 = 90060.
  return static_cast<std::int64_t>(days) * 86400 + hour * 3600 + minute * 60;
}

std::optional<std::pair<int, int>> ftpClock(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view h = text.substr(0, colon), m = text.substr(colon + 1);
  // The length limits also guarantee that decimal has a value below. "9:05" passes; "9:5" and
  // "1:02:03" do not.
  if (h.empty() || h.size() > 2 || !allDigits(h) || m.size() != 2 || !allDigits(m)) return std::nullopt;
  int hour = static_cast<int>(*decimal(h)), minute = static_cast<int>(*decimal(m));
  if (hour >= 24 || minute >= 60) return std::nullopt;
  return std::pair{hour, minute};
}

std::optional<std::uint32_t> parseListMode(std::string_view nine) {
  if (nine.size() != 9) return std::nullopt;
  std::uint32_t mode = 0;
  for (int t = 0; t < 3; ++t) {
    std::string_view tri = nine.substr(static_cast<std::size_t>(t) * 3, 3);
    // Owner, group and others shift by 6, 3 and 0 bits. "rwsr-xr-t" gives 0755 from the plain bits
    // plus 04000 and 01000, so 05755.
    const int shift = 6 - 3 * t;
    if (tri[0] == 'r') mode |= 4u << shift;
    else if (tri[0] != '-') return std::nullopt;
    if (tri[1] == 'w') mode |= 2u << shift;
    else if (tri[1] != '-') return std::nullopt;
    const std::uint32_t special = t == 0 ? 04000 : t == 1 ? 02000 : 01000;
    const char withExec = t == 2 ? 't' : 's';
    const char withoutExec = t == 2 ? 'T' : 'S';
    if (tri[2] == 'x') mode |= 1u << shift;
    else if (tri[2] == withExec) mode |= (1u << shift) | special;
    else if (tri[2] == withoutExec) mode |= special;
    else if (tri[2] != '-') return std::nullopt;
  }
  return mode;
}

std::optional<std::uint32_t> parseOctalMode(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return std::nullopt;
    // "0755" runs through 0, 7 and 61 to 493, which is 0755 in octal.
    mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
  }
  if (mode >= 010000) return std::nullopt;
  return mode;
}

namespace {

// A quote that ends the text or stands before a blank: where a path ends
// for a server that does not double the quotes inside it.
bool endingQuote(std::string_view text, std::size_t at) {
  return text[at] == '"' && (at + 1 == text.size() || isBlank(text[at + 1]));
}

}  // namespace

fallible<std::string> ftpPath(std::string_view text) {
  if (text.empty() || text[0] != '"') return error::text("invalid FTP directory reply");
  std::string path;
  // Zero means no closing quote yet, as position 0 holds the opening one.
  std::size_t close = 0;
  for (std::size_t i = 1; i < text.size() && close == 0; ++i) {
    if (text[i] != '"') {
      path += text[i];
    } else if (i + 1 < text.size() && text[i + 1] == '"') {
      path += '"';
      ++i;
    } else {
      close = i;
    }
  }
  // Some servers quote the path without doubling the quotes in it
  // ("/o/quote"dq" is the current folder"): a closing quote run into more
  // text, or none at all, means the path runs as it stands to the last quote
  // before the reply's own words.
  if (close == 0 || !endingQuote(text, close)) {
    // For the example above, the first pass closes at 9, before "dq". This scan stops at 12, the
    // first quote with a blank after it, and replaces the path with the text between. If it finds
    // none, the first pass's path stands.
    std::size_t end = 1;
    while (end < text.size() && !endingQuote(text, end)) ++end;
    if (end < text.size()) path = std::string(text.substr(1, end - 1));
    else if (close == 0) return error::text("invalid FTP directory reply");
  }
  if (path.empty() || path[0] != '/' || !validUTF8(path)) return error::text("invalid FTP directory path");
  return path;
}

namespace {

// The text between the last "(" and the last ")".
std::optional<std::string_view> parenthesised(std::string_view text) {
  auto open = text.rfind('(');
  auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return text.substr(open + 1, close - open - 1);
}

}  // namespace

fallible<std::uint16_t> epsvPort(std::string_view text) {
  auto inner = parenthesised(text);
  if (!inner || inner->size() < 4) return error::text("invalid EPSV reply");
  const char delim = (*inner)[0];
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto at = inner->find(delim, start);
    parts.push_back(inner->substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  // "|||6446|" splits into five parts of which only the fourth holds text.
  if (parts.size() != 5 || !parts[0].empty() || !parts[1].empty() || !parts[2].empty() || !parts[4].empty())
    return error::text("invalid EPSV reply");
  auto port = decimal(parts[3]);
  // The range is checked before the cast, which would cut a larger number to 16 bits.
  if (!port || *port < 1 || *port > 65535) return error::text("invalid EPSV port");
  return static_cast<std::uint16_t>(*port);
}

fallible<std::uint16_t> pasvPort(std::string_view text) {
  auto inner = parenthesised(text);
  if (!inner) return error::text("invalid PASV reply");
  std::vector<std::uint64_t> numbers;
  std::size_t start = 0;
  for (;;) {
    auto comma = inner->find(',', start);
    std::string_view part = trimSpace(inner->substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    auto v = decimal(part);
    if (!v || *v > 255) return error::text("invalid PASV reply");
    numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 6) return error::text("invalid PASV reply");
  // The fifth number is the high byte: 19 and 137 give 19 * 256 + 137 = 5001. As no part exceeds
  // 255, the largest result is 65535 and the cast fits.
  auto port = numbers[4] * 256 + numbers[5];
  if (port == 0) return error::text("invalid PASV port");
  return static_cast<std::uint16_t>(port);
}

namespace {

// C0, DEL and C1 (U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F).
bool hasLatin1Control(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F) return true;
    // Only the upper bound of the second byte is tested, which relies on valid UTF-8. C2 A0, a
    // no-break space, passes.
    if (b == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool validFTPName(std::string_view name) {
  // Stricter than listableName, which lets backslashes through. The UTF-8 check must stand before
  // the control check, which depends on it.
  return validName(name) && validUTF8(name) && name.find('\\') == std::string_view::npos &&
         !hasLatin1Control(name);
}

std::string joinServerPath(std::string_view folder, std::string_view name) {
  // The name is one valid element; only the folder may need cleaning, and
  // a folder that is already clean (the usual case, once per line of a
  // long listing) is joined without it.
  std::string out;
  // Looks for what cleaning would change: a doubled slash, a dot element inside or at the end, a
  // trailing slash. The root alone may end in a slash, so none is added to it below.
  const bool clean = !folder.empty() && folder[0] == '/' && folder.find("//") == std::string_view::npos &&
                     folder.find("/./") == std::string_view::npos && folder.find("/../") == std::string_view::npos &&
                     (folder.size() == 1 || (folder.back() != '/' && !folder.ends_with("/.") && !folder.ends_with("/..")));
  if (!clean) return cleanPath(std::string(folder) + "/" + std::string(name));
  out.reserve(folder.size() + 1 + name.size());
  out.append(folder);
  if (folder.size() > 1) out += '/';
  out.append(name);
  return out;
}

std::string serverParent(std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/a" leaves "/" and not empty text.
  std::string dir(path.substr(0, slash + 1));
  return cleanPath(dir);
}

}  // namespace corvidel
