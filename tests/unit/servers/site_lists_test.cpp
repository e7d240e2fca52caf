// Other programs' site lists: one hand-written file per format, checked row
// by row, FileZilla's path notation, what the preview does with the whole
// text (format probe, limits, byte-order mark), and XML that must be refused
// before anything in it is expanded or fetched.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>
#include <sys/socket.h>

#include "action_calls.hpp"
#include "api/actions/servers.hpp"
#include "servers/imports.hpp"
#include "servers/site_lists.hpp"
#include "servers/xml_reader.hpp"
#include "test_support.hpp"

namespace corvidel {
namespace {

// One expected row: taken (code empty) or skipped with its code.
struct expected {
  std::string name;
  std::string code;  // "" for a taken row
  std::string protocol, host, user, tls;
  // Stays 0 in a skipped row. Both sides of the comparison are built by the same helpers, so the
  // two zeros match.
  std::int64_t port = 0;
  std::string folder, group, path;
  std::string detail;  // a skipped row's detail: name, protocol or count, as text
};

// The arguments come in reading order, port before user, while the struct holds port after tls.
// The braces below fill the fields by position, so a field added to the struct or moved in it has
// to be added or moved there too.
expected taken(std::string name, std::string protocol, std::string host, std::int64_t port, std::string user,
               std::string tls = "", std::string folder = "", std::string group = "", std::string path = "") {
  return {std::move(name), "", std::move(protocol), std::move(host), std::move(user), std::move(tls), port,
          std::move(folder), std::move(group), std::move(path), ""};
}

// Sets only what a skipped row reports. Protocol, host, user, tls, folder, group and path stay
// empty and port stays 0, on the wanted side as well as on the side made from the response.
expected skipped(std::string name, std::string code, std::string detail = "") {
  expected e;
  e.name = std::move(name);
  e.code = std::move(code);
  e.detail = std::move(detail);
  return e;
}

// Folds the optional detail into one string: the first of name, protocol and count that is set. A
// count of 0 reads as "", the same as no detail at all.
std::string detailText(const std::optional<skipDetail>& d) {
  if (!d) return "";
  if (!d->name.empty()) return d->name;
  if (!d->protocol.empty()) return d->protocol;
  return d->count ? std::to_string(d->count) : "";
}

// The rows of the preview in file order: the taken ones, then the skipped.
void expectRows(const response& r, const std::vector<expected>& rows) {
  // The code is read only when the assertion fails, which is when an error is there. A failing
  // ASSERT leaves this helper, not the test that called it.
  ASSERT_FALSE(r.error) << r.error->code;
  std::vector<expected> got;
  for (const importedSite& s : r.imported)
    got.push_back(taken(s.name, s.profile.protocol, s.profile.host, s.profile.port, s.profile.user, s.profile.tls,
                        s.folder, s.group, s.path));
  // Skipped rows go after all the taken ones, wherever they stood in the file. In the WinSCP
  // sample "scp box" comes before "later", yet it is listed after it.
  for (const skippedSite& s : r.skipped) got.push_back(skipped(s.name, s.code, detailText(s.detail)));
  // The sizes have to agree before the loop, which uses one index for both vectors.
  ASSERT_EQ(got.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // g is the row the preview gave, w the row that was wanted.
    const expected &g = got[i], &w = rows[i];
    EXPECT_EQ(g.name, w.name);
    EXPECT_EQ(g.code, w.code);
    EXPECT_EQ(g.detail, w.detail);
    EXPECT_EQ(g.protocol, w.protocol);
    EXPECT_EQ(g.host, w.host);
    EXPECT_EQ(g.port, w.port);
    EXPECT_EQ(g.user, w.user);
    EXPECT_EQ(g.tls, w.tls);
    EXPECT_EQ(g.folder, w.folder);
    EXPECT_EQ(g.group, w.group);
    EXPECT_EQ(g.path, w.path);
  }
}

// Runs each text through the import action itself and not through a parser alone, so the choice of
// format, the limits and the duplicate check take part in every result.
class siteLists : public ::testing::Test {
 protected:
  // With "auto" the action has to recognise the format from the text. A named format skips that
  // probe, which changes the error a broken text gives.
  response preview(std::string content, std::string format = "auto") {
    request r;
    r.format = std::move(format);
    r.content = std::move(content);
    return testing::call(importSitesRequest, a, r);
  }
  // Reduces a preview to its error code. "none" means the text as a whole was accepted, even if it
  // held no server or had rows skipped.
  std::string code(std::string content, std::string format = "auto") {
    response r = preview(std::move(content), std::move(format));
    return r.error ? r.error->code : "none";
  }

