// What the About dialog shows: the version, the build and the credits in
// English or Danish. No GTK here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvidel::shell {

// What the build knows of itself; empty texts where it knows nothing (a
// build outside a git checkout has no commit and no date).
struct buildInfo {
  std::string version;  // the engine's version, the one `about` answers
  std::string commit;   // the source's commit, abbreviated
  std::string date;     // the commit's date, YYYY-MM-DD
};

// The build's own values, compiled into the shell alone.
buildInfo thisBuild();

struct aboutTexts {
  std::string version;  // "0.18.0", or "0.18.0 (1a2b3c4d)" with a commit; "?" without a version
  std::vector<std::string> credits;  // seven lines, the first the leading one
  std::string copyright;
  bool danish = false;
};

// Danish when the user's first language (as g_get_language_names() gives
// them, most wanted first: "da_DK.UTF-8", "da", "C") is Danish; English
// otherwise, also without languages.
bool danishFirst(const std::vector<std::string>& languages);

aboutTexts aboutFor(const buildInfo& build, const std::vector<std::string>& languages);

// The credits as one text, a line feed after every line but the last.
std::string creditsText(const aboutTexts& about);

}  // namespace corvidel::shell
