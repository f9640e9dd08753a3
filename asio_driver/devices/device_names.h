// Texts of device discovery: the hardware-id pattern test and the
// shortening of long device names.
#pragma once

#include <cstddef>

namespace lumbrel {

// One replacement of NameShorteningTable: the first occurrence of `find`
// becomes `replace` (both case-sensitive).
struct NameShortening {
    const char* find;
    const char* replace;
};
// Ends with a null entry.
extern const NameShortening NameShorteningTable[];

// Shortens a device name of 40 characters or more in place, pair by pair,
// until it is below 40 characters.
void ShortenDeviceName(char* text);

// True when `id` matches the hardware-id pattern: the pattern (its first
// `patternLength` characters, or up to its terminator) is a prefix of the id,
// '*' stands for any one character and letters match in either case.
bool MatchHardwareId(const char* pattern, size_t patternLength, const char* id);

} // namespace lumbrel
