// One call of the page: every API action is one `request`, decoded strictly
// from the page's JSON. Each action reads the fields it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fields.hpp"
#include "store/page_records.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "core/wipe.hpp"

namespace corvidel {

// A key the body leaves out keeps the default given here, so flags start false, numbers 0 and
// strings empty. Where an action has to tell a missing value from such a default, the field is a
// std::optional.
struct request {
  bool verifyContents = false;
  std::string comparisonId;
  std::string model;
  std::string diagnosticCode;
  std::string destination;
  bool merge = false;
  bool resume = false;
  bool overwrite = false;
  // Picks the rule in actionTable::ruleFor and, for the browse group, the slot key and the lock.
  // Left empty, as after a body of null, it matches no action.
  std::string action;
  // The corvidel:: prefix is needed because the member has the same name as its type; a bare type
  // name may not change its meaning inside a class.
  std::optional<corvidel::site> site;
  std::string siteId;
  // The destructor clears this string only; a handler that copies the password into a string of
  // its own has to clear that copy itself.
  std::string password;  // typed by the user; never written to any file
  // For a read on a server, slotKey takes protocol, host, port, user and useSSHConfig from here.
  // An empty protocol counts as sftp, and a profile that fails the checks, for example with port
  // 0, shares the one slot key "invalid" with others that fail.
  corvidel::profile profile;
  std::string fingerprint;
  std::string path;
  std::string name;
  std::string newName;
  std::string kind;
  std::string source;
  std::string direction;
  std::string transferId;
  bool favorite = false;
  std::vector<queuedJob> jobs;
  std::string hostKeyId;
  std::optional<updatePlan> plan;
  std::vector<std::string> confirmedReplace;
  std::vector<std::string> confirmedDelete;
  std::string planId;
  std::string connectionId;
  std::string sourceConnectionId;
  corvidel::profile sourceProfile;
  // Only the exact text "remote" selects the server for a search or a folder size. An empty side
  // counts as this computer: action "search" with side "" takes its slot under "local" and skips
  // the registry lock.
  std::string side;
  std::string format;
  std::string content;
  std::vector<importedSite> sites;
  std::vector<bookmark> localBookmarks;
  std::string id;
  bool force = false;
  std::string searchId;
  std::string pattern;
  std::string mode;
  bool caseSensitive = false;
  // 0 is a real permission mode, with all bits off, so a plain integer could not show that none
  // was sent.
  std::optional<std::int64_t> chmodMode;  // absent differs from 0
  bool recursive = false;
  std::string applyTo;
  bool dryRun = false;
  bool allowSpecial = false;
  std::string query;
  std::string result;
  std::int64_t limit = 0;
  std::int64_t before = 0;
  std::int64_t uploadKBps = 0;
  std::int64_t downloadKBps = 0;
  std::string scheduleStart;
  std::string scheduleEnd;
  std::vector<std::string> names;
  std::string archiveName;
  bool verify = false;
  std::string text;
  bool bom = false;
  std::string lineEnding;
  // Unlike chmodMode, a missing value and a sent 0 cannot be told apart, here or in expectSize.
  std::int64_t expectModified = 0;
  std::int64_t expectSize = 0;
  std::string expectSha256;
  // cancel-folder-size reaches its handler only when this is 1 to 128 letters, digits, '_' or '-'.
  // With "a b" the space stops it, and the answer is the same empty response.
  std::string sizeId;
  std::string onConflict;
  std::string copyNaming;
  std::string localPath;
  std::string remotePath;
  std::vector<std::string> exclude;
  bool noFilters = false;
  std::optional<transferFilterSettings> filters;
  std::vector<std::string> jobExclude;
  std::vector<std::string> jobInclude;
  std::string comment;
  std::string passphrase;  // never written to any file
  std::optional<corvidel::syncProfile> syncProfile;
  std::optional<syncLastRun> syncRun;
  std::vector<backupSyncProfile> backupSyncProfiles;
  std::optional<syncScheduledRun> syncScheduled;
  std::string scheduledProfile;
  std::string syncProfileRun;
  std::optional<ziviLineRange> range;
  bool ziviSend = false;
  std::string chatId;
  std::optional<aiCloudChatRequest> aiChat;
  // Three states reach the handler: missing, false and true.
  std::optional<bool> consent;  // absent differs from false
  std::optional<ziviPlanInput> ziviPlan;
  // The page's own records (set-page-records).
  std::optional<corvidel::pageRecords> pageRecords;

  // Declaring any constructor, as the next lines do, removes the implicit default one, which
  // decodeRequest needs to start from an empty record.
  request() = default;
  request(const request&) = default;
  // A class that declares its own destructor gets no implicit moves; without the defaulted move
  // members, moving a request would copy its lists and its secrets.
  request(request&&) = default;
  request& operator=(const request&) = default;
  request& operator=(request&&) = default;
  // Every copy a handler gets wipes the typed secrets when it goes.
  ~request() {
    // A new field that holds a secret needs its own line here, because the destructor wipes
    // nothing beyond what it names.
    wipe(password);
    wipe(passphrase);
  }

