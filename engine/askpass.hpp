// OpenSSH's password helper mode: the engine started by ssh to answer one
// prompt.
#pragma once

#include <string>
#include <vector>

namespace corvidel {

// Runs the helper with the process arguments; the exit status.
int askpassMain(const std::vector<std::string>& args);

}  // namespace corvidel
