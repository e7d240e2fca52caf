// libFuzzer target for what files anyone may have made: the image header
// readers of the preview, and the line splitting and line diff of the text
// comparison. The first byte chooses the reader; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "files/image_header.hpp"
#include "files/text_diff.hpp"

namespace {

using namespace corvidel;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A readers' answer is a size it could have read: positive and within
// what the format's fields can hold.
void checkSize(const std::optional<imageSize>& s, std::int64_t most) {
  if (s) check(s->width >= 1 && s->height >= 1 && s->width <= most && s->height <= most);
}

void checkLines(std::string_view text) {
  const auto lines = splitLines(text);
  std::string joined;
  for (std::size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    check(!line.empty());
    auto [body, eol] = lineBreak(line);
    check(body.find_first_of("\r\n") == std::string_view::npos);
    check(body.size() + (eol == "CRLF" ? 2 : eol.empty() ? 0 : 1) == line.size());
    check(!eol.empty() || n + 1 == lines.size());  // only the last line may lack a break
    joined += line;
  }
  check(joined == text);
}

// Both halves as texts: every line the diff leaves unflagged pairs with the
// other side's in order, and the hunks count what the flags say.
void checkDiff(std::string_view text) {
  const std::size_t half = text.size() / 2;
  const auto a = splitLines(text.substr(0, half));
  const auto b = splitLines(text.substr(half));
  auto flags = diffLines(context(), a, b, 200'000);
  if (flags.err) return;
  std::size_t i = 0, j = 0, removed = 0, added = 0;
  for (;;) {
    while (i < a.size() && flags.removed[i]) ++i, ++removed;
    while (j < b.size() && flags.added[j]) ++j, ++added;
    if (i == a.size() || j == b.size()) break;
    check(a[i] == b[j]);
    ++i, ++j;
  }
  for (; i < a.size(); ++i) check(flags.removed[i]), ++removed;
  for (; j < b.size(); ++j) check(flags.added[j]), ++added;
  auto hunks = buildHunks(a, b, flags.removed, flags.added, diffContextLines);
  check(hunks.removed == static_cast<std::int64_t>(removed) && hunks.added == static_cast<std::int64_t>(added));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: checkSize(pngSize(bytes), 0x7fffffff); break;
    case 1: checkSize(jpegSize(bytes), 0xffff); break;
    case 2: {
      auto s = gifSize(bytes);
      if (s) check(s->width >= 0 && s->height >= 0 && s->width <= 0xffff && s->height <= 0xffff);
      break;
    }
    case 3: {
      imageSize s = webpSize(bytes);
      check(s.width >= 0 && s.height >= 0 && s.width <= (1 << 24) && s.height <= (1 << 24));
      (void)imageMIME(bytes);
      break;
    }
    case 4: checkLines(bytes); break;
    case 5: checkDiff(bytes); break;
  }
  return 0;
}
