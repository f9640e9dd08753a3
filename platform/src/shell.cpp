/*
 * Converts between a Windows command line and its separate arguments, in both directions.
 * quoteCommandLine joins arguments into one line, adding quotes and backslashes where needed;
 * CommandLineToArgvW takes a line apart again through split and hands the result out as one
 * LocalAlloc block. The two must agree on how backslashes before a quote are counted, or arguments
 * change on the way through.
 */
#include "platform/winapi.h"
#include "sim/machine.h"
#include "sim/objects.h"
#include "sim/process.h"

#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

bool isBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// Splits by the rules Windows applies: the program name runs to the next
// blank, or between quotes without any escaping; later arguments are
// separated by blanks outside quotes, where 2n backslashes before a quote
// give n backslashes and toggle quoting, 2n+1 give n backslashes and a
// literal quote, and a doubled quote inside quotes gives a literal quote.
std::vector<std::u16string> split(const char16_t* s)
{
    std::vector<std::u16string> out;
    std::u16string arg;

    if (*s == u'"') {
        ++s;
        while (*s != 0 && *s != u'"')
            arg.push_back(*s++);
        if (*s == u'"')
            ++s;
    } else {
        while (*s != 0 && ! isBlank(*s))
            arg.push_back(*s++);
    }
    out.push_back(arg);

    // A line that starts with a blank has an empty program name as its first argument.
    while (isBlank(*s))
        ++s;

    while (*s != 0) {
        arg.clear();
        bool quoted = false;
        // Blanks inside quotes belong to the argument; an unclosed quote runs to the end of the
        // line.
        while (*s != 0 && (quoted || ! isBlank(*s))) {
            if (*s == u'\\') {
                std::size_t count = 0;
                while (*s == u'\\') { ++count; ++s; }
                // Two backslashes and a quote give one backslash, and the quote stays unread for
                // the next round to toggle quoting. Three give one backslash and a literal quote,
                // consumed here.
                if (*s == u'"') {
                    arg.append(count / 2, u'\\');
                    if (count % 2 == 1) {
                        arg.push_back(u'"');
                        ++s;
                    }
                } else {
                    arg.append(count, u'\\');
                }
            } else if (*s == u'"') {
                ++s;
                // "a""b" gives a"b: the doubled quote adds one character and quoting stays on.
                if (quoted && *s == u'"') {
                    arg.push_back(u'"');
                    ++s;
                } else {
                    quoted = ! quoted;
                }
            } else {
                arg.push_back(*s++);
            }
        }
        out.push_back(arg);
        while (isBlank(*s))
            ++s;
    }
    return out;
}

} // namespace

namespace sim {

std::u16string quoteCommandLine(const std::vector<std::u16string>& arguments)
{
    std::u16string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& a = arguments[i];
        if (i > 0)
            line.push_back(u' ');
        // An empty argument needs quotes, or it would vanish between the blanks.
        const bool needsQuotes = a.empty() || a.find_first_of(u" \t\"") != std::u16string::npos;
        if (! needsQuotes) {
            line += a;
            continue;
        }
        line.push_back(u'"');
        std::size_t backslashes = 0;
        for (char16_t c : a) {
            if (c == u'\\') {
                ++backslashes;
                continue;
            }
            // Backslashes are held back until the next character is known. One backslash before a
            // quote becomes three, which split reads as one backslash and a literal quote; before
            // other characters they stay as they are.
            if (c == u'"')
                line.append(backslashes * 2 + 1, u'\\');
            else
                line.append(backslashes, u'\\');
            backslashes = 0;
            line.push_back(c);
        }
        // Trailing backslashes are doubled so that the closing quote is not taken as a literal
        // one.
        line.append(backslashes * 2, u'\\');
        line.push_back(u'"');
    }
    return line;
}

} // namespace sim

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    sim::recordCall("CommandLineToArgvW");
    // Stays 0 when pNumArgs is null, which then reports ERROR_INVALID_PARAMETER.
    uint32_t error = 0;
    if (pNumArgs == nullptr || sim::takeFailure("CommandLineToArgvW", &error)) {
        SetLastError(error != 0 ? error : ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    std::vector<std::u16string> arguments;
    if (lpCmdLine == nullptr || *lpCmdLine == 0) {
        char path[4096] = {};
        // readlink adds no terminator, so its count sets the length; on failure the name is empty.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        arguments.push_back(sim::toUtf16(std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0)));
    } else {
        arguments = split(lpCmdLine);
    }

    // Pointers, a closing null and the texts share one block, so a single LocalFree releases
    // everything. For "a" and "bc" in a 64-bit build: 3 * 8 + (2 + 3) * 2 = 34 bytes.
    std::size_t bytes = sizeof(LPWSTR) * (arguments.size() + 1);
    for (const auto& a : arguments)
        bytes += (a.size() + 1) * sizeof(WCHAR);

    auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<WCHAR*>(block + sizeof(LPWSTR) * (arguments.size() + 1));
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        argv[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WCHAR));
        text += arguments[i].size() + 1;
    }
    argv[arguments.size()] = nullptr;
    *pNumArgs = static_cast<int>(arguments.size());
    return argv;
}
