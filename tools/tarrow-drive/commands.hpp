#pragma once
// The driver's commands on the merged location, each as the operating system
// would ask the extension for it.
#include <string>
#include <vector>

#include "session.hpp"

namespace tarrow::drive {

// Runs `command` with its arguments; the exit code (see drive_errors.hpp).
// Failures are printed as one line on standard error.
int runCommand(const Globals& globals, const std::string& command, const std::vector<std::string>& args);

// The usage text's lines of every command, from the one command table.
std::string commandsUsage();

// Whether `command` is one of runCommand's.
bool isCommand(const std::string& command);

// `watch`: follows the change feed and prints what the system is told until
// SIGINT or SIGTERM.
int watch(const Globals& globals);

}  // namespace tarrow::drive