  // Declared before the app, which takes its path while it is constructed. Members are destroyed
  // in reverse, so the app is gone before its folder.
  testing::tempFolder data;
  app a{data.path()};
};

// A folder's name is the bare text before its child elements. "Top level" has an empty Port and
// "Twin" gives 22 outright with the host in capitals, so the two are one account only after the
// default port is filled in and the host's case is ignored.
const std::string fileZilla = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<FileZilla3 version="3.60.0" platform="windows">
  <Servers>
    <Server>
      <Host>top.example</Host><Port></Port><Protocol>1</Protocol><User>root</User>
      <Pass encoding="base64">bmV2ZXItcmVhZA==</Pass><Name>Top level</Name><RemoteDir>1 0 4 home 4 site</RemoteDir>
    </Server>
    <Folder expanded="1">Work
      <Folder>Clients
        <Folder>Big
          <Folder>Old
            <Server><Host>deep.example</Host><Protocol>0</Protocol><User>u</User><Name>Deep</Name></Server>
          </Folder>
        </Folder>
        <Server><Host>ftps.example</Host><Protocol>3</Protocol><User>u</User><Name>Implicit</Name>
          <RemoteDir>1 0 3 var 3 www</RemoteDir></Server>
        <Server><Host>explicit.example</Host><Protocol>4</Protocol><Port>2121</Port><User>u</User><Name>Explicit</Name></Server>
      </Folder>
      <Server><Host>plain.example</Host><Protocol>6</Protocol><User>u</User><Name>Plain</Name></Server>
      <Server><Host>empty.example</Host><Protocol></Protocol><User>u</User><Name></Name></Server>
    </Folder>
    <Server><Host>s3.example</Host><Protocol>5</Protocol><User>u</User><Name>Other protocol</Name></Server>
    <Server><Host>badport.example</Host><Protocol>1</Protocol><Port>70000</Port><User>u</User><Name>Bad port</Name></Server>
    <Server><Host>words.example</Host><Protocol>1</Protocol><Port>twenty</Port><User>u</User><Name>Word port</Name></Server>
    <Server><Host>TOP.example</Host><Port>22</Port><Protocol>1</Protocol><User>root</User><Name>Twin</Name></Server>
    <Server><Host> </Host><Protocol>1</Protocol><User>u</User><Name>Nowhere</Name></Server>
    <Server><Host>nouser.example</Host><Protocol>1</Protocol><Name>No user</Name></Server>
    <Server><Host>bad host!</Host><Protocol>1</Protocol><User>u</User><Name>Bad host</Name></Server>
    <Server><Host>user.example</Host><Protocol>1</Protocol><User>-x</User><Name>Bad user</Name></Server>
  </Servers>
</FileZilla3>
)";

// The sample fixes the meaning of each Protocol number: 0, 6 and an empty element are FTP, 1 is
// SFTP, 3 is implicit FTPS with default port 990, 4 is explicit FTPS, and 5 is not supported. A
// missing Name falls back to the host. The folder keeps all its levels, while the group has three
// at most: Work/Clients/Big/Old becomes Work/Clients/Big - Old, with the surplus levels joined
// into the third.
TEST_F(siteLists, fileZillaFoldersProtocolsAndPorts) {
  response r = preview(fileZilla);
  expectRows(r, {
      taken("Top level", "sftp", "top.example", 22, "root", "", "", "", "/home/site"),
      taken("Deep", "ftp", "deep.example", 21, "u", "", "Work/Clients/Big/Old", "Work/Clients/Big - Old"),
      taken("Implicit", "ftps", "ftps.example", 990, "u", "implicit", "Work/Clients", "Work/Clients", "/var/www"),
      taken("Explicit", "ftps", "explicit.example", 2121, "u", "explicit", "Work/Clients", "Work/Clients"),
      taken("Plain", "ftp", "plain.example", 21, "u", "", "Work", "Work"),
      taken("empty.example", "ftp", "empty.example", 21, "u", "", "Work", "Work"),
      skipped("Other protocol", "IMPORT_PROTOCOL_UNSUPPORTED"),
      skipped("Bad port", "IMPORT_INVALID_PORT"),
      skipped("Word port", "IMPORT_INVALID_PORT"),
      skipped("Twin", "IMPORT_DUPLICATE", "Top level"),
      skipped("Nowhere", "IMPORT_NO_HOST"),
      skipped("No user", "IMPORT_NO_USER"),
      skipped("Bad host", "IMPORT_INVALID_HOST"),
      skipped("Bad user", "IMPORT_INVALID_USER", "SFTP"),
  });
  // The index counts skipped rows only: 0 is "Other protocol", 3 is "Twin" and 7 is "Bad user".
  // The reason is the full sentence made from the code and its detail, which expectRows does not
  // compare.
  EXPECT_EQ(r.skipped[3].reason, "Same server and username as \u201cTop level\u201d");
  EXPECT_EQ(r.skipped[7].reason, "The username is not valid for SFTP");
  // Searches the whole encoded response, so the text would be found in whichever field it turned
  // up. The padding at its end is left out of the search.
  EXPECT_EQ(encodeResponse(r).find("bmV2ZXItcmVhZA"), std::string::npos) << "a password is never read";
  EXPECT_FALSE(std::filesystem::exists(data / "sites.json")) << "a preview stores nothing";
  // No Servers element: not a site manager file.
  EXPECT_EQ(code("<FileZilla3><Settings/></FileZilla3>"), "IMPORT_INVALID");
  // An empty list is a valid file with no servers, unlike the missing Servers element above.
  EXPECT_EQ(code("<FileZilla3><Servers/></FileZilla3>"), "none");
}

// A path is a type number, the length of a prefix and the prefix itself, then pairs of a length
// and a segment. In "1 0 4 home 4 site" the type is 1, the prefix has length 0, and the segments
// of 4 and 4 characters give /home/site. The length decides where a segment ends, so "6 my dir"
// keeps its space. In "2 h\xc3\xb8" the segment is three bytes but two characters; counting bytes
// would cut the letter in half.
TEST(fileZillaPath, theNotationOfServerPaths) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"1 0 4 home 4 site", "/home/site"},
      {"1 0 4 home 4 site ", "/home/site"},
      {"1  0 4 home", "/home"},
      {"1 0", "/"},
      {"1 3 C:x 4 home", "/home"},                // the prefix is skipped
      {"1 0 2 h\xc3\xb8 1 x", "/h\xc3\xb8/x"},   // lengths count characters, not bytes
      {"1 0 6 my dir", "/my dir"},
      {"1 0 0 1 x", "//x"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"0 0 4 home", std::nullopt},              // not a slash-separated path
      {"8 0 4 home", std::nullopt},
      {"1 0 3 a/b", std::nullopt},               // a segment holding "/"
      {"1 0 10 short", std::nullopt},            // runs out
      {"1 9 ab", std::nullopt},
      {"1 0 x home", std::nullopt},
      {"1 0 4097 x", std::nullopt},
      {"1 0 -4 home", std::nullopt},
      {"1 0 4", std::nullopt},
  };
  // The optionals are compared whole, so a refused path is distinct from an empty one and from
  // "/". The brackets make blank inputs visible in a failure message.
  for (const auto& [text, want] : rows) EXPECT_EQ(fileZillaPath(text), want) << "[" << text << "]";
}

