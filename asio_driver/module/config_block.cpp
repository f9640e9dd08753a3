// Module start: identifiers parsed from the configuration block, the class
// key path, the WOW64 query, and the module entry point's attach/detach work.
#include "module/config_block.h"

#include "module/com_exports.h"
#include "devices/device_tree.h"
#include "host_interface/driver_shutdown.h"
#include "module/realtime.h"
#include "ui/ui_thread.h"

#include <cstring>

namespace lumbrel {

HINSTANCE ModuleHandle = nullptr;
GUID DriverClsid = {};
GUID ControlIid = {};
const char ControlIidText[OemGuidTextLength] = {
    '{', 'A', '2', '6', '0', '7', '8', 'C', '5', '-', '2', '8', '4', '0', '-', '4', '7', '2', '6',
    '-', 'B', '4', '2', '7', '-', 'E', '6', '0', 'F', 'C', '8', 'F', 'E', 'E', '4', '0', '3', '}'};
char ClassKeyPath[ClassKeyPrefixLength + OemGuidTextLength + 1] =
    "SOFTWARE\\Classes\\CLSID\\{00000000-0000-0000-0000-000000000000}";
#if !LUMBREL_FLAVOUR_64
uint32_t Wow64Flag = 0;
#endif

const uint8_t GuidByteOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

namespace {

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

} // namespace

void ParseGuidString(const char* text, GUID* destination)
{
    uint8_t bytes[16] = {};
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        while (pos < OemGuidTextLength && text[pos] != '\0' && hexDigitValue(text[pos]) < 0)
            ++pos;
        if (pos >= OemGuidTextLength || text[pos] == '\0')
            break;   // fewer than 32 digits: the rest stays zero
        int high = hexDigitValue(text[pos++]);
        int low = 0;
        if (pos < OemGuidTextLength && hexDigitValue(text[pos]) >= 0)
            low = hexDigitValue(text[pos++]);
        bytes[GuidByteOrder[i]] = static_cast<uint8_t>(high * 16 + low);
    }
    std::memcpy(destination, bytes, sizeof bytes);
}

size_t CopyDriverName(char* destination, size_t size)
{
    if (destination == nullptr || size == 0)
        return 0;
    size_t limit = size - 1 < DriverNameMaxLength ? size - 1 : DriverNameMaxLength;
    const char* name = OemConfigBlock.DriverName;
    size_t length = 0;
    while (length < limit && name[length] != '\0')
        ++length;
    std::memcpy(destination, name, length);
    destination[length] = '\0';
    return length;
}

size_t OemTextLength(const char (&field)[OemTextFieldSize])
{
    size_t length = 0;
    while (length < DriverNameFieldMaxLength && field[length] != '\0')
        ++length;
    return length;
}

size_t DriverNameLength() { return OemTextLength(OemConfigBlock.DriverName); }

size_t HidPatternLength()
{
    const char* pattern = OemConfigBlock.HidPattern;
    size_t length = 0;
    while (length < OemTextFieldSize && pattern[length] != '\0')
        ++length;
    return length;
}

#if !LUMBREL_FLAVOUR_64
uint32_t QueryWow64()
{
    typedef BOOL(WINAPI * IsWow64ProcessFn)(HANDLE, PBOOL);
    HMODULE kernel = GetModuleHandleA("kernel32");
    if (kernel == nullptr)
        return 0;
    auto isWow64Process = reinterpret_cast<IsWow64ProcessFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    if (isWow64Process == nullptr)
        return 0;
    BOOL result = FALSE;
    isWow64Process(GetCurrentProcess(), &result);
    return result ? 1u : 0u;
}
#endif

void ModuleProcessAttach(HINSTANCE instance)
{
    ModuleHandle = instance;

    // Class key path: the $CLS text from its '{' up to and including the
    // first '}', behind the fixed prefix, never past the path's room.
    const char* cls = OemConfigBlock.ClassIdText;
    size_t start = 0;
    while (start < OemGuidTextLength && cls[start] != '{')
        ++start;
    size_t out = ClassKeyPrefixLength;
    for (size_t i = start; i < OemGuidTextLength && out < sizeof ClassKeyPath - 1; ++i) {
        ClassKeyPath[out++] = cls[i];
        if (cls[i] == '}')
            break;
    }
    ClassKeyPath[out] = '\0';

    ParseGuidString(OemConfigBlock.ClassIdText, &DriverClsid);
    ParseGuidString(ControlIidText, &ControlIid);
}

void ModuleProcessDetach(bool processTerminating)
{
    if (processTerminating) {
        // The process is ending: its other threads are already gone and the
        // system reclaims everything. Waiting for a thread or unloading a
        // library under the loader lock now could hang the exit. The host
        // ended normally, though, so the mark that tells the next process of
        // a crash must not stay.
        ClearRunningMarkAtExit();
        return;
    }
    StopDriverStream();
    CloseDriver();
    DestroyTrayWindow();
    DeleteGlobalLock();
    DeleteDriverLifetimeLock();
    FreeMmcss();
}

} // namespace lumbrel
