// The hardware-id pattern test and device-name shortening.
#include "devices/device_names.h"

#include <cstring>

namespace lumbrel {

// Order matters: ShortenDeviceName stops once the name is short enough, so later entries may not
// be tried.
const NameShortening NameShorteningTable[] = {
    {"Microsoft UAA", "UAA"},
    {"High Definition Audio", "HDA"},
    {" (WDM)", ""},
    {" (WAVE)", ""},
    {nullptr, nullptr},
};

void ShortenDeviceName(char* text)
{
    for (const NameShortening* pair = NameShorteningTable; pair->find != nullptr; ++pair) {
        size_t length = std::strlen(text);
        // Measured again for each pair: a 42-character name that loses " (WDM)" is 36 long and is
        // left alone from then on.
        if (length < 40)
            return;
        size_t findLength = std::strlen(pair->find);
        if (length <= findLength)
            continue;
        char* at = std::strstr(text, pair->find);
        if (at == nullptr)
            continue;
        size_t replaceLength = std::strlen(pair->replace);
        // Replacements are never longer than what they replace: in place.
        std::memcpy(at, pair->replace, replaceLength);
        // The tail may overlap its new place, hence memmove; the extra byte carries the
        // terminator.
        std::memmove(at + replaceLength, at + findLength, std::strlen(at + findLength) + 1);
    }
}

bool MatchHardwareId(const char* pattern, size_t patternLength, const char* id)
{
    for (size_t i = 0; i < patternLength && pattern[i] != '\0'; ++i) {
        char p = pattern[i];
        char c = id[i];
        // Tested before '*', so a '*' needs a real character and the id is not read past its
        // terminator.
        if (c == '\0')
            return false;   // the id ends before the pattern
        if (p == '*')
            continue;
        // The two cases of an ASCII letter differ only in bit 0x20: 'V' is 0x56, 'v' is 0x76.
        if (c != p && (c ^ p) != 0x20)
            return false;
    }
    return true;
}

} // namespace lumbrel
