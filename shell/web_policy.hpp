// What the web view may do: which navigations it follows and which file
// inputs get a file chooser. The web view shows the engine's page and
// nothing else; refusals are silent and open nothing elsewhere.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvidel::shell {

// The frame a navigation or a file input belongs to.
enum class frameKind {
  main,  // the web view's own page
  sub,   // a frame inside it
  none,  // a new window was asked for
};

// A navigation is followed only into the main frame, only to "http" on
// 127.0.0.1 and the engine's port; before the address line was accepted
// (`port` none) nothing is followed. Other schemes (blob:, data:, about:),
// hosts ("localhost" too), ports and new windows are all refused.
bool navigationAllowed(std::string_view uri, frameKind target, std::optional<std::uint16_t> port);

// A file the engine's own page made and offers for saving (the transfer
// history as CSV, the settings file): a blob: address of the engine's
// origin or a data: address, followed from a click in the engine's page in
// the main frame. Such a navigation becomes a download the user saves where
// they choose; it never replaces the page. Every other download is refused.
bool pageDownload(std::string_view uri, frameKind target, bool linkClicked, std::string_view pageURI,
                  std::optional<std::uint16_t> port);
// The same check once the download has started, without the navigation.
bool downloadAllowed(std::string_view uri, std::string_view pageURI, std::optional<std::uint16_t> port);

// A message of the page bridge is taken only while the view shows the
// engine's page (127.0.0.1 on the engine's port). WebKitGTK does not say
// which frame posted it; the engine's page allows no frames (its content
// security policy), so the poster is that page.
bool bridgeMessageAllowed(std::string_view pageURI, std::optional<std::uint16_t> port);

// A file input is answered with a chooser only from the main frame, only
// when the asking page's origin is 127.0.0.1 on the engine's port and the
// window exists; every other input is completed with nothing, at once.
bool fileInputAllowed(frameKind frame, std::string_view pageURI, std::optional<std::uint16_t> port,
                      bool haveWindow);

// How the chooser of an allowed file input is set up. The input's own
// accept list is not applied: the page checks what it receives.
struct fileChooserSetup {
  const char* acceptLabel = "Import";
  bool files = true;     // files can be chosen
  bool folders = false;  // folders cannot
  bool multiple = false;
};
fileChooserSetup fileChooserFor(bool inputAllowsMultiple);

}  // namespace corvidel::shell