// Puts a carriage return before each line feed, so a reader that kept it would give
// "web.example\r" as a host and fail the comparison. It expects bare line feeds: a text that
// already has CRLF would get the carriage return twice.
std::string crlf(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The Sessions prefix comes in three spellings of case, and all must be read. The top-level
// Default Settings is a template and gives no row, while the one inside Files is an ordinary
// server. A section with nothing after the backslash gives no row either. "later" repeats
// HostName, and the last value counts.
const std::string winSCP = crlf(R"([Configuration\Interface]
Theme=dark
[Sessions\Default%20Settings]
HostName=template.example
[sessions\Clients/Acme%20Corp/web]
HostName=web.example
UserName=deploy
PortNumber=2222
  RemoteDirectory = /var/my%20www
; a comment
# another
Password=never-read
[Sessions\scp%20box]
HostName=scp.example
UserName=u
FSProtocol=0
[SESSIONS\Files/ftp%20plain]
HostName=ftp.example
UserName=u
FSProtocol=5
[Sessions\Files/ftp%20zero]
HostName=ftp0.example
UserName=u
FSProtocol=5
Ftps=0
[Sessions\Files/ftps-two]
HostName=ftps-two.example
UserName=u
FSProtocol=5
Ftps=2
[Sessions\Files/ftps-implicit]
HostName=ftps.example
UserName=u
FSProtocol=5
Ftps=1
[Sessions\Files/ftps-explicit]
HostName=ftps2.example
UserName=u
FSProtocol=5
Ftps=3
PortNumber=990
[Sessions\Files/ftps-odd]
HostName=ftps3.example
UserName=u
FSProtocol=5
Ftps=9
[Sessions\dav]
HostName=dav.example
UserName=u
FSProtocol=7
[Sessions\bad%zzname]
HostName=raw.example
UserName=u
FSProtocol=2
[Sessions\Files/Default%20Settings]
HostName=def.example
UserName=u
[Sessions\]
HostName=not-a-session.example
[Sessions\port]
HostName=port.example
UserName=u
PortNumber=0
[Sessions\later]
hostname=lowercase.example
HostName=one.example
HostName=later.example
UserName=u
FSProtocol=1
[Configuration]
HostName=outside.example
)");

// FSProtocol 1, 2 or no value is SFTP, 0 is SCP, 5 is FTP and 7 is WebDAV. For 5 the Ftps value
// decides further: 0 or none is plain FTP, 1 implicit, 2 and 3 explicit, and 9 is refused instead
// of falling back to plain FTP. Port 990 with Ftps=3 stays explicit, because the port does not
// choose the mode. Section names have %20 decoded, but the remote directory keeps it, and the
// broken escape in bad%zzname is left as written.
TEST_F(siteLists, winSCPSectionsAndProtocols) {
  response r = preview(winSCP);
  expectRows(r, {
      taken("web", "sftp", "web.example", 2222, "deploy", "", "Clients/Acme Corp", "Clients/Acme Corp", "/var/my%20www"),
      taken("ftp plain", "ftp", "ftp.example", 21, "u", "", "Files", "Files"),
      taken("ftp zero", "ftp", "ftp0.example", 21, "u", "", "Files", "Files"),
      taken("ftps-two", "ftps", "ftps-two.example", 21, "u", "explicit", "Files", "Files"),
      taken("ftps-implicit", "ftps", "ftps.example", 990, "u", "implicit", "Files", "Files"),
      taken("ftps-explicit", "ftps", "ftps2.example", 990, "u", "explicit", "Files", "Files"),
      taken("bad%zzname", "sftp", "raw.example", 22, "u"),
      taken("Default Settings", "sftp", "def.example", 22, "u", "", "Files", "Files"),
      taken("later", "sftp", "later.example", 22, "u"),
      skipped("scp box", "IMPORT_SCP_UNSUPPORTED"),
      skipped("ftps-odd", "IMPORT_FTPS_UNKNOWN"),
      skipped("dav", "IMPORT_WEBDAV_UNSUPPORTED"),
      skipped("port", "IMPORT_INVALID_PORT"),
  });
  // The Password line belongs to the first taken session, so it would show here if the reader
  // passed it on.
  EXPECT_EQ(encodeResponse(r).find("never-read"), std::string::npos);
  // With the format named, a text without any named session is an invalid file, not an empty list.
  EXPECT_EQ(code("[Configuration]\nx=1\n[Sessions\\]\nHostName=h\n", "winscp"), "IMPORT_INVALID");
}

// The Upload Folder dictionary has a Path of its own, and the expected path is still /srv/pond, so
// only the bookmark's direct keys count. The DOCTYPE names an outside file and must not make the
// text refused. Keychain has a value that is not a string and is passed over.
const std::string duckOne = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>Protocol</key><string>sftp</string>
  <key>Nickname</key><string>Duck one</string>
  <key>Hostname</key><string>duck.example</string>
  <key>Port</key><string>22</string>
  <key>Username</key><string>quack</string>
  <key>Path</key><string>/srv/pond</string>
  <key>Keychain</key><true/>
  <key>Upload Folder</key><dict><key>Path</key><string>/not/this</string></dict>
</dict>
</plist>
)";

