// A strict XML reader for other programs' site lists (FileZilla's site
// manager, Cyberduck's bookmark property lists): the element tree with the
// character data of each element, nothing else. No DTD or external entity is
// ever loaded, and a file that declares an entity is refused at once, so
// nothing is expanded or fetched.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvidel {

// Elements per file, and elements open at once.
constexpr std::size_t maxXMLElements = 200000;
constexpr std::size_t maxXMLDepth = 64;

struct xmlNode {
  std::string name;              // the local name: a namespace prefix is dropped
  std::string text;              // the character data directly inside, joined
  std::vector<xmlNode> children;  // in document order; attributes are not kept

  // The trimmed text of the first child with that name; empty when none.
  std::string value(std::string_view child) const;
};

// The top-level elements of the text, which may hold several documents one
// after the other (a fresh document starts where one ended). Nothing when the
// text is not well-formed, declares an entity, passes a limit, ends inside an
// element or holds no element at all.
std::optional<std::vector<xmlNode>> parseXML(std::string_view text);

}  // namespace corvidel
