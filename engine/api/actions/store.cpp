/*
 * Serves the small records the page keeps in the settings: its own page records and the recent
 * folders and servers. Each handler picks a read or a change by the action's name, then sends the
 * outcome through withSettingsNotice. The recents are checked against the saved servers, both when
 * one is added and when the list is read.
 */
#include "api/actions/store.hpp"

#include <chrono>
#include <set>

#include "servers/sites.hpp"
#include "store/page_records.hpp"
#include "store/recents.hpp"
#include "store/settings.hpp"

namespace corvidel {

response pageRecordsRequest(app& a, const context&, request& req) {
  // A set request without records writes an empty set, which gives no member a new value.
  auto records = req.action == "set-page-records" ? writePageRecords(a.data, req.pageRecords.value_or(pageRecords{}))
                                                  : readPageRecords(a.data);
  if (!records) return failed(records.failure());
  response r;
  r.pageRecords = *records;
  return withSettingsNotice(a, std::move(r));
}

namespace {

std::int64_t nowMilliseconds() {
  using namespace std::chrono;
  // Wall-clock time keeps stamps comparable across restarts, but they can step back when the
  // system clock is corrected.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The ids of the saved servers; none when the book cannot be read.
std::optional<std::set<std::string>> savedSiteIds(const app& a) {
  auto book = readSites(a.data);
  if (!book) return std::nullopt;
  std::set<std::string> ids;
  for (const auto& s : book->sites) ids.insert(s.id);
  return ids;
}

result<recentRecords> changeRecents(app& a, const request& req) {
  if (req.action == "clear-recents") return clearRecents(a.data);
  const bool server = req.action == "add-recent-server";
  // An id that is not valid skips the lookup and goes on to the add call below.
  if ((server || req.side == "remote") && recentSiteIdValid(req.siteId)) {
    // Only a saved server is remembered: a quick connection leaves nothing.
    auto saved = savedSiteIds(a);
    // When the book cannot be read the check is skipped, so a damaged book does not block
    // remembering.
    if (saved && !saved->contains(req.siteId)) return siteNotFoundProblem();
  }
  if (server) return addRecentServer(a.data, req.siteId, nowMilliseconds());
  // A local folder is stored with an empty site id, whatever the request carried.
  return addRecentFolder(a.data, req.side, req.side == "remote" ? req.siteId : "", req.path, nowMilliseconds());
}

}  // namespace

response recentsRequest(app& a, const context&, request& req) {
  result<recentRecords> recents = recentRecords{};
  if (req.action == "recents") {
    auto saved = savedSiteIds(a);
    // An unreadable book must not count as an empty one: pruning against an empty set would drop
    // the recents of servers that are still saved.
    recents = saved ? keepRecentSites(a.data, *saved) : readRecents(a.data);
  } else {
    recents = changeRecents(a, req);
  }
  if (!recents) return failed(recents.failure());
  response r;
  r.recents = std::move(*recents);
  return withSettingsNotice(a, std::move(r));
}

response withSettingsNotice(const app& a, response r) {
  if (r.error || r.notice) return r;
  r.notice = takeSettingsNotice(a.data);
  return r;
}

actionRows storeActions() {
  using enum admission;
  static constexpr actionRow rows[] = {
      // The page's own records: the welcome guide and the news last shown.
      {"page-records", direct, pageRecordsRequest},
      {"set-page-records", direct, pageRecordsRequest},
      // Recent folders and servers: the ◷ menus and the empty server panel.
      {"recents", direct, recentsRequest},
      {"add-recent-folder", direct, recentsRequest},
      {"add-recent-server", direct, recentsRequest},
      {"clear-recents", direct, recentsRequest},
  };
  return rows;
}

}  // namespace corvidel
