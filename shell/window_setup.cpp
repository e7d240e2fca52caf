/*
 * Works out how the window looks before the engine's page has been drawn: its first size, its
 * theme, a placeholder document and the places to look for an icon. The functions keep no state
 * and touch neither screen nor file system, so callers may use them in any order. Theme words pass
 * through appearanceTheme before they reach script or markup, which is why those texts are joined
 * without escaping.
 */
#include "window_setup.hpp"

#include <algorithm>

namespace corvidel::shell {

namespace {

constexpr windowSize screenWhenUnknown{1360, 940};
constexpr windowSize largestFirstSize{1280, 840};
constexpr int screenMargin = 80;

}  // namespace

windowSize firstContentSize(std::optional<windowSize> screen) {
  windowSize s = screen.value_or(screenWhenUnknown);
  // A 1024 × 768 screen gives 944 × 688. An unknown one gives 1280 × 840, since 940 - 80 = 860 is
  // still above the largest height.
  return {std::min(largestFirstSize.width, s.width - screenMargin),
          std::min(largestFirstSize.height, s.height - screenMargin)};
}

std::string_view appearanceTheme(std::optional<std::string_view> stored) {
  // Both results are literals, so the returned view stays valid after `stored` is gone.
  return stored && *stored == "light" ? "light" : "dark";
}

std::string appearanceScript(std::string_view theme) {
  // Only the two fixed words ever reach the script text.
  return "window.corvidelAppearance = '" + std::string(appearanceTheme(theme)) + "';";
}

std::string loadingDocument(std::string_view theme, bool danish) {
  const bool light = appearanceTheme(theme) == "light";
  // The page's own --base and --secondary of each theme.
  const std::string background = light ? "#f2f4f7" : "#17191b";
  const std::string text = light ? "#555d67" : "#bdbec4";
  return "<!doctype html><html lang=\"" + std::string(danish ? "da" : "en") +
         "\"><head><meta charset=\"utf-8\"><meta name=\"color-scheme\" content=\"" +
         (light ? "light" : "dark") + "\"><title>Corvidel</title><style>html,body{margin:0;height:100%;background:" +
         background + ";color:" + text +
         ";font:13px/1.5 system-ui,sans-serif}body{display:grid;place-items:center}</style></head><body><p role=\"status\">" +
         std::string(loadingLine(danish)) + "</p></body></html>";
}

std::string_view loadingLine(bool danish) { return danish ? "Starter Corvidel\u2026" : "Starting Corvidel\u2026"; }

std::vector<std::string> iconFolders(std::string_view shellExecutable) {
  auto slash = shellExecutable.rfind('/');
  // The empty check comes first because front() on an empty view is undefined.
  if (shellExecutable.empty() || shellExecutable.front() != '/' || slash == std::string_view::npos) return {};
  std::string folder(shellExecutable.substr(0, slash));
  // "/opt/c/bin/app" gives "/opt/c/bin/icons" and "/opt/c/bin/../share/icons"; the ".." is left
  // for the file system to resolve.
  return {folder + "/icons", folder + "/../share/icons"};
}

}  // namespace corvidel::shell