// Several bookmarks in one array. Port is given once as an integer and otherwise as a string, and
// both forms are read; 65536 is one above the highest port. Protocol names are matched without
// regard to case.
const std::string duckMany = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><array>
  <dict><key>Protocol</key><string>FTPS</string><key>Hostname</key><string>ftps.duck.example</string>
    <key>Username</key><string>u</string><key>Port</key><integer>2121</integer></dict>
  <dict><key>Protocol</key><string>ftp</string><key>Hostname</key><string>ftp.duck.example</string>
    <key>Username</key><string>u</string></dict>
  <dict><key>Protocol</key><string>s3</string><key>Nickname</key><string>Bucket</string>
    <key>Hostname</key><string>s3.example</string></dict>
  <dict><key>Hostname</key><string>noproto.example</string></dict>
  <dict><key>Protocol</key><string>sftp</string><key>Hostname</key><string>port.example</string>
    <key>Username</key><string>u</string><key>Port</key><string>65536</string></dict>
  <dict><key>Protocol</key><key>Hostname</key><string>consumed.example</string></dict>
</array></plist>
)";

// Joining the samples gives a text with two XML declarations and two root elements, which is not
// one well-formed document, so the reader has to take it as a series. The probe and the named
// format must lead to the same rows.
TEST_F(siteLists, cyberduckTextsJoinedByALineFeed) {
  for (const std::string& format : {std::string("auto"), std::string("cyberduck")}) {
    SCOPED_TRACE(format);
    expectRows(preview(duckOne + "\n" + duckMany, format), {
        taken("Duck one", "sftp", "duck.example", 22, "quack", "", "", "", "/srv/pond"),
        taken("ftps.duck.example", "ftps", "ftps.duck.example", 2121, "u", "explicit"),
        taken("ftp.duck.example", "ftp", "ftp.duck.example", 21, "u"),
        skipped("Bucket", "IMPORT_BOOKMARK_PROTOCOL", "S3"),
        skipped("noproto.example", "IMPORT_NO_PROTOCOL"),
        skipped("port.example", "IMPORT_INVALID_PORT"),
        // The element after a key is its value, whatever it is: Protocol took <key>Hostname</key>.
        skipped("", "IMPORT_NO_PROTOCOL"),
    });
  }
  // Read alone, duckMany has two taken bookmarks before the first skipped one, so index 0 is
  // "Bucket". The file's "s3" is shown in capitals.
  EXPECT_EQ(preview(duckMany).skipped[0].reason,
            "Corvidel supports SFTP, FTP and FTPS; this bookmark uses S3");
  EXPECT_EQ(code("<plist><string>x</string></plist>"), "IMPORT_INVALID");  // no bookmark at all
}

