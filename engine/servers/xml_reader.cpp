#include "servers/xml_reader.hpp"

#include <expat.h>

#include <climits>
#include <memory>

#include "core/ascii.hpp"

namespace corvidel {

namespace {

struct parserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using parserHandle = std::unique_ptr<std::remove_pointer_t<XML_Parser>, parserFree>;

// The state of one read over all the documents of a text.
struct reading {
  XML_Parser parser = nullptr;
  std::vector<xmlNode> top;
  std::vector<xmlNode*> open;  // the open elements, outermost first
  std::size_t elements = 0;
  bool refused = false;        // a limit or an entity declaration stopped the read
  bool documentEnded = false;  // the top element of this document closed
  std::size_t startTagEnd = 0;  // where the last start tag ended, in this document
  std::size_t documentEnd = 0;  // where this document's top element ended

  void stop(bool refuse) {
    refused = refused || refuse;
    XML_StopParser(parser, XML_FALSE);
  }
  // A stopped parser may still report what it had begun (the end of an
  // empty-element tag): nothing more is taken.
  bool done() const { return refused || documentEnded; }
};

std::string localName(const XML_Char* name) {
  std::string_view n(name);
  if (auto colon = n.rfind(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return std::string(n);
}

std::size_t eventEnd(XML_Parser p) {
  return static_cast<std::size_t>(XML_GetCurrentByteIndex(p)) + static_cast<std::size_t>(XML_GetCurrentByteCount(p));
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& r = *static_cast<reading*>(data);
  if (r.done()) return;
  if (r.open.size() >= maxXMLDepth || ++r.elements > maxXMLElements) return r.stop(true);
  r.startTagEnd = eventEnd(r.parser);
  std::vector<xmlNode>& siblings = r.open.empty() ? r.top : r.open.back()->children;
  siblings.push_back(xmlNode{localName(name), {}, {}});
  r.open.push_back(&siblings.back());
}

void XMLCALL onEnd(void* data, const XML_Char*) {
  auto& r = *static_cast<reading*>(data);
  if (r.done() || r.open.empty()) return;
  r.open.pop_back();
  if (!r.open.empty()) return;
  // An empty-element tag ends with its start tag, which reports no bytes of its own.
  r.documentEnd = XML_GetCurrentByteCount(r.parser) == 0 ? r.startTagEnd : eventEnd(r.parser);
  r.documentEnded = true;
  r.stop(false);
}

void XMLCALL onText(void* data, const XML_Char* text, int length) {
  auto& r = *static_cast<reading*>(data);
  if (!r.done() && !r.open.empty()) r.open.back()->text.append(text, static_cast<std::size_t>(length));
}

// Declared entities are where expansion (billion laughs) and external files
// come from; a site list needs none.
void XMLCALL onEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                      const XML_Char*, const XML_Char*) {
  static_cast<reading*>(data)->stop(true);
}

// Reads one document from the start of the text; false when it is unreadable.
bool readDocument(reading& r, std::string_view text) {
  parserHandle parser(XML_ParserCreate(nullptr));
  if (!parser) return false;
  r.parser = parser.get();
  r.documentEnded = false;
  r.startTagEnd = r.documentEnd = 0;
  XML_SetUserData(r.parser, &r);
  XML_SetElementHandler(r.parser, onStart, onEnd);
  XML_SetCharacterDataHandler(r.parser, onText);
  XML_SetEntityDeclHandler(r.parser, onEntity);
  XML_SetParamEntityParsing(r.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool parsed = XML_Parse(r.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  const bool noElement = XML_GetErrorCode(r.parser) == XML_ERROR_NO_ELEMENTS;
  r.parser = nullptr;
  if (r.refused || !r.open.empty()) return false;
  if (r.documentEnded) return true;
  // What follows the last document may be comments and processing
  // instructions only; before any element that is no document at all.
  return (parsed || noElement) && !r.top.empty();
}

}  // namespace

std::string xmlNode::value(std::string_view child) const {
  for (const xmlNode& c : children)
    if (c.name == child) return std::string(trimSpace(c.text));
  return {};
}

std::optional<std::vector<xmlNode>> parseXML(std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  reading r;
  while (true) {
    // A declaration may only open a document: the blanks between two go.
    while (!text.empty() && asciiSpace(text.front())) text.remove_prefix(1);
    if (text.empty()) break;
    if (!readDocument(r, text)) return std::nullopt;
    if (!r.documentEnded) break;
    text.remove_prefix(r.documentEnd);
  }
  if (r.top.empty()) return std::nullopt;
  return std::move(r.top);
}

}  // namespace corvidel
