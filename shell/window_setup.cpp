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
  return {std::min(largestFirstSize.width, s.width - screenMargin),
          std::min(largestFirstSize.height, s.height - screenMargin)};
}

std::string_view appearanceTheme(std::optional<std::string_view> stored) {
  return stored && *stored == "light" ? "light" : "dark";
}

std::string appearanceScript(std::string_view theme) {
  // Only the two fixed words ever reach the script text.
  return "window.corvidelAppearance = '" + std::string(appearanceTheme(theme)) + "';";
}

}  // namespace corvidel::shell