  // The body of a member function sees the class as complete, so the table can point at any member
  // wherever it is declared.
  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = request;
    // The text is the JSON key and the pointer names the member that receives it. decodeRequest
    // gives the parser this record's names as the accepted keys, so a member left out of the table
    // makes any body that uses its key fail as a whole.
    return jf::table(
        jf::field("verifyContents", &r::verifyContents), jf::field("comparisonId", &r::comparisonId),
        jf::field("model", &r::model), jf::field("diagnosticCode", &r::diagnosticCode),
        jf::field("destination", &r::destination), jf::field("merge", &r::merge),
        jf::field("resume", &r::resume), jf::field("overwrite", &r::overwrite),
        jf::field("action", &r::action), jf::field("site", &r::site), jf::field("siteId", &r::siteId),
        jf::field("password", &r::password), jf::field("profile", &r::profile),
        jf::field("fingerprint", &r::fingerprint), jf::field("path", &r::path),
        jf::field("name", &r::name), jf::field("newName", &r::newName), jf::field("kind", &r::kind),
        jf::field("source", &r::source), jf::field("direction", &r::direction),
        jf::field("transferId", &r::transferId), jf::field("favorite", &r::favorite),
        jf::field("jobs", &r::jobs), jf::field("hostKeyId", &r::hostKeyId),
        jf::field("plan", &r::plan), jf::field("confirmedReplace", &r::confirmedReplace),
        jf::field("confirmedDelete", &r::confirmedDelete), jf::field("planId", &r::planId),
        jf::field("connectionId", &r::connectionId),
        jf::field("sourceConnectionId", &r::sourceConnectionId),
        jf::field("sourceProfile", &r::sourceProfile), jf::field("side", &r::side),
        jf::field("format", &r::format), jf::field("content", &r::content),
        jf::field("sites", &r::sites), jf::field("localBookmarks", &r::localBookmarks),
        jf::field("id", &r::id), jf::field("force", &r::force), jf::field("searchId", &r::searchId),
        jf::field("pattern", &r::pattern), jf::field("mode", &r::mode),
        jf::field("caseSensitive", &r::caseSensitive), jf::field("chmodMode", &r::chmodMode),
        jf::field("recursive", &r::recursive), jf::field("applyTo", &r::applyTo),
        jf::field("dryRun", &r::dryRun), jf::field("allowSpecial", &r::allowSpecial),
        jf::field("query", &r::query), jf::field("result", &r::result),
        jf::field("limit", &r::limit), jf::field("before", &r::before),
        jf::field("uploadKBps", &r::uploadKBps), jf::field("downloadKBps", &r::downloadKBps),
        jf::field("scheduleStart", &r::scheduleStart), jf::field("scheduleEnd", &r::scheduleEnd),
        jf::field("names", &r::names), jf::field("archiveName", &r::archiveName),
        jf::field("verify", &r::verify), jf::field("text", &r::text), jf::field("bom", &r::bom),
        jf::field("lineEnding", &r::lineEnding), jf::field("expectModified", &r::expectModified),
        jf::field("expectSize", &r::expectSize), jf::field("expectSha256", &r::expectSha256),
        jf::field("sizeId", &r::sizeId), jf::field("onConflict", &r::onConflict),
        jf::field("copyNaming", &r::copyNaming), jf::field("localPath", &r::localPath),
        jf::field("remotePath", &r::remotePath), jf::field("exclude", &r::exclude),
        jf::field("noFilters", &r::noFilters), jf::field("filters", &r::filters),
        jf::field("jobExclude", &r::jobExclude), jf::field("jobInclude", &r::jobInclude),
        jf::field("comment", &r::comment), jf::field("passphrase", &r::passphrase),
        jf::field("syncProfile", &r::syncProfile), jf::field("syncRun", &r::syncRun),
        jf::field("backupSyncProfiles", &r::backupSyncProfiles),
        jf::field("syncScheduled", &r::syncScheduled),
        jf::field("scheduledProfile", &r::scheduledProfile),
        jf::field("syncProfileRun", &r::syncProfileRun), jf::field("range", &r::range),
        jf::field("ziviSend", &r::ziviSend), jf::field("chatId", &r::chatId),
        jf::field("aiChat", &r::aiChat), jf::field("consent", &r::consent),
        jf::field("ziviPlan", &r::ziviPlan),
        jf::field("pageRecords", &r::pageRecords));
  }
};

// Decodes a request body strictly; nothing when it is not exactly one valid
// request (an unknown key at any level, a wrong type, trailing data).
std::optional<request> decodeRequest(std::string_view body);

}  // namespace corvidel
