// The page bridge's messages as the shell checks them before acting: the
// badge count, a notification, a picker's kind and the appearance. A body
// arrives as the JSON text of the page's value; anything that is not what
// the handler takes is dropped without an answer. No GTK here.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvidel::shell {

using bridgeBody = nlohmann::json;

// The body of a message from its JSON text; a discarded value when the text
// is not JSON.
bridgeBody bodyFromJSON(std::string_view text);

// The message handlers the page posts to, in the order they are registered.
inline constexpr const char* bridgeHandlers[] = {"corvidelPick",      "corvidelAppearance", "corvidelBadge",
                                                 "corvidelNotify",    "corvidelQuickLook",  "corvidelDragOut",
                                                 "corvidelDragDone"};

// User-perceived characters (extended grapheme clusters) of UTF-8 text;
// what the limits of the bridge count.
std::size_t graphemeCount(std::string_view utf8);
// The first `most` of them.
std::string firstCharacters(std::string_view utf8, std::size_t most);

// Badge: a whole number from 0 to 1,000,000; a Boolean, a string holding a
// number, a fraction or anything out of range is no count.
inline constexpr double badgeMost = 1'000'000;
std::optional<long> badgeCount(const bridgeBody& body);
// The window's title with the count: "Corvidel (3)", or "Corvidel" for 0.
std::string badgeTitle(long count);

// Notification: an object with a `title` of 1 to 200 characters and a
// `body` of at most 500.
inline constexpr std::size_t notifyTitleMost = 200;
inline constexpr std::size_t notifyBodyMost = 500;
struct notification {
  std::string title, body;
};
std::optional<notification> notifyRecord(const bridgeBody& body);

// Picker: "folder" or "key", exactly.
struct pickSetup {
  std::string kind;
  bool folder = false;  // chooses a folder, else one file
  const char* acceptLabel = "";
};
std::optional<pickSetup> pickFor(const bridgeBody& body);

// Appearance: "light" or "dark", exactly.
std::optional<std::string> appearanceWord(const bridgeBody& body);

}  // namespace corvidel::shell
