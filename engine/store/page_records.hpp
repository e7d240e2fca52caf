// What the page records about its own first start: whether the welcome guide
// was done and which version's news were last shown. The page's browser
// storage does not last (the desktop shell keeps none, and every engine start
// is a new origin), so the engine keeps these two in settings.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json_fields.hpp"
#include "core/problem.hpp"

namespace corvidel {

// The settings key of the page's records.
inline constexpr std::string_view pageRecordsKey = "pageRecords";

// Both members are optional: absent means "nothing recorded", which the page
// tells apart from a recorded value.
struct pageRecords {
  std::optional<bool> welcomeDone;
  std::optional<std::string> whatsNewSeen;  // "a.b.c"

  static constexpr auto fields() {
    namespace jf = json_fields;
    return jf::table(jf::field("welcomeDone", &pageRecords::welcomeDone),
                     jf::field("whatsNewSeen", &pageRecords::whatsNewSeen));
  }
};

// True for three dot-separated runs of 1 to 9 digits.
bool pageVersionText(std::string_view text);

// The stored records; nothing recorded when the key is missing. A file that
// cannot be read, or a stored value of the wrong shape, is SETTINGS_STORE.
result<pageRecords> readPageRecords(const std::string& dataFolder);

// Stores the given members over the stored ones (members not given are kept)
// and answers the records now in force. A version that is not "a.b.c" is
// INVALID_TEXT and nothing is written.
result<pageRecords> writePageRecords(const std::string& dataFolder, const pageRecords& given);

}  // namespace corvidel
