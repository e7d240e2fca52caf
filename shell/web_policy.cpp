/*
 * Decides from its arguments alone, with no state, what the web view may open, save, post or
 * choose. Each permission needs an address on the engine's origin, so while no port is known the
 * answer is no throughout.
 */
#include "web_policy.hpp"

#include "web_address.hpp"

namespace corvidel::shell {

namespace {

bool onEngineOrigin(std::string_view uri, std::optional<std::uint16_t> port) {
  if (!port) return false;
  auto address = parseWebAddress(uri);
  return address && isEngineOrigin(*address, *port);
}

}  // namespace

bool navigationAllowed(std::string_view uri, frameKind target, std::optional<std::uint16_t> port) {
  return target == frameKind::main && onEngineOrigin(uri, port);
}

bool downloadAllowed(std::string_view uri, std::string_view pageURI, std::optional<std::uint16_t> port) {
  if (!onEngineOrigin(pageURI, port)) return false;
  // A data: address names no origin of its own, so the page's origin decides and only the form is
  // checked here.
  if (uri.starts_with("data:")) return parseWebAddress(uri).has_value();
  if (!uri.starts_with("blob:")) return false;
  return onEngineOrigin(uri.substr(5), port);
}

bool pageDownload(std::string_view uri, frameKind target, bool linkClicked, std::string_view pageURI,
                  std::optional<std::uint16_t> port) {
  return target == frameKind::main && linkClicked && downloadAllowed(uri, pageURI, port);
}

bool bridgeMessageAllowed(std::string_view pageURI, std::optional<std::uint16_t> port) {
  return onEngineOrigin(pageURI, port);
}

bool fileInputAllowed(frameKind frame, std::string_view pageURI, std::optional<std::uint16_t> port,
                      bool haveWindow) {
  return frame == frameKind::main && haveWindow && onEngineOrigin(pageURI, port);
}

fileChooserSetup fileChooserFor(bool inputAllowsMultiple) {
  fileChooserSetup setup;
  setup.multiple = inputAllowsMultiple;
  return setup;
}

}  // namespace corvidel::shell
