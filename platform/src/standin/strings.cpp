// Code-page conversions, lstr* and debugger output. CP_ACP is Latin-1.
#include "internal.h"
#include "sim/hooks.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Decodes UTF-8; a malformed sequence gives U+FFFD per bad byte and sets
// `invalid`.
std::u16string decodeUtf8(const char* s, size_t n, bool& invalid)
{
    std::u16string out;
    // Enough for any input, since no sequence gives more UTF-16 units than it has bytes.
    out.reserve(n);
    size_t i = 0;
    // The bound is tested before the byte is read, so a sequence cut off at the end of the input
    // counts as malformed and nothing past n is touched.
    auto cont = [&](size_t k) { return i + k < n && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        // Lead bytes C0 and C1 match no branch because they could only start overlong forms of
        // ASCII characters.
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF && cont(1)) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3F);
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3F);
            len = 3;
            // Refuses overlong forms and encoded surrogates. E0 80 80 would decode to 0, so E0 is
            // rejected here and each 80 is then rejected as a lead byte, giving three U+FFFD.
            if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))
                len = 0;
        } else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3F);
            len = 4;
            // Refuses overlong forms under F0 and values past the end of Unicode under F4.
            if (cp < 0x10000 || cp > 0x10FFFF)
                len = 0;
        } else {
            len = 0;
        }
        // Only one byte is skipped, so a good character behind a bad lead byte survives: C3 41
        // gives U+FFFD and then "A".
        if (len == 0) {
            invalid = true;
            out.push_back(u'\uFFFD');
            ++i;
            continue;
        }
        // Splits the value into a surrogate pair. U+1F600 leaves 0xF600, whose upper bits 0x3D
        // give D83D and lower ten bits 0x200 give DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += len;
    }
    return out;
}

// Encodes UTF-16 as UTF-8; a lone surrogate gives U+FFFD and sets `invalid`.
std::string encodeUtf8(const char16_t* s, size_t n, bool& invalid)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = s[i];
        // A pair needs a low surrogate right behind the high one, and the bound keeps s[i + 1]
        // inside the input. D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            invalid = true;
            // The replacement runs through the encoder below like any other value and comes out as
            // EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

// These code pages are converted one byte to one character of the same value. Both conversion
// functions refuse a code page that is neither one of these nor CP_UTF8.
bool isAnsi(UINT cp)
{
    return cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || cp == 28591;
}

