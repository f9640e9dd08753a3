/*
 * Maps a Windows version number to one of the framework codes and tells from a code which level
 * back-end applies. On Windows, ntdll is asked for the number first and GetVersionExW only if that
 * yields nothing usable; elsewhere the simulated machine supplies the code directly, without the
 * version mapping.
 */
#include "level_access/OsType.h"

#include "platform/winapi.h"

#ifndef _WIN32
#include "sim/system.h"
#endif

namespace volume {

int operatingSystemTypeOf(uint32_t majorVersion, uint32_t minorVersion)
{
    // Tested from newest to oldest: 10.0 stops here, 6.0 at the second test, 5.2 at the third.
    if (majorVersion > 6 || (majorVersion == 6 && minorVersion >= 1))
        return osWin7;
    if (majorVersion == 6)
        return osWinVista;
    if (majorVersion == 5)
        return minorVersion == 0 ? osWin2000 : osWinXP;
    return osUnknown;
}

bool usesEndpointBackEnd(int operatingSystemType)
{
    return operatingSystemType == osWinVista || operatingSystemType == osWin7;
}

#ifdef _WIN32

namespace {
// RtlGetVersion reports the true version whatever the program's manifest says.
typedef LONG(WINAPI* RtlGetVersionFunction)(OSVERSIONINFOW*);
}

int getOperatingSystemType()
{
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll")) {
        auto rtlGetVersion =
            reinterpret_cast<RtlGetVersionFunction>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
        if (rtlGetVersion != nullptr && rtlGetVersion(&info) == 0 && info.dwPlatformId == VER_PLATFORM_WIN32_NT)
            return operatingSystemTypeOf(info.dwMajorVersion, info.dwMinorVersion);
    }
    // The first query may have written to the structure, so it is cleared and given its size
    // again, which GetVersionExW requires.
    info = {};
    info.dwOSVersionInfoSize = sizeof(info);
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    if (GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT)
        return operatingSystemTypeOf(info.dwMajorVersion, info.dwMinorVersion);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return osUnknown;
}

#else

int getOperatingSystemType()
{
    return sim::operatingSystemType();
}

#endif

} // namespace volume
