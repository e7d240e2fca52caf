#include "bridge_messages.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdint>
#include <memory>

#include "window_setup.hpp"

namespace corvidel::shell {

bridgeBody bodyFromJSON(std::string_view text) { return bridgeBody::parse(text, nullptr, false); }

namespace {

// Walks the text's user-perceived characters (extended grapheme clusters),
// at most `most` of them; where the last one ends, in UTF-16 units, and how
// many there were.
struct characterWalk {
  icu::UnicodeString text;
  int32_t end = 0;
  std::size_t count = 0;
};

characterWalk walkCharacters(std::string_view utf8, std::size_t most) {
  characterWalk walk{icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), int32_t(utf8.size())))};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status) || !breaks) {
    // Without ICU's rules every code point counts as one, which never lets
    // a text through that the rules would refuse.
    for (int32_t at = 0; at < walk.text.length() && walk.count < most; at = walk.text.moveIndex32(at, 1), ++walk.count)
      walk.end = walk.text.moveIndex32(at, 1);
    return walk;
  }
  breaks->setText(walk.text);
  for (int32_t at = breaks->next(); at != icu::BreakIterator::DONE && walk.count < most; at = breaks->next()) {
    walk.end = at;
    ++walk.count;
  }
  return walk;
}

}  // namespace

std::size_t graphemeCount(std::string_view utf8) { return walkCharacters(utf8, SIZE_MAX).count; }

std::string firstCharacters(std::string_view utf8, std::size_t most) {
  characterWalk walk = walkCharacters(utf8, most);
  std::string out;
  walk.text.tempSubString(0, walk.end).toUTF8String(out);
  return out;
}

std::optional<long> badgeCount(const bridgeBody& body) {
  // JSON keeps a Boolean apart from a number, so true is never 1.
  if (!body.is_number()) return std::nullopt;
  double value = body.get<double>();
  if (!std::isfinite(value) || value < 0 || value > badgeMost || std::round(value) != value) return std::nullopt;
  return long(value);
}

std::string badgeTitle(long count) {
  std::string title = windowTitle;
  if (count > 0) title += " (" + std::to_string(count) + ")";
  return title;
}

std::optional<notification> notifyRecord(const bridgeBody& body) {
  if (!body.is_object()) return std::nullopt;
  auto title = body.find("title");
  auto text = body.find("body");
  if (title == body.end() || text == body.end() || !title->is_string() || !text->is_string()) return std::nullopt;
  notification out{title->get<std::string>(), text->get<std::string>()};
  std::size_t titleLength = graphemeCount(out.title);
  if (titleLength == 0 || titleLength > notifyTitleMost || graphemeCount(out.body) > notifyBodyMost)
    return std::nullopt;
  return out;
}

std::optional<pickSetup> pickFor(const bridgeBody& body) {
  if (body == "folder") return pickSetup{"folder", true, "Open folder"};
  if (body == "key") return pickSetup{"key", false, "Choose private key"};
  return std::nullopt;
}

std::optional<std::string> appearanceWord(const bridgeBody& body) {
  if (body == "light" || body == "dark") return body.get<std::string>();
  return std::nullopt;
}

}  // namespace corvidel::shell