// The counts 6 and 9 are the taken rows of the two samples in the tests above. A byte-order mark
// in front must not cost a row, neither before the XML declaration nor before the first section.
TEST_F(siteLists, theWholeTextProbeLimitsAndMark) {
  const std::string bom = "\xef\xbb\xbf";
  EXPECT_EQ(preview(bom + fileZilla).imported.size(), 6u);
  EXPECT_EQ(preview(bom + winSCP, "winscp").imported.size(), 9u);
  EXPECT_EQ(code("just some text"), "IMPORT_FORMAT");
  // An unknown format name is refused even though the text itself would be recognised.
  EXPECT_EQ(code(fileZilla, "sitemanager"), "IMPORT_FORMAT");
  // Because the format is named, the probe is skipped and the cut-off text reaches the XML reader,
  // so the error is IMPORT_INVALID and not IMPORT_FORMAT.
  EXPECT_EQ(code("<FileZilla3><Servers>", "filezilla"), "IMPORT_INVALID");
  // WinSCP is looked for in the whole text; the others in the first 64 KiB.
  EXPECT_EQ(code(std::string(70 * 1024, '\n') + winSCP), "none");
  // 70 * 1024 is 71,680 blanks, more than the 65,536 bytes of the probe, so the root element
  // starts behind the part that is searched.
  EXPECT_EQ(code(std::string(70 * 1024, ' ') + fileZilla), "IMPORT_FORMAT");

  std::string big = fileZilla;
  // Pads the sample with blanks to exactly the limit. White space after the root element is
  // allowed, so size alone separates this text from the next one, which is a single byte longer.
  // The sample has to be shorter than the limit, or resize would cut it.
  big.resize(siteListReadLimit, ' ');
  EXPECT_EQ(code(big), "none");
  EXPECT_EQ(code(big + " "), "IMPORT_TOO_LARGE");
}

