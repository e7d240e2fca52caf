/*
 * Sorts import rows into accepted servers and refused ones with a reason. A row given to
 * siteImport::add passes the profile check, has its texts cleaned, and then faces the duplicate,
 * already-saved and row-limit tests in that order; the first test that fails sends it to skip with
 * a code, which skipReason words for the user. The lists grow from call to call, so one object
 * stands for one import. summarise belongs once after the last row, because it does not reset the
 * count it reports.
 */
#include "servers/site_import.hpp"

#include <sys/stat.h>

#include <charconv>

#include "core/ascii.hpp"
#include "core/names.hpp"
#include "core/profile.hpp"
#include "servers/book_rules.hpp"
#include "system/file_io.hpp"

namespace corvidel {

namespace {

constexpr std::string_view importStage = "Import servers";
// A user name the check accepts for every protocol: with it, a refused
// profile tells a bad address from a bad user name.
constexpr std::string_view placeholderUser = "user";

std::string detailName(const std::optional<skipDetail>& d) { return d ? d->name : std::string(); }

}  // namespace

// The code decides which part of the detail is used: the name, the protocol or the count. A
// missing detail gives empty text or 0. A code without a line here comes back as its own text, so
// a new code needs its sentence added.
std::string skipReason(std::string_view code, const std::optional<skipDetail>& d) {
  const std::string supported = "Corvidel supports SFTP, FTP and FTPS; ";
  if (code == "IMPORT_NO_HOST") return "No server address is saved";
  if (code == "IMPORT_INVALID_PORT") return "The port is not between 1 and 65535";
  if (code == "IMPORT_NO_USER") return "No username is saved";
  if (code == "IMPORT_INVALID_HOST") return "The server address is not valid";
  if (code == "IMPORT_INVALID_USER") return "The username is not valid for " + (d ? d->protocol : std::string());
  if (code == "IMPORT_DUPLICATE") return "Same server and username as \u201c" + detailName(d) + "\u201d";
  // The number is written out here and has to change together with maxImportRows.
  if (code == "IMPORT_TOO_MANY") return "Corvidel imports at most 500 servers at a time";
  if (code == "IMPORT_PROTOCOL_UNSUPPORTED") return supported + "this server uses another protocol";
  if (code == "IMPORT_SCP_UNSUPPORTED")
    return "SCP sessions are not supported; change the session to SFTP in WinSCP or add it as SFTP";
  if (code == "IMPORT_FTPS_UNKNOWN") return "The FTPS setting is not recognised";
  if (code == "IMPORT_WEBDAV_UNSUPPORTED") return supported + "this session uses WebDAV, S3 or another protocol";
  if (code == "IMPORT_NO_PROTOCOL") return "The bookmark does not name a protocol";
  if (code == "IMPORT_BOOKMARK_PROTOCOL") return supported + "this bookmark uses " + (d ? d->protocol : std::string());
  if (code == "IMPORT_MORE_SKIPPED") return std::to_string(d ? d->count : 0) + " more servers were skipped";
  if (code == "IMPORT_ALREADY_SAVED") return "Already in Saved servers as \u201c" + detailName(d) + "\u201d";
  if (code == "IMPORT_MERGED")
    return "Already in Saved servers as \u201c" + detailName(d) +
           "\u201d; its bookmarks, group and start folder were merged in";
  if (code == "IMPORT_LIST_FULL") return "The server list is full";
  return std::string(code);
}

// The reason is worded when the row is listed. After 1003 refusals there are 1000 entries and
// `extra` is 3; the label and code of those three are gone.
void siteImport::skip(std::string_view label, std::string_view code, std::optional<skipDetail> detail) {
  if (skipped.size() >= maxListedSkips) {
    ++extra;
    return;
  }
  skipped.push_back({clipName(label), std::string(code), detail, skipReason(code, detail)});
}

// The row is appended directly, because skip would only raise `extra` once the list is full. With
// `extra` at 3 it reads "3 more servers were skipped".
void siteImport::summarise() {
  if (extra == 0) return;
  skipDetail d;
  d.count = static_cast<std::int64_t>(extra);
  // The summary row stands beyond the listed ones, whatever their number.
  skipped.push_back({"\u2026", "IMPORT_MORE_SKIPPED", d, skipReason("IMPORT_MORE_SKIPPED", d)});
}

void siteImport::add(importedSite row) {
  // Taken from the row as it arrived, so a refusal at any later step shows the same label.
  const std::string label = row.name.empty() ? row.profile.host : row.name;
  row.profile.key.clear();
  auto [checkedProfile, fault] = checked(row.profile);
  if (fault) {
    auto [code, detail] = invalidReason(row.profile);
    skip(label, code, detail);
    return;
  }
  // From here on the row holds the checked profile, and the signature below is built from that
  // form.
  row.profile = withoutPassword(std::move(checkedProfile));
  row.name = clipName(trimSpace(row.name));
  // A host names a row without a name, within the same length as a name.
  if (row.name.empty()) row.name = clipName(row.profile.host);

  // " /Work/Clients/ " becomes "Work/Clients". The view points into row.folder, which is replaced
  // only after clipName has built a new string from it.
  std::string_view folder = trimSpace(row.folder);
  while (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
  while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
  row.folder = clipName(folder);

  auto group = normalizeGroup(row.group);
  // The row's own group wins. A group that is refused or comes out empty falls back to one derived
  // from the cleaned folder.
  row.group = group && !group->empty() ? *group : groupFromFolder(row.folder);
  row.bookmarks = cleanBookmarks(row.bookmarks, true);

  const std::string key(trimSpace(row.keyFile));
  // An SFTP path of the right form is kept even when importKeyFile finds no usable file there, and
  // keyMissing records that. A relative path, or one on an FTP row, is dropped without the mark.
  const bool keepKey = isSFTP(row.profile) && startsWith(key, "/") && cleanPathText(key);
  row.keyFile = keepKey ? key : std::string();
  row.keyMissing = keepKey && !importKeyFile(row.profile, key);

  const std::string identity = signature(row.profile);
  if (auto it = seen.find(identity); it != seen.end()) {
    skip(label, "IMPORT_DUPLICATE", skipDetail{it->second, "", 0});
    return;
  }
  // The lookup sees the row after clean-up. A row refused here does not enter `seen`, so a second
  // copy of it is also reported as already saved and not as a duplicate.
  if (saved_) {
    if (auto name = saved_(row)) {
      skip(label, "IMPORT_ALREADY_SAVED", skipDetail{*name, "", 0});
      return;
    }
  }
  // Tested last, so duplicates and servers already saved use up none of the 500 places and keep
  // their own reason.
  if (imported.size() >= maxImportRows) {
    skip(label, "IMPORT_TOO_MANY", skipDetail{"", "", static_cast<std::int64_t>(maxImportRows)});
    return;
  }
  // The name is copied into `seen` before the row is moved away; a later duplicate is told by this
  // name.
  seen.emplace(identity, row.name);
  imported.push_back(std::move(row));
}

std::optional<std::int64_t> importPort(std::string_view text, std::int64_t fallback) {
  text = trimSpace(text);
  if (text.empty()) return fallback;
  std::int64_t port = 0;
  // from_chars stops at the first character that is no digit without reporting an error, so "22a"
  // is caught only by comparing the end. " 2222 " gives 2222; "0", "70000" and "+22" give nothing.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Empty fields and the port range are tested first. Then the profile is checked again with a user
// name known to pass and without key or SSH config: if it is still refused, the host is at fault,
// otherwise the user name.
std::pair<std::string, std::optional<skipDetail>> invalidReason(const profile& p) {
  if (trimSpace(p.host).empty()) return {"IMPORT_NO_HOST", std::nullopt};
  if (p.port < 1 || p.port > 65535) return {"IMPORT_INVALID_PORT", std::nullopt};
  if (trimSpace(p.user).empty()) return {"IMPORT_NO_USER", std::nullopt};
  profile placeholder = p;
  placeholder.user = std::string(placeholderUser);
  placeholder.key.clear();
  placeholder.useSSHConfig = false;
  if (checked(placeholder).fault) return {"IMPORT_INVALID_HOST", std::nullopt};
  return {"IMPORT_INVALID_USER", skipDetail{"", asciiUpper(protocolOf(p)), 0}};
}

// Bad bytes are dropped before the cut, so the byte limit is applied to well-formed text.
std::string clipName(std::string_view text) { return clipUTF8(validUTF8Only(text), maxImportNameBytes); }

std::optional<std::string> importKeyFile(const profile& p, std::string_view path) {
  const std::string key(trimSpace(path));
  // "${" would be expanded by ssh in -i, as the profile check says.
  if (!isSFTP(p) || !startsWith(key, "/") || !cleanPathText(key) || key.find("${") != std::string::npos)
    return std::nullopt;
  auto st = statPath(key);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return key;
}

problem importTooLarge() {
  return issue(std::string(importStage), "IMPORT_TOO_LARGE", "This file is too large to import",
               "Choose a FileZilla, WinSCP or Cyberduck file of at most 2 MB.");
}

problem importFormatProblem() {
  return issue(std::string(importStage), "IMPORT_FORMAT", "Corvidel does not recognise this file",
               "Choose FileZilla\u2019s sitemanager.xml, WinSCP.ini or a Cyberduck .duck bookmark.");
}

problem importInvalid() {
  return issue(std::string(importStage), "IMPORT_INVALID", "This file could not be read",
               "Export the servers again from the other program and choose the new file.");
}

}  // namespace corvidel
