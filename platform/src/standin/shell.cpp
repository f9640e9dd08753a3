/*
 * Splits and builds Windows command lines, and simulates the notification area and the shell
 * library's version. CommandLineToArgvW passes its text to split and packs the result into one
 * block, while quoteCommandLine works in the other direction. Shell_NotifyIconA,
 * shellDllGetVersion and the sim functions at the end share one ShellState and take its lock.
 * Every Shell_NotifyIconA call with a non-null record is logged, even when it fails, but the icon
 * list changes only when it succeeds. A reset hook restores version 6.1 and empties both lists.
 */
#include "internal.h"
#include "platform/winapi.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/objects.h"
#include "sim/process.h"
#include "sim/user.h"

#include <algorithm>
#include <cstring>
#include <mutex>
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
        // Text that starts with a blank stops here at once and gives an empty program name.
        while (*s != 0 && ! isBlank(*s))
            arg.push_back(*s++);
    }
    out.push_back(arg);

    while (isBlank(*s))
        ++s;

    while (*s != 0) {
        arg.clear();
        bool quoted = false;
        // A blank ends the argument only outside quotes, so a quote that is never closed takes in
        // the rest of the line.
        while (*s != 0 && (quoted || ! isBlank(*s))) {
            if (*s == u'\\') {
                std::size_t count = 0;
                while (*s == u'\\') { ++count; ++s; }
                if (*s == u'"') {
                    // Three backslashes and a quote give one backslash and a literal quote. Two
                    // give one backslash and leave the quote unread, so the next pass toggles
                    // quoting with it.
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
                // In `"a""b"` the middle pair adds one quote and quoting stays on, giving a"b.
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
        // Pushed even when empty, so `""` on its own gives an empty argument.
        out.push_back(arg);
        while (isBlank(*s))
            ++s;
    }
    return out;
}

} // namespace

namespace sim {

// Writes each argument so that split's rules for later arguments give it back unchanged. The
// blanks tested here must stay the same as those in isBlank.
std::u16string quoteCommandLine(const std::vector<std::u16string>& arguments)
{
    std::u16string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::u16string& a = arguments[i];
        if (i > 0)
            line.push_back(u' ');
        // An empty argument needs quotes too, or it would vanish between the blanks.
        const bool needsQuotes = a.empty() || a.find_first_of(u" \t\"") != std::u16string::npos;
        if (! needsQuotes) {
            line += a;
            continue;
        }
        line.push_back(u'"');
        std::size_t backslashes = 0;
        for (char16_t c : a) {
            if (c == u'\\') {
                // Backslashes are only counted until the next character is known, because their
                // meaning depends on whether a quote follows. One backslash before a quote is
                // written as 1 * 2 + 1 = 3 backslashes and the quote; before other characters the
                // count is unchanged.
                ++backslashes;
                continue;
            }
            if (c == u'"')
                line.append(backslashes * 2 + 1, u'\\');
            else
                line.append(backslashes, u'\\');
            backslashes = 0;
            line.push_back(c);
        }
        // Trailing backslashes are doubled so that they don't escape the closing quote: `a b\`
        // becomes `"a b\\"`.
        line.append(backslashes * 2, u'\\');
        line.push_back(u'"');
    }
    return line;
}

} // namespace sim

// The pointers and the texts share one LocalAlloc block, so the caller frees everything with a
// single LocalFree of the returned pointer. Null or empty text gives the path of the running
// program as the only argument.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs)
{
    sim::recordCall("CommandLineToArgvW");
    uint32_t error = 0;
    if (pNumArgs == nullptr || sim::takeFailure("CommandLineToArgvW", &error)) {
        // With a null pNumArgs takeFailure is not called and error stays 0, which selects
        // ERROR_INVALID_PARAMETER.
        SetLastError(error != 0 ? error : ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    std::vector<std::u16string> arguments;
    if (lpCmdLine == nullptr || *lpCmdLine == 0) {
        char path[4096] = {};
        // readlink adds no terminator and returns -1 on failure, so the string is built from n,
        // and a failure gives an empty argument.
        const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
        arguments.push_back(sim::toUtf16(std::string(path, n > 0 ? static_cast<std::size_t>(n) : 0)));
    } else {
        arguments = split(lpCmdLine);
    }

    // The extra pointer is for the closing null. With 8-byte pointers, "ab" and "c" need 3 * 8 + 3
    // * 2 + 2 * 2 = 34 bytes.
    std::size_t bytes = sizeof(LPWSTR) * (arguments.size() + 1);
    for (const auto& a : arguments)
        bytes += (a.size() + 1) * sizeof(WCHAR);

    auto* block = static_cast<unsigned char*>(LocalAlloc(LMEM_FIXED, bytes));
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }

    auto** argv = reinterpret_cast<LPWSTR*>(block);
    // The text starts right behind the pointer array; with the array first, the pointers get the
    // alignment of the block itself.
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

// ---------------------------------------------------------------------------
// The notification area and the shell library's version

namespace {

// lock guards all the other members. It isn't recursive, so code holding it must not call a
// function that takes it again.
struct ShellState {
    std::mutex lock;
    DWORD major = 6, minor = 1;
    std::vector<sim::NotifyIconCall> calls;
    std::vector<sim::NotifyIcon> icons;
};

// Created on first use and never freed, so it can be used during static initialization and while
// other statics are being destroyed.
ShellState& shellState()
{
    static ShellState* s = new ShellState;
    return *s;
}

// The variable exists so that its initializer registers the hook before the program needs it.
const bool shellRegistered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(shellState().lock);
    shellState().major = 6;
    shellState().minor = 1;
    shellState().calls.clear();
    shellState().icons.clear();
});

// A text member of at most `size` characters, read up to its terminator.
std::string member(const CHAR* text, size_t size)
{
    // Testing n before reading text[n] keeps a field that is filled to its end without a
    // terminator from being overrun.
    size_t n = 0;
    while (n < size && text[n] != '\0')
        ++n;
    return std::string(text, n);
}

} // namespace

