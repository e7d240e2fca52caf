// The window's fixed settings and the appearance the page starts with.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvidel::shell {

inline constexpr const char* windowTitle = "Corvidel";
inline constexpr int minimumWidth = 740;
inline constexpr int minimumHeight = 600;
// The window's colour before and behind the page: the page's dark background.
inline constexpr double backgroundRed = 0.094, backgroundGreen = 0.106, backgroundBlue = 0.129;
// The window's style class that gives it that colour (the dark appearance).
inline constexpr const char* windowBackgroundClass = "corvidel";

struct windowSize {
  int width = 0, height = 0;
};
// The first content size: at most 1280 × 840 and 80 points short of the
// screen in each direction; 1360 × 940 is assumed when no screen is known.
windowSize firstContentSize(std::optional<windowSize> screen);

// The theme the page starts with: "light" only for exactly that stored
// value, "dark" for anything else or nothing.
std::string_view appearanceTheme(std::optional<std::string_view> stored);
// The script run at document start in the main frame, before the page's own.
std::string appearanceScript(std::string_view theme);

// The document the window shows from its first frame until the engine's
// page replaces it: the page's background for `theme` ("light" or dark for
// anything else) and one line saying that Corvidel is starting, in Danish
// when `danish`. No script, no resource of any kind.
std::string loadingDocument(std::string_view theme, bool danish);
// That line alone: the window shows it itself until the view can draw.
std::string_view loadingLine(bool danish);
// The address it is shown under; only the shell itself ever loads it.
inline constexpr std::string_view loadingAddress = "about:blank";

// The folders that may hold the program's icon, for the icon search path:
// icons/ beside the program (the build folder), and share/icons of the
// prefix it is installed under. None for a path that is not absolute.
std::vector<std::string> iconFolders(std::string_view shellExecutable);

}  // namespace corvidel::shell
