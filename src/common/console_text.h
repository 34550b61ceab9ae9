#pragma once
// Helpers for the system's own messages.
#include <string>

namespace unroll {

// A file name made safe for a one-line message: control characters, the backslash and
// bytes outside printable ASCII are written as \n, \t, \\ or \xNN.
std::string printableName(const std::string& name);

// Collapses a multi-line library message into one line.
std::string oneLine(const std::string& text);

}  // namespace unroll
