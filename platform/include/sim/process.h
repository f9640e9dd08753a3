// The simulated process's command line (what GetCommandLineW returns).
#pragma once

#include <string>
#include <vector>

namespace sim {

// Replaces the command line; an empty optional-like call with
// useProcessCommandLine() goes back to the one built from argv.
void setCommandLine(const std::u16string& commandLine);
void useProcessCommandLine();

// Joins arguments into one command line by Windows quoting rules (arguments
// with blanks, tabs or quotes, and empty ones, are quoted).
std::u16string quoteCommandLine(const std::vector<std::u16string>& arguments);

} // namespace sim
