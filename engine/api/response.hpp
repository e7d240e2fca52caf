// One answer to the page: each action fills the field of its feature, or
// `error` or `notice` with a problem; empty fields are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/ai_cloud_chats.hpp"
#include "assistant/zivi_change.hpp"
#include "assistant/zivi_files.hpp"
#include "assistant/zivi_plans.hpp"
#include "compare/comparison.hpp"
#include "core/json_fields.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "files/permissions.hpp"
#include "files/preview.hpp"
#include "files/text_diff.hpp"
#include "ssh/host_keys.hpp"
#include "ssh/ssh_keys.hpp"
#include "store/page_records.hpp"
#include "store/pins.hpp"
#include "store/recents.hpp"
#include "store/settings.hpp"
#include "sync/watch.hpp"
#include "tools/folder_size.hpp"
#include "tools/remote_edit.hpp"
#include "tools/search.hpp"
#include "tools/text_edit.hpp"
#include "transfer/bandwidth_limit.hpp"
#include "transfer/history.hpp"
#include "transfer/local_copy.hpp"
#include "zip/archive_rules.hpp"

namespace corvidel {

// Each field holds the record its handler builds.
struct response {
  // An unset optional is left out of the JSON, so the page sees only what its action filled. A
  // default-made response has nothing set; browse returns one for cancel-folder-size whether or
  // not the handler ran.
  std::optional<folderComparison> comparison;
  // A plain vector cannot say that a list was asked for and came out empty, since empty means left
  // out. Lists that have to reach the page as [] are optional vectors, like hostKeys below.
  std::vector<std::string> models;
  std::string advice;
  std::optional<aiCloudState> aiCloud;
  std::optional<aiCloudChatState> aiChat;
  std::string version;
  std::string platform;
  std::optional<filePreview> preview;
  std::optional<sitebook> book;
  std::optional<corvidel::site> saved;
  std::optional<corvidel::profile> profile;
  // failed() leaves this unset and fills error instead, so a handler that wants a notice sets it
  // itself.
  std::optional<problem> notice;
  std::optional<listing> list;
  std::vector<hostKey> keys;  // a new server's keys, for a review
  // Browse answers with this, through failed(), when no read slot came free or the action has no
  // handler.
  std::optional<problem> error;
  std::string destination;
  std::optional<progressSnapshot> progress;
  // The optional around the vector lets an empty list be sent as [] rather than dropped, as with
  // bookmarks and syncProfiles.
  std::optional<std::vector<queuedJob>> jobs;
  std::optional<std::vector<pinnedHost>> hostKeys;  // [] when no key is trusted
  std::optional<corvidel::planResult> planResult;
  std::vector<importedSite> imported;
  std::vector<skippedSite> skipped;
  std::optional<editSession> edit;
  std::optional<std::vector<editSession>> edits;  // [] when no session is open
  std::optional<searchResult> search;
  std::optional<std::vector<bookmark>> bookmarks;
  std::optional<chmodResult> chmod;
  std::optional<historyPage> history;
  std::string csv;
  std::string backup;
  // Unlike bookmarks, a list that is empty and one that was never filled give the same answer
  // here.
  std::vector<bookmark> localBookmarks;
  std::optional<bandwidthSettings> bandwidth;
  std::optional<defaultLocalPathInfo> defaultLocalPath;
  std::optional<archiveResult> archive;
  std::optional<archiveListInfo> archiveList;
  std::optional<verifyResult> verify;
  std::optional<textDocument> textDoc;
  std::optional<folderSizeResult> folderSize;
  std::optional<copyResult> copy;  // also when the copy failed
  std::optional<corvidel::textDiff> textDiff;
  std::optional<watchInfo> watch;
  std::optional<std::vector<watchInfo>> watches;  // [] when nothing is watched
  std::optional<transferFilterSettings> transferFilters;
  std::optional<excludedSummary> excluded;
  std::optional<sshKeyResult> sshKeys;
  // The prefix is needed although this member is called syncProfiles: a later member is named
  // syncProfile, and the bare type name would then change its meaning within the class.
  std::optional<std::vector<corvidel::syncProfile>> syncProfiles;
  std::optional<corvidel::syncProfile> syncProfile;
  std::vector<backupSyncProfile> backupSyncProfiles;
  // The default 0 is the same for an import that added no profile and for an action that imports
  // nothing at all.
  std::int64_t syncProfilesImported = 0;
  std::optional<corvidel::ziviFile> ziviFile;
  std::optional<corvidel::ziviChange> ziviChange;
  std::optional<ziviPlanProposal> ziviPlan;
  // The page's own records (page-records, set-page-records).
  std::optional<corvidel::pageRecords> pageRecords;
  // The recent folders and servers (recents and the actions that change them).
  std::optional<recentRecords> recents;