// A FileZilla file with `count` servers made by `make`.
std::string fileZillaWith(int count, const std::function<std::string(int)>& make) {
  // The index is handed to make so that each server can get a host of its own; equal accounts
  // would be skipped as duplicates and spoil the counts.
  std::string text = "<FileZilla3><Servers>";
  for (int i = 0; i < count; ++i) text += make(i);
  return text + "</Servers></FileZilla3>";
}

// Taken rows and listed skips have separate limits. The first text goes over the one for taken
// rows, the second over the one for skips.
TEST_F(siteLists, fiveHundredRowsTakenAndAThousandSkipsListed) {
  response many = preview(fileZillaWith(600, [](int i) {
    return "<Server><Host>h" + std::to_string(i) + ".example</Host><Protocol>1</Protocol><User>u</User></Server>";
  }));
  // Of h0 to h599 the first 500 are taken, which ends at h499, and the remaining 100 are each
  // listed as skipped. The detail's 500 is the limit itself, not the number left out.
  ASSERT_EQ(many.imported.size(), 500u);
  EXPECT_EQ(many.imported.back().name, "h499.example");
  ASSERT_EQ(many.skipped.size(), 100u);
  EXPECT_EQ(many.skipped[0].code, "IMPORT_TOO_MANY");
  EXPECT_EQ(many.skipped[0].name, "h500.example");
  EXPECT_EQ(detailText(many.skipped[0].detail), "500");

  // Protocol 9 is not supported, so none of the 1500 rows is taken and each one is a skip.
  response bad = preview(fileZillaWith(1500, [](int i) {
    return "<Server><Host>h" + std::to_string(i) + ".example</Host><Protocol>9</Protocol></Server>";
  }));
  // 1000 skips are listed one by one, h0 to h999, and one closing row stands for the other 1500 -
  // 1000 = 500. Here the detail's count is the number of rows not listed.
  ASSERT_EQ(bad.skipped.size(), 1001u);
  EXPECT_EQ(bad.skipped[999].name, "h999.example");
  const skippedSite& more = bad.skipped.back();
  EXPECT_EQ(more.name, "\u2026");
  EXPECT_EQ(more.code, "IMPORT_MORE_SKIPPED");
  EXPECT_EQ(detailText(more.detail), "500");
  EXPECT_EQ(more.reason, "500 more servers were skipped");
}

// --- XML that must be refused ---

