// The shell's own preferences, apart from the engine's data folder:
// "<config>/Corvidel/shell.ini" (the user's configuration folder).
#pragma once

#include <optional>
#include <string>

namespace corvidel::shell {

// The appearance the page chose last ("light" or "dark" as stored; the
// window's rules read anything else as dark), or none.
std::optional<std::string> storedAppearance();
// Keeps the page's choice for the next start; a failed write is dropped.
void storeAppearance(const std::string& word);

}  // namespace corvidel::shell
