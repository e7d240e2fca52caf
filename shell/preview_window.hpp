// The in-app preview window (the shell's quick look): one window beside the
// main one that shows an image, the start of a text, or a file's name, size
// and type. A second preview replaces the first in the same window.
#pragma once

#include <string>

namespace corvidel::shell {

struct corvidelApp;

// Shows the file `path` (already checked by quickLookTarget), opened once,
// without following a final link, a regular file only.
void showPreview(corvidelApp& app, const std::string& path);

}  // namespace corvidel::shell