// Counts UTF-16 units without the terminator; the text must not be null.
size_t length16(const char16_t* s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// The end of both conversions: the converted length when `capacity` is 0,
// else the text copied into the caller's buffer where it fits.
template <typename Char>
int deliver(const std::basic_string<Char>& text, Char* buffer, int capacity)
{
    // Comes first because the buffer may be null when capacity is 0.
    if (capacity == 0)
        return static_cast<int>(text.size());
    // Text that exactly fills the buffer fits, and no terminator is added. Text that is too long
    // is not copied in part: the buffer stays untouched and 0 is returned.
    if (text.size() > static_cast<size_t>(capacity)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
    return static_cast<int>(text.size());
}

} // namespace

namespace sim {

// Null gives an empty string. Lone surrogates come out as U+FFFD, and the caller isn't told.
std::string toUtf8(const WCHAR* text)
{
    if (text == nullptr)
        return {};
    bool invalid = false;
    return encodeUtf8(text, length16(text), invalid);
}

// Uses the string's size, so embedded null characters are converted too.
std::u16string toUtf16(const std::string& text)
{
    bool invalid = false;
    return decodeUtf8(text.data(), text.size(), invalid);
}

namespace detail {

// The cast keeps bytes above 0x7F from being sign-extended where char is signed: E9 must become
// 00E9, not FFE9.
std::u16string fromAnsi(const char* text)
{
    std::u16string out;
    for (; text != nullptr && *text != 0; ++text)
        out.push_back(static_cast<unsigned char>(*text));
    return out;
}

// Units above 0xFF become '?', so a character stored as a surrogate pair gives two of them.
std::string toAnsi(const std::u16string& text)
{
    std::string out;
    for (char16_t c : text)
        out.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
    return out;
}

// Goes through UTF-16 because a byte above 0x7F takes two bytes in UTF-8: E9 becomes C3 A9.
std::string ansiToUtf8(const char* text)
{
    auto wide = fromAnsi(text);
    return toUtf8(wide.c_str());
}

std::string utf8ToAnsi(const std::string& text)
{
    return toAnsi(toUtf16(text));
}

} // namespace detail
} // namespace sim

int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar)
{
    if (lpMultiByteStr == nullptr || cbMultiByte == 0 || cbMultiByte < -1 || cchWideChar < 0 ||
        (lpWideCharStr == nullptr && cchWideChar != 0) || (CodePage != CP_UTF8 && !isAnsi(CodePage))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // A length of -1 counts the terminator, so it is converted along with the text. For "ab", -1
    // gives n = 3 and a terminated result, while an explicit 2 gives two units with no terminator.
    size_t n = cbMultiByte == -1 ? std::strlen(lpMultiByteStr) + 1 : static_cast<size_t>(cbMultiByte);
    std::u16string wide;
    if (CodePage == CP_UTF8) {
        bool invalid = false;
        wide = decodeUtf8(lpMultiByteStr, n, invalid);
        // Without this flag malformed bytes stay in the result as U+FFFD and the call succeeds.
        if (invalid && (dwFlags & MB_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        for (size_t i = 0; i < n; ++i)
            wide.push_back(static_cast<unsigned char>(lpMultiByteStr[i]));
    }
    return deliver(wide, lpWideCharStr, cchWideChar);
}

int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar, LPBOOL lpUsedDefaultChar)
{
    // For CP_UTF8 both default-character arguments must be null, as they apply only to the
    // single-byte code pages.
    if (lpWideCharStr == nullptr || cchWideChar == 0 || cchWideChar < -1 || cbMultiByte < 0 ||
        (lpMultiByteStr == nullptr && cbMultiByte != 0) || (CodePage != CP_UTF8 && !isAnsi(CodePage)) ||
        (CodePage == CP_UTF8 && (lpDefaultChar != nullptr || lpUsedDefaultChar != nullptr))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    size_t n = cchWideChar == -1 ? length16(lpWideCharStr) + 1 : static_cast<size_t>(cchWideChar);
    std::string narrow;
    if (CodePage == CP_UTF8) {
        bool invalid = false;
        narrow = encodeUtf8(lpWideCharStr, n, invalid);
        if (invalid && (dwFlags & WC_ERR_INVALID_CHARS)) {
            SetLastError(ERROR_NO_UNICODE_TRANSLATION);
            return 0;
        }
    } else {
        bool used = false;
        // Only the first byte of lpDefaultChar is used.
        const char fallback = lpDefaultChar != nullptr ? *lpDefaultChar : '?';
        for (size_t i = 0; i < n; ++i) {
            if (lpWideCharStr[i] <= 0xFF) {
                narrow.push_back(static_cast<char>(lpWideCharStr[i]));
            } else {
                narrow.push_back(fallback);
                used = true;
            }
        }
        // Set before deliver runs, so a size query or a buffer that is too small still reports
        // whether the default character was needed.
        if (lpUsedDefaultChar != nullptr)
            *lpUsedDefaultChar = used ? TRUE : FALSE;
    }
    return deliver(narrow, lpMultiByteStr, cbMultiByte);
}

int WINAPI lstrlenA(LPCSTR lpString)
{
    return lpString == nullptr ? 0 : static_cast<int>(std::strlen(lpString));
}

int WINAPI lstrlenW(LPCWSTR lpString)
{
    return lpString == nullptr ? 0 : static_cast<int>(length16(lpString));
}

// iMaxLength includes the terminator: "hello" with 4 gives "hel". The copy is terminated whenever
// anything is written; a null pointer or a length of 0 or less leaves the buffer untouched.
LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength)
{
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0)
        return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != 0; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

// As in the narrow form, but iMaxLength counts WCHAR units, not bytes.
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength)
{
    if (lpString1 == nullptr || lpString2 == nullptr || iMaxLength <= 0)
        return lpString1;
    int i = 0;
    for (; i < iMaxLength - 1 && lpString2[i] != 0; ++i)
        lpString1[i] = lpString2[i];
    lpString1[i] = 0;
    return lpString1;
}

namespace {
void debugText(const std::string& utf8)
{
    // The text is recorded whether or not it is echoed. The environment variable is read once, on
    // the first call, so setting it later has no effect.
    sim::appendDebugOutput(utf8);
    // The Linux programs show the debugger output on stderr when asked.
    static const bool echo = std::getenv("TESSARIL_DEBUG_OUTPUT") != nullptr;
    // The text is passed as an argument to "%s" so that percent signs in it are printed and not
    // taken as formatting.
    if (echo)
        std::fprintf(stderr, "%s", utf8.c_str());
}
} // namespace

// The text is converted from Latin-1 so that both forms record UTF-8. A null pointer gives an
// empty text.
void WINAPI OutputDebugStringA(LPCSTR lpOutputString)
{
    debugText(sim::detail::ansiToUtf8(lpOutputString));
}

void WINAPI OutputDebugStringW(LPCWSTR lpOutputString)
{
    debugText(sim::toUtf8(lpOutputString));
}
