// A program run inside a private D-Bus session of its own.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace corvidel::testing {

// Runs `argv` under dbus-run-session with the environment `env`, copying its
// output to ours until it ends. The copy stops when the program ends, not at
// the end of its output: services the bus started (gnome-keyring-daemon) can
// outlive the session and would hold the output open for ever. Afterwards
// every process still carrying the entry `marker` ("NAME=value") in its
// environment is killed. The exit status, or 1 when the limit passed.
int runInPrivateBus(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& marker, std::chrono::milliseconds limit);

// Kills (SIGKILL) every process of this user whose environment holds `entry`.
void killProcessesWithEnvironment(const std::string& entry);

}  // namespace corvidel::testing