namespace sim::detail {

// Two record sizes are accepted, and only the members of the shorter one are written for either.
HRESULT CALLBACK shellDllGetVersion(DLLVERSIONINFO* info)
{
    if (info == nullptr || (info->cbSize != sizeof(DLLVERSIONINFO) && info->cbSize != sizeof(DLLVERSIONINFO) + 12))
        return E_INVALIDARG;
    std::lock_guard<std::mutex> g(shellState().lock);
    info->dwMajorVersion = shellState().major;
    info->dwMinorVersion = shellState().minor;
    info->dwBuildNumber = 7601;
    info->dwPlatformID = DLLVER_PLATFORM_NT;
    return S_OK;
}

} // namespace sim::detail

BOOL WINAPI Shell_NotifyIconA(DWORD dwMessage, PNOTIFYICONDATAA lpData)
{
    if (lpData == nullptr)
        return FALSE;
    // The record's version by its size: below the version-2 size (488 in a
    // 32-bit process) only the version-1 members are read.
    const bool version2 = lpData->cbSize >= 488;
    sim::NotifyIconCall call;
    call.message = dwMessage;
    call.cbSize = lpData->cbSize;
    call.hWnd = lpData->hWnd;
    call.uID = lpData->uID;
    call.uFlags = lpData->uFlags;
    call.uCallbackMessage = lpData->uCallbackMessage;
    call.hIcon = lpData->hIcon;
    // szTip holds 64 characters in the version-1 record, so reading 128 from one would run past
    // its end.
    call.tip = member(lpData->szTip, version2 ? 128 : 64);
    if (version2) {
        call.info = member(lpData->szInfo, 256);
        call.timeout = lpData->uTimeout;
        call.infoTitle = member(lpData->szInfoTitle, 64);
        call.infoFlags = lpData->dwInfoFlags;
    }

    std::lock_guard<std::mutex> g(shellState().lock);
    auto& icons = shellState().icons;
    // An icon is identified by its window and uID together, so one window can own several.
    auto it = std::find_if(icons.begin(), icons.end(), [&](const sim::NotifyIcon& i) {
        return i.hWnd == lpData->hWnd && i.uID == lpData->uID;
    });
    // Only members named in uFlags are copied: NIM_MODIFY with just NIF_TIP changes the tip and
    // keeps the icon and the callback message.
    auto apply = [&](sim::NotifyIcon& icon) {
        if (lpData->uFlags & NIF_MESSAGE)
            icon.uCallbackMessage = call.uCallbackMessage;
        if (lpData->uFlags & NIF_ICON)
            icon.hIcon = call.hIcon;
        if (lpData->uFlags & NIF_TIP)
            icon.tip = call.tip;
    };
    switch (dwMessage) {
    case NIM_ADD:
        // Adding an icon that already exists fails and leaves the old one as it was. IsWindow runs
        // with the shell lock held, so it must not come back into this state.
        if (it == icons.end() && IsWindow(lpData->hWnd)) {
            sim::NotifyIcon icon;
            icon.hWnd = lpData->hWnd;
            icon.uID = lpData->uID;
            apply(icon);
            icons.push_back(icon);
            call.result = true;
        }
        break;
    case NIM_MODIFY:
        if (it != icons.end()) {
            apply(*it);
            call.result = true;
        }
        break;
    case NIM_DELETE:
        if (it != icons.end()) {
            icons.erase(it);
            call.result = true;
        }
        break;
    case NIM_SETFOCUS:
    case NIM_SETVERSION:
        // These two only report whether the icon exists; nothing about it is changed.
        call.result = it != icons.end();
        break;
    default:
        break;
    }
    // Logged after the switch so that the entry carries the final result.
    shellState().calls.push_back(call);
    return call.result ? TRUE : FALSE;
}

namespace sim {

// Takes effect at the next shellDllGetVersion call and lasts until the reset hook runs; the build
// number doesn't follow it.
void setShellVersion(uint32_t major, uint32_t minor)
{
    std::lock_guard<std::mutex> g(shellState().lock);
    shellState().major = major;
    shellState().minor = minor;
}

// Returns a copy made under the lock, so the caller can read it while further calls are logged.
std::vector<NotifyIconCall> notifyIconCalls()
{
    std::lock_guard<std::mutex> g(shellState().lock);
    return shellState().calls;
}

// Empties the log only; the icons stay in the notification area.
void clearNotifyIconCalls()
{
    std::lock_guard<std::mutex> g(shellState().lock);
    shellState().calls.clear();
}

std::vector<NotifyIcon> notifyIcons()
{
    std::lock_guard<std::mutex> g(shellState().lock);
    return shellState().icons;
}

} // namespace sim
