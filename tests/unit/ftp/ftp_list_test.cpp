// The listing parsers against the lines real servers send, and the lines a
// hostile or broken one might.
#include "ftp/ftp_list.hpp"

#include <gtest/gtest.h>

// Table rows leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace corvidel {
namespace {

// Feeds tables of listing lines to parseMLSD and parseLIST and compares the entries through
// check(), then tests the helpers for dates, modes, ports, paths and names on their own. parseMLSD
// gives an entry or nothing, while parseLIST gives an entry with a status that tells lines to skip
// from lines it cannot use or read. parseLIST also takes the current time, because a Unix line
// with a clock time has no year. The tables pass a fixed time so that results do not change with
// the day they run.
constexpr std::int64_t june15 = 1718452800;  // 2024-06-15 12:00 UTC

// The defaults stand for "not given": a size counts only with sizeKnown, a modified of 0 means no
// time, and an empty mode means none was read. A row that stops early therefore also checks that
// the parser made nothing up.
struct expected {
  std::string kind;  // "" means: not an entry
  std::string name;
  std::uint64_t size = 0;
  bool sizeKnown = false;
  std::int64_t modified = 0;
  std::optional<std::uint32_t> mode;
  bool isSymlink = false;
};

void check(const std::string& line, const entry& e, const expected& x, std::string_view folder) {
  EXPECT_EQ(e.kind, x.kind) << line;
  EXPECT_EQ(e.name, x.name) << line;
  // The root is replaced by an empty string so that the path has one slash: "/" gives "/a.txt" and
  // "/srv" gives "/srv/a.txt".
  EXPECT_EQ(e.path, std::string(folder == "/" ? "" : folder) + "/" + x.name) << line;
  EXPECT_EQ(e.size, x.size) << line;
  EXPECT_EQ(e.sizeKnown, x.sizeKnown) << line;
  EXPECT_EQ(e.modified, x.modified) << line;
  EXPECT_EQ(e.mode, x.mode) << line;
  EXPECT_EQ(e.linkItem, x.isSymlink) << line;
}

TEST(MLSD, Facts) {
  struct row {
    std::string line;
    expected want;
  };
  // Fact names and types match in any case. A bad size, time or mode loses only that value and the
  // entry stays, while a bad name drops the whole line. The first blank ends the facts and
  // everything after it is the name, trailing blanks included. A link keeps no mode even when one
  // is sent, and "slinky" is not a link because the type must be slink or symlink, not merely
  // begin like it.
  const row rows[] = {
      {"type=file;size=1234;modify=20240131235959.123; a.txt", {"file", "a.txt", 1234, true, 1706745599}},
      {"type=dir;modify=20240105120000;unix.mode=0755; my folder", {"folder", "my folder", 0, false, 1704456000, 0755}},
      {"Type=FILE;Size=5;UNIX.mode=644; Up", {"file", "Up", 5, true, 0, 0644}},
      {"type=OS.unix=slink:/etc/passwd;size=11;unix.mode=0777; lnk", {"other", "lnk", 11, true, 0, {}, true}},
      {"type=OS.unix=symlink; lnk2", {"other", "lnk2", 0, false, 0, {}, true}},
      {"type=OS.unix=slinky; odd", {"other", "odd"}},
      {"type=file;size=x;modify=2024013123595; f", {"file", "f"}},                  // bad size, 13-digit time
      {"type=file;modify=20240230120000;unix.mode=10000; g", {"file", "g"}},      // 30 February, mode too large
      {"type=file;size=18446744073709551616; huge", {"file", "huge"}},            // does not fit 64 bits
      {"type=file; name with  inner spaces ", {"file", "name with  inner spaces "}},
      {"perm=r;type=file;x.unknown=1; plain", {"file", "plain"}},
      {"type=cdir; .", {}},
      {"type=pdir; ..", {}},
      {"type=file;size=1; a/b", {}},
      {"type=file;size=1; ..", {}},
      {"type=file; ", {}},
      {"nospace", {}},
      {"type=file; bad\xff", {}},
      {"type=file; line\rbreak", {}},
  };
  for (const auto& r : rows) {
    auto e = parseMLSD(r.line, "/srv");
    // Ends the row here, since there is no entry to dereference below.
    if (r.want.kind.empty()) {
      EXPECT_FALSE(e) << r.line;
      continue;
    }
    ASSERT_TRUE(e) << r.line;
    check(r.line, *e, r.want, "/srv");
  }
}

// Strict listings need this to tell a line for the folder or its parent from a broken one, as
// parseMLSD returns nothing for both. The name does not matter, but the blank after the facts
// does.
TEST(MLSD, NavigationLines) {
  EXPECT_TRUE(mlsdNavigation("type=cdir; ."));
  EXPECT_TRUE(mlsdNavigation("modify=20240101000000;TYPE=PDIR; .."));
  EXPECT_TRUE(mlsdNavigation("type=cdir;modify=20261031093000; /any/where"));
  EXPECT_FALSE(mlsdNavigation("type=file; x"));
  EXPECT_FALSE(mlsdNavigation("type=cdir"));
  EXPECT_FALSE(mlsdNavigation(""));
}

TEST(UnixLIST, Lines) {
  struct row {
    std::string line;
    listStatus status;
    expected want;
  };
  // The date is looked for right after a numeric size, because owners and groups may hold blanks
  // or look like dates. A date with a year has no clock time and gives modified 0. Folders and
  // links get no size, and a link's name ends at the first arrow. In a mode, a capital S or T sets
  // the special bit without execute: rwSr-Sr-T is 07644, where rwsr-sr-t gives 07755. Status
  // unusable means the line was understood but its name is refused.
  const row rows[] = {
      {"drwxr-xr-x 2 user group 4096 Jan 5 12:00 my folder", listStatus::entry,
       {"folder", "my folder", 0, false, 1704456000, 0755}},
      {"-rw-r--r-- 1 user group 1234 Mar 3 2021 file.txt", listStatus::entry, {"file", "file.txt", 1234, true, 0, 0644}},
      {"lrwxrwxrwx 1 u g 11 Mar 3 2021 link -> target", listStatus::entry, {"other", "link", 0, false, 0, {}, true}},
      {"lrwxrwxrwx 1 u g 11 Mar 3 2021 a -> b -> c", listStatus::entry, {"other", "a", 0, false, 0, {}, true}},
      // Owner and group with blanks; the date right after the numeric size wins.
      {"-rw-r--r-- 1 web master site admins 10 Jun 1 10:00 odd name ", listStatus::entry,
       {"file", "odd name ", 10, true, 1717236000, 0644}},
      // An owner called Jan and a group called 5 look like a date but are not followed by a time.
      {"-rw-r--r-- 1 Jan 5 100 Feb 2 2020 x", listStatus::entry, {"file", "x", 100, true, 0, 0644}},
      // An earlier date-like run without a numeric token before it loses to the later one.
      {"-rw-r--r-- 1 u Jan 5 2020 55 Feb 2 2021 y", listStatus::entry, {"file", "y", 55, true, 0, 0644}},
      {"-rwsr-sr-t 1 u g 1 Jan 1 2000 s", listStatus::entry, {"file", "s", 1, true, 0, 07755}},
      {"-rwSr-Sr-T 1 u g 1 Jan 1 2000 S", listStatus::entry, {"file", "S", 1, true, 0, 07644}},
      {"-rwxrwxrwl 1 u g 1 Jan 1 2000 q", listStatus::entry, {"file", "q", 1, true, 0, {}}},  // mandatory locking: no mode
      {"-rwxrwxrwq 1 u g 1 Jan 1 2000 q", listStatus::unknown, {}},
      {"crw-rw---- 1 root tty 4, 1 Jan 1 2000 tty1", listStatus::entry, {"other", "tty1", 0, false, 0, 0660}},
      {"Drwxr-xr-x 1 u g 0 Jan 1 2000 Upper", listStatus::entry, {"folder", "Upper", 0, false, 0, 0755}},
      {"-rw-r--r--\t1\tu\tg\t7\tJan\t1\t2000\ttabbed\tname", listStatus::entry,
       {"file", "tabbed\tname", 7, true, 0, 0644}},
      {"-rw-r--r-- 1 u g 5 Jan 1 2000 .", listStatus::skip, {}},
      {"drwxr-xr-x 1 u g 5 Jan 1 2000 ..", listStatus::skip, {}},
      {"-rw-r--r-- 1 u g 5 Jan 1 2000 a/b", listStatus::unusable, {}},
      {"-rw-r--r-- 1 u g 5 Jan 1 2000 bad\xc3", listStatus::unusable, {}},
      {"drwxr-xr-x 2 user group 4096 Jan 5 12:00", listStatus::unknown, {}},  // no name after the date
      {"-rw-r--r-- 1 u g 5 Jan 32 2000 bad-day", listStatus::unknown, {}},
      {"total 12", listStatus::skip, {}},
      {"TOTAL 0", listStatus::skip, {}},
      {"   \t ", listStatus::skip, {}},
      {"", listStatus::skip, {}},
      {"garbage", listStatus::unknown, {}},
  };
  for (const auto& r : rows) {
    auto [e, status] = parseLIST(r.line, "/", june15);
    EXPECT_EQ(status, r.status) << r.line;
    // Compares only when both sides have an entry; a wrong status has been reported already.
    if (status == listStatus::entry && r.status == listStatus::entry) check(r.line, e, r.want, "/");
  }
}

TEST(UnixLIST, DatesWithoutYear) {
  struct row {
    const char* when;   // the LIST date
    std::int64_t now;
    std::int64_t modified;
  };
  // The current year is tried first, and last year is taken if that lands more than 48 hours
  // ahead. From 15 June 12:00, 17 June 12:00 is still 2024 but 12:01 becomes 2023. A year without
  // the day is passed over, and if neither year has it the entry stays with time 0.
  const row rows[] = {
      {"Dec 31 23:30", 1735690200, 1735687800},  // read on 1 January 00:10: last year
      {"Jun 17 11:00", june15, 1718622000},      // 47 hours ahead: this year
      {"Jun 17 12:00", june15, 1718625600},      // exactly 48 hours ahead: this year
      {"Jun 17 12:01", june15, 1687003260},      // past the window: last year
      {"Feb 29 10:00", 1709251200, 1709200800},  // leap year, read on 1 March
      {"Feb 29 10:00", 1736467200, 1709200800},  // no 29 February in 2025: 2024's
      {"Feb 29 10:00", 1768003200, 0},           // neither 2026 nor 2025 has one
  };
  for (const auto& r : rows) {
    // The size before the date is needed, since the parser finds the date by it.
    std::string line = std::string("-rw-r--r-- 1 u g 1 ") + r.when + " f";
    auto [e, status] = parseLIST(line, "/", r.now);
    ASSERT_EQ(status, listStatus::entry) << line;
    EXPECT_EQ(e.modified, r.modified) << r.when << " at " << r.now;
  }
}

TEST(DOSLIST, Lines) {
  struct row {
    std::string line;
    listStatus status;
    expected want;
  };
  // Dates are month-day-year, and two-digit years turn at 70: 69 is 2069 and 70 is 1970. 12:05 AM
  // is five past midnight and 12:00PM is noon; AM or PM may stand apart or be missing with a
  // 24-hour clock. A day that does not exist, such as 02-30, keeps the entry with time 0, whereas
  // an impossible clock such as 13:00PM makes the whole line unknown.
  const row rows[] = {
      {"01-02-23  10:15PM  <DIR>  Some Folder", listStatus::entry, {"folder", "Some Folder", 0, false, 1672697700}},
      {"01-02-23 12:05 AM 1,234 a.txt", listStatus::entry, {"file", "a.txt", 1234, true, 1672617900}},
      {"01-02-23 12:00PM 1 noon", listStatus::entry, {"file", "noon", 1, true, 1672660800}},
      {"12-31-1999 11:59PM 5 y2k.txt", listStatus::entry, {"file", "y2k.txt", 5, true, 946684740}},
      {"01-02-69 10:00AM 1 old", listStatus::entry, {"file", "old", 1, true, 3124346400}},
      {"01-02-70 10:00AM 1 older", listStatus::entry, {"file", "older", 1, true, 122400}},
      {"01-02-23 22:15 7 clock", listStatus::entry, {"file", "clock", 7, true, 1672697700}},
      {"02-30-23 10:00AM 5 no-such-day", listStatus::entry, {"file", "no-such-day", 5, true, 0}},
      {"01-02-23 10:00AM <dir> lower dir", listStatus::entry, {"folder", "lower dir", 0, false, 1672653600}},
      {"01-02-23 13:00PM 1 x", listStatus::unknown, {}},
      {"01-02-23 00:30AM 1 x", listStatus::unknown, {}},
      {"01-02-23 10:00AM 1", listStatus::unknown, {}},
      {"01-02 10:00AM 1 x", listStatus::unknown, {}},
      {"01-02-023 10:00AM 1 x", listStatus::unknown, {}},
      {"01--23 10:00AM 1 x", listStatus::unknown, {}},
      {"01-02-23 10:00AM abc x", listStatus::unknown, {}},
      {"01-02-23 10:0AM 1 x", listStatus::unknown, {}},
  };
  for (const auto& r : rows) {
    auto [e, status] = parseLIST(r.line, "/win", june15);
    EXPECT_EQ(status, r.status) << r.line;
    if (status == listStatus::entry && r.status == listStatus::entry) check(r.line, e, r.want, "/win");
  }
}

TEST(ListHelpers, DatesClocksAndModes) {
  // Takes year, month, day, hour and minute and gives seconds in UTC, so one minute into 1970 is
  // 60. Days are checked against the month and leap year, not rolled over into the next month.
  EXPECT_TRUE(ftpListDate(2024, 2, 29, 0, 0));
  EXPECT_FALSE(ftpListDate(2023, 2, 29, 0, 0));
  EXPECT_FALSE(ftpListDate(2024, 4, 31, 0, 0));
  EXPECT_FALSE(ftpListDate(2024, 13, 1, 0, 0));
  EXPECT_FALSE(ftpListDate(2024, 1, 1, 24, 0));
  EXPECT_EQ(ftpListDate(1970, 1, 1, 0, 1), 60);

  EXPECT_EQ(ftpClock("9:05"), (std::pair{9, 5}));
  EXPECT_EQ(ftpClock("23:59"), (std::pair{23, 59}));
  // Hours may have one or two digits, minutes need exactly two.
  for (const char* bad : {"09:5", "24:00", "12:60", "123:00", ":00", "1200", "1:2a"}) EXPECT_FALSE(ftpClock(bad)) << bad;

  EXPECT_EQ(parseOctalMode("0755"), 0755u);
  EXPECT_EQ(parseOctalMode("7777"), 07777u);
  EXPECT_EQ(parseOctalMode("00644"), 0644u);
  // Both length and value are limited: "000000" is refused for its six digits although it is zero,
  // and "10000" for being above 7777.
  for (const char* bad : {"", "10000", "8", "000000", "-1", "7a"}) EXPECT_FALSE(parseOctalMode(bad)) << bad;

  EXPECT_EQ(parseListMode("rwxrwxrwx"), 0777u);
  // No permissions at all is a valid mode of 0 and must stay distinct from an unreadable one.
  EXPECT_EQ(parseListMode("---------"), 0u);
  // Nine characters are needed, and the special letters count only in their own places: t in the
  // last one, s in the execute places of owner and group.
  for (const char* bad : {"rwx", "rwxrwxrwxr", "rwxrwxrwq", "tw-r--r--", "rwxrwxrws"}) EXPECT_FALSE(parseListMode(bad)) << bad;
}

TEST(ListHelpers, PassivePorts) {
  // The delimiter may be another character than a bar, as long as it is the same throughout, and
  // the last pair of parentheses is the one read.
  EXPECT_EQ(*epsvPort("Entering Extended Passive Mode (|||6446|)"), 6446);
  EXPECT_EQ(*epsvPort("ok (!!!1!)"), 1);
  EXPECT_EQ(*epsvPort("x (a) (|||65535|)"), 65535);
  // These have the right shape but no port from 1 to 65535. A wrong shape gets the other message
  // below, so "(||||)" with an empty port and "(|||)" with a delimiter too few differ.
  for (const char* port : {"(|||0|)", "(|||65536|)", "(|||x|)", "(||||)"})
    EXPECT_EQ(epsvPort(port).failure().message(), "invalid EPSV port") << port;
  for (const char* reply : {"no parentheses", "(|||6446)", "(||1|2|)", "(|||)", ")(|||1|"})
    EXPECT_EQ(epsvPort(reply).failure().message(), "invalid EPSV reply") << reply;

  // The port is 19 * 256 + 137 = 5001. The four address numbers must be there but are not
  // returned.
  EXPECT_EQ(*pasvPort("Entering Passive Mode (10,0,0,5,19,137)"), 5001);
  EXPECT_EQ(*pasvPort("=( 10, 0,0,5, 19 ,137 )."), 5001);
  // Both bytes are in range but make port 0, so the port is at fault; 256 does not fit a byte and
  // makes the reply itself invalid.
  EXPECT_EQ(pasvPort("(1,2,3,4,0,0)").failure().message(), "invalid PASV port");
  for (const char* reply : {"10,0,0,5,19,137", "(1,2,3,4,5)", "(1,2,3,4,256,1)", "(1,2,3,4,5,6,7)", "(a,b,c,d,e,f)"})
    EXPECT_EQ(pasvPort(reply).failure().message(), "invalid PASV reply") << reply;
}

TEST(ListHelpers, ServerPaths) {
  struct row {
    const char* reply;
    const char* path;
  };
  // A doubled quote stands for one quote, and a single quote followed by more of the name belongs
  // to the name. In the last row no quote follows the pair, so its second one closes the path and
  // its first is kept.
  const row rows[] = {
      {"\"/home/kiwi\" is the current directory", "/home/kiwi"},
      {"\"/a \"\"quoted\"\" b\" ok", "/a \"quoted\" b"},
      {"\"/\"", "/"},
      {"\"/home\".", "/home"},
      // Servers that leave the quotes in a name as they are.
      {"\"/o/quote'129\"dq\" is your current location", "/o/quote'129\"dq"},
      {"\"/o/a\"b\"c\"\tis your current location", "/o/a\"b\"c"},
      {"\"/o/ends\"\" is your current location", "/o/ends\""},
  };
  for (const row& r : rows) EXPECT_EQ(*ftpPath(r.reply), r.path) << r.reply;
  // Missing quotes make the reply invalid. A path that was found but is empty, relative or not
  // UTF-8 gets the other message.
  EXPECT_EQ(ftpPath("/home").failure().message(), "invalid FTP directory reply");
  EXPECT_EQ(ftpPath("\"/unclosed").failure().message(), "invalid FTP directory reply");
  EXPECT_EQ(ftpPath("\"\" empty").failure().message(), "invalid FTP directory path");
  EXPECT_EQ(ftpPath("\"relative\"").failure().message(), "invalid FTP directory path");
  EXPECT_EQ(ftpPath("\"/bad\xff\"").failure().message(), "invalid FTP directory path");

  // The root is its own parent, so code that walks upward has to stop there by itself.
  EXPECT_EQ(serverParent("/"), "/");
  EXPECT_EQ(serverParent("/a"), "/");
  EXPECT_EQ(serverParent("/a/b"), "/a");
  EXPECT_EQ(joinServerPath("/", "x"), "/x");
  EXPECT_EQ(joinServerPath("/a/", "x"), "/a/x");
}

TEST(ListHelpers, ValidFTPName) {
  for (const char* good : {"a", "report.txt", "with space", "\xc3\xa6\xc3\xb8\xc3\xa5", "\xe2\x80\xa8", ".hidden"})
    EXPECT_TRUE(validFTPName(good)) << good;
  // Control characters are refused in their two-byte form as well, as "\xc2\x85" shows, and
  // "\xc0\xaf" is an overlong slash that is not valid UTF-8.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "tab\there", "\x7f", "\xc2\x85", "\xff", "\xc0\xaf"})
    EXPECT_FALSE(validFTPName(bad)) << bad;
  // The length is given because without it the string would end at the NUL and become the valid
  // name "nul".
  EXPECT_FALSE(validFTPName(std::string("nul\0x", 5)));
}

}  // namespace
}  // namespace corvidel
