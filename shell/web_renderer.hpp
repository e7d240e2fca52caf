// Which of WebKitGTK's renderers the web view uses. By default WebKitGTK
// hands the page's frames to the window as DMA-BUF buffers; without a GPU
// (virtual machines, remote desktops, Xvfb) those frames never reach the X
// screen and the window stays empty, while WebKit's own snapshot of the page
// looks right. There the shell asks for WebKit's other renderer. No GTK
// here, so the rule can be tested against a folder of its own.
#pragma once

#include <string>
#include <string_view>

namespace corvidel::shell {

// Set to anything but "0" before WebKit starts, it turns the DMA-BUF
// renderer off; the web processes inherit it from the shell.
inline constexpr std::string_view dmabufRendererVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr std::string_view dmabufRendererOff = "1";
// Where the kernel puts the GPUs' render nodes ("renderD128", ...).
inline constexpr std::string_view renderNodeFolder = "/dev/dri";
inline constexpr std::string_view renderNodePrefix = "renderD";

// True when `folder` holds a render node this process can open for reading
// and writing: an entry named "renderD…" that is a character device (links
// followed) and opens. A node without a driver or one the user may not open
// is no GPU to render with.
bool usableRenderNode(const std::string& folder);

// True when the shell is to turn the DMA-BUF renderer off: the user has not
// set the variable (`userSetting` null; any value set, "0" or empty too, is
// the user's own choice and stands) and `nodeFolder` holds no usable render
// node.
bool dmabufRendererToBeTurnedOff(const char* userSetting, const std::string& nodeFolder);

}  // namespace corvidel::shell
