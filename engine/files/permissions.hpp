// Permission bits of one server file or folder, and optionally of
// everything below a folder: SETSTAT over SFTP, SITE CHMOD over FTP. The
// item is proved to be what the panel showed, the change is planned first
// (the plan is the answer of a dry run), then one mode is set on every
// planned item in order, stopping at the first failure. Links are never
// changed and never entered.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/json_fields.hpp"
#include "core/listing.hpp"
#include "core/problem.hpp"
#include "core/records.hpp"
#include "servers/registry.hpp"
#include "transfer/transfer_progress.hpp"

namespace corvidel {

// The walk fails when its count of files and folders reaches this, so a
// plan holds at most 49,999 items below the folder and the folder itself.
inline constexpr std::size_t chmodMaxItems = 50000;
inline constexpr int chmodMaxDepth = 128;
inline constexpr std::chrono::seconds chmodItemLimit{25};
inline constexpr std::chrono::seconds chmodTreeLimit{600};  // plan and changes together

struct chmodItem {
  std::string path;
  std::string kind;
  std::uint32_t mode = 0;

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::always("path", &chmodItem::path), jf::always("kind", &chmodItem::kind),
                     jf::always("mode", &chmodItem::mode));
  }
};

// The response field `chmod`.
struct chmodResult {
  std::int64_t changed = 0;
  std::int64_t total = 0;
  std::int64_t skipped = 0;
  bool dryRun = false;
  std::vector<chmodItem> items;  // a dry run's plan

  static constexpr auto fields() {
    namespace jf = json_fields;
    using r = chmodResult;
    return jf::table(jf::always("changed", &r::changed), jf::always("total", &r::total),
                     jf::always("skipped", &r::skipped), jf::field("dryRun", &r::dryRun),
                     jf::field("items", &r::items));
  }
};

// What the page asks.
struct chmodRequest {
  std::string path;  // the folder holding the item
  std::string name;
  std::string kind;  // "file" or "folder"
  std::optional<std::int64_t> mode;
  bool recursive = false;
  std::string applyTo;  // "", "all", "files" or "folders"
  bool dryRun = false;
  bool allowSpecial = false;
  corvidel::profile profile;
  std::string connectionId;
};

struct chmodPlan {
  std::vector<chmodItem> items;
  std::int64_t skipped = 0;
};

// An answer: the result whenever the plan ran (with the problem that
// stopped it part-way), else only the problem.
struct chmodAnswer {
  std::optional<chmodResult> result;
  std::optional<problem> fault;
};

using folderLister = std::function<result<listing>(const std::string& folder)>;
using itemChanger = std::function<std::optional<problem>(const chmodItem& item)>;

result<std::uint32_t> checkChmodRequest(const chmodRequest& req);
result<chmodPlan> planChmod(const context& ctx, const chmodRequest& req, std::uint32_t mode, const folderLister& read);
chmodAnswer runChmod(const context& ctx, const chmodRequest& req, const chmodPlan& plan, const itemChanger& change);
// The stopping problem, told how far the run got.
problem chmodStopped(const chmodResult& result, problem p);

// "chmod-remote" on the tab's server. The caller holds the work gate and the
// tab's connection lock. A server that shows no sign of life (a folder
// listed, an item changed) for `stall` ends the change then, not at its
// time limit.
chmodAnswer chmodRemote(const serverAccess& s, const context& ctx, const chmodRequest& req,
                        std::chrono::milliseconds stall = transferStallTimeout);

}  // namespace corvidel
