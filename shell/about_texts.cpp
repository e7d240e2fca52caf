/*
 * Turns the build's facts and the user's language list into the strings an About dialog shows.
 * aboutFor picks one of two constant tables through danishFirst, then adds version and build;
 * creditsText joins the resulting lines.
 */
#include "about_texts.hpp"

namespace corvidel::shell {

namespace {

constexpr std::string_view middleDot = " \u00b7 ";
constexpr const char* copyrightLine = "Copyright \u00a9 the Corvidel developers";

// Both tables fill these fields by position, and all are plain strings, so a swapped pair would
// still compile.
struct creditLines {
  const char* lead;
  const char* engine;
  const char* assistant;
  const char* passwords;
  const char* localBuild;
};

const creditLines english{
    "Free file manager and FTP, FTPS and SFTP client for Linux.",
    "Engine: corvidel-engine in C++ \u00b7 SFTP through the system's OpenSSH",
    // The hosted assistant is not set up in every build: the line names no
    // model the program may not have.
    "Zivi AI answers with a local model you run yourself (Ollama), or with Corvidel AI where it is set up.",
    "Your passwords are kept in your keyring (the Secret Service).",
    "local",
};

const creditLines danish{
    "Gratis filh\u00e5ndtering og FTP-, FTPS- og SFTP-klient til Linux.",
    "Motor: corvidel-engine i C++ \u00b7 SFTP via systemets OpenSSH",
    "Zivi AI svarer med en lokal model, du selv k\u00f8rer (Ollama), eller med Corvidel AI, hvor den er sat op.",
    "Dine adgangskoder gemmes i din n\u00f8glering (Secret Service).",
    "lokal",
};

}  // namespace

bool danishFirst(const std::vector<std::string>& languages) {
  // The empty check must come first, since front() on an empty vector is undefined. A later Danish
  // entry doesn't count: "en_GB", "da" gives English.
  return !languages.empty() && languages.front().starts_with("da");
}

aboutTexts aboutFor(const buildInfo& build, const std::vector<std::string>& languages) {
  aboutTexts out;
  out.danish = danishFirst(languages);
  const creditLines& lines = out.danish ? danish : english;
  out.version = build.version.empty() ? "?" : build.version;
  // A commit without a version gives "? (1a2b3c4d)".
  if (!build.commit.empty()) out.version += " (" + build.commit + ")";

  std::string built = build.date;
  // The dot only separates: a commit without a date stands alone, and localBuild appears only when
  // both are empty.
  if (!build.commit.empty()) built += (built.empty() ? "" : std::string(middleDot)) + build.commit;
  if (built.empty()) built = lines.localBuild;

  // The empty strings become blank lines in creditsText.
  out.credits = {lines.lead, "", lines.engine, lines.assistant, lines.passwords, "", "Build: " + built};
  out.copyright = copyrightLine;
  return out;
}

std::string creditsText(const aboutTexts& about) {
  std::string text;
  for (std::size_t i = 0; i < about.credits.size(); ++i) {
    if (i) text += '\n';
    text += about.credits[i];
  }
  return text;
}

}  // namespace corvidel::shell
