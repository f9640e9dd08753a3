// Command-line helpers of the simulated process (the command line itself is
// set with sim::setCommandLine in sim/machine.h).
#pragma once

#include <string>
#include <vector>

namespace sim {

// Joins arguments into one command line by Windows quoting rules (arguments
// with blanks, tabs or quotes, and empty ones, are quoted).
std::u16string quoteCommandLine(const std::vector<std::u16string>& arguments);

} // namespace sim