// A listener that counts the connections made to it.
struct watchedPort {
  testing::loopbackListener listener = testing::listenOnLoopback();
  std::string url(std::string_view file) const {
    return "http://127.0.0.1:" + std::to_string(listener.port) + "/" + std::string(file);
  }
  // A connection waiting to be accepted makes a listening socket readable, so nothing has to be
  // accepted to notice it. The timeout of 0 makes poll answer at once, so this is to be asked
  // after the reading is done.
  bool reached() const {
    pollfd p{listener.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
};

// Each element holds the next, so nested(3) is <e><e><e></e></e></e> and exactly `depth` elements
// are open at the middle.
std::string nested(std::size_t depth) {
  std::string open, close;
  for (std::size_t i = 0; i < depth; ++i) {
    open += "<e>";
    close += "</e>";
  }
  return open + close;
}

TEST(xmlReader, refusesDeclaredEntitiesLimitsAndBrokenTextAndFetchesNothing) {
  watchedPort port;
  // poll ignores a negative descriptor and reports nothing for it, so without a working listener
  // the last check of this test would pass without proving anything.
  ASSERT_TRUE(port.listener.fd.get() >= 0);
  // Each entity is ten references to the one before it. Expanding lol9 would give 10^9 copies of
  // "lol", about 3 GB, from a text of around a kilobyte.
  std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
  for (int i = 1; i <= 9; ++i) {
    laughs += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) laughs += "&lol" + std::to_string(i - 1) + ";";
    laughs += "\">";
  }
  laughs += "]><FileZilla3><Servers><Server><Host>&lol9;</Host></Server></Servers></FileZilla3>";

  std::string elements = "<a>";
  // The enclosing <a> counts as an element too, so one fewer <b/> brings the total to exactly
  // maxXMLElements.
  for (std::size_t i = 0; i < maxXMLElements - 1; ++i) elements += "<b/>";
  elements += "</a>";

  // The row above the element limit drops the four characters of the closing tag, adds one more
  // <b/> and closes again. A declared entity is enough for refusal, used or not.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"billion laughs", laughs},
      {"one declared entity, never used", "<!DOCTYPE a [<!ENTITY x \"y\">]><a/>"},
      {"an external entity naming a local file", "<!DOCTYPE a [<!ENTITY x SYSTEM \"/etc/hostname\">]><a>&x;</a>"},
      {"an external parameter entity", "<!DOCTYPE a [<!ENTITY % p SYSTEM \"" + port.url("p.dtd") + "\"> %p;]><a/>"},
      {"65 open elements", nested(maxXMLDepth + 1)},
      {"200,001 elements", elements.substr(0, elements.size() - 4) + "<b/></a>"},
      {"text ending inside an element", "<a><b>text"},
      {"a second document ending inside an element", "<a/>\n<?xml version=\"1.0\"?><a>"},
      {"junk after an element", "<a/>junk"},
      {"no element at all", "<!-- nothing -->"},
      {"blank", "   "},
      {"not XML", "{\"a\": 1}"},
      {"an undeclared entity", "<a>&nope;</a>"},
  };
  for (const auto& [why, text] : refused) EXPECT_EQ(parseXML(text), std::nullopt) << why;

  // The counterpart just inside the limits: the same generators with one level or one element
  // less. A DOCTYPE is accepted as long as its subset declares no entity.
  const std::vector<std::pair<std::string, std::string>> read = {
      {"64 open elements", nested(maxXMLDepth)},
      {"200,000 elements", elements},
      {"a DOCTYPE naming an http URL", "<!DOCTYPE a SYSTEM \"" + port.url("a.dtd") + "\"><a/>"},
      {"a DOCTYPE with a subset and no entity", "<!DOCTYPE a [<!ELEMENT a ANY>]><a/>"},
      {"comments and instructions after the last document", "<a/><!-- end --><?pi x?>\n"},
  };
  for (const auto& [why, text] : read) EXPECT_NE(parseXML(text), std::nullopt) << why;
  // Asked after both loops, so it covers the refused parameter entity as well as the accepted
  // DOCTYPE, which both name this port.
  EXPECT_FALSE(port.reached()) << "something was fetched";
}

TEST(xmlReader, elementsTheirTextAndSeveralDocuments) {
  // The root holds a namespace prefix, text on both sides of a child, two children with the same
  // name and an empty one. A second document with its own declaration follows.
  auto top = parseXML("<?xml version=\"1.0\"?>\n<r:root xmlns:r=\"urn:x\"> a <k>v &amp; w</k> b <k>second</k><e/></r:root>"
                      "\n\n<?xml version=\"1.0\"?><other><k> x </k></other>");
  ASSERT_TRUE(top);
  ASSERT_EQ(top->size(), 2u);
  const xmlNode& root = (*top)[0];
  EXPECT_EQ(root.name, "root");
  // Only the element's own text is joined, " a " and " b " to " a  b ", without that of its
  // children and without trimming.
  EXPECT_EQ(root.text, " a  b ");
  ASSERT_EQ(root.children.size(), 3u);
  // value gives the text of the first child with that name, with entities such as &amp; resolved.
  // A missing child reads as "", and the blanks around x are trimmed below, unlike in text.
  EXPECT_EQ(root.value("k"), "v & w");
  EXPECT_EQ(root.value("none"), "");
  EXPECT_EQ((*top)[1].value("k"), "x");
  // An empty-element tag as a whole document, and another right after it.
  auto two = parseXML("<a/><b/>");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

}  // namespace
}  // namespace corvidel