  // Static, because the table holds only names and member pointers and no values, so one table
  // fits every response.
  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = response;
    // The text is the key the page reads and the pointer names the member it comes from. A new
    // member needs an entry here too: writeRecord learns the fields from this table and would pass
    // over one that is not listed.
    return jf::table(
        jf::field("comparison", &r::comparison), jf::field("models", &r::models),
        jf::field("advice", &r::advice), jf::field("aiCloud", &r::aiCloud),
        jf::field("aiChat", &r::aiChat), jf::field("version", &r::version),
        jf::field("platform", &r::platform), jf::field("preview", &r::preview),
        jf::field("book", &r::book), jf::field("saved", &r::saved), jf::field("profile", &r::profile),
        jf::field("notice", &r::notice), jf::field("list", &r::list), jf::field("keys", &r::keys),
        jf::field("error", &r::error), jf::field("destination", &r::destination),
        jf::field("progress", &r::progress), jf::field("jobs", &r::jobs),
        jf::field("hostKeys", &r::hostKeys), jf::field("planResult", &r::planResult),
        jf::field("imported", &r::imported), jf::field("skipped", &r::skipped),
        jf::field("edit", &r::edit), jf::field("edits", &r::edits), jf::field("search", &r::search),
        jf::field("bookmarks", &r::bookmarks), jf::field("chmod", &r::chmod),
        jf::field("history", &r::history), jf::field("csv", &r::csv), jf::field("backup", &r::backup),
        jf::field("localBookmarks", &r::localBookmarks), jf::field("bandwidth", &r::bandwidth),
        jf::field("defaultLocalPath", &r::defaultLocalPath), jf::field("archive", &r::archive),
        jf::field("archiveList", &r::archiveList), jf::field("verify", &r::verify),
        jf::field("textDoc", &r::textDoc), jf::field("folderSize", &r::folderSize),
        jf::field("copy", &r::copy), jf::field("textDiff", &r::textDiff),
        jf::field("watch", &r::watch), jf::field("watches", &r::watches),
        jf::field("transferFilters", &r::transferFilters), jf::field("excluded", &r::excluded),
        jf::field("sshKeys", &r::sshKeys), jf::field("syncProfiles", &r::syncProfiles),
        jf::field("syncProfile", &r::syncProfile),
        jf::field("backupSyncProfiles", &r::backupSyncProfiles),
        jf::field("syncProfilesImported", &r::syncProfilesImported),
        jf::field("ziviFile", &r::ziviFile), jf::field("ziviChange", &r::ziviChange),
        jf::field("ziviPlan", &r::ziviPlan),
        jf::field("pageRecords", &r::pageRecords), jf::field("recents", &r::recents));
  }
};

// A response that carries only this problem as its error.
inline response failed(problem p) {
  // Starts with the optionals unset and the lists and strings empty, so no half-built result
  // travels with the error.
  response r;
  // The problem was taken by value, so its texts can be moved into the response instead of being
  // copied a second time.
  r.error = std::move(p);
  return r;
}

// Only reads the response and returns the JSON as a new string; the keys it can hold are those of
// response::fields().
std::string encodeResponse(const response& r);

}  // namespace corvidel
