// SetupAPI device-interface enumeration for the stand-in: device information
// sets over the simulated machine's device interfaces (see sim/devices.h).
// Layouts follow Windows: natural packing on 64-bit, byte packing on 32-bit
// (the i686 host build). The functions take the cbSize values of either
// (28/28/6/5 on x86), so code written for the 32-bit flavour runs on the
// 64-bit host too.
#pragma once
#include "platform/standin/types.h"

// A plain void pointer, so the compiler does not catch another handle passed in its place.
// SetupDiGetClassDevs reports failure as INVALID_HANDLE_VALUE, so a null test misses it.
typedef PVOID HDEVINFO;
typedef DWORD DEVINST;

#define DIGCF_DEFAULT         0x00000001
#define DIGCF_PRESENT         0x00000002
#define DIGCF_ALLCLASSES      0x00000004
#define DIGCF_PROFILE         0x00000008
// Makes ClassGuid mean an interface class instead of a setup class, and is needed before
// interfaces can be enumerated. Usually joined with DIGCF_PRESENT: 0x10 | 0x02 = 0x12.
#define DIGCF_DEVICEINTERFACE 0x00000010

// Bits of SP_DEVICE_INTERFACE_DATA.Flags, which can be set together.
#define SPINT_ACTIVE  0x00000001
#define SPINT_DEFAULT 0x00000002
#define SPINT_REMOVED 0x00000004

#ifndef ERROR_INSUFFICIENT_BUFFER
#define ERROR_INSUFFICIENT_BUFFER 122L
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259L
#endif
#ifndef ERROR_INVALID_USER_BUFFER
#define ERROR_INVALID_USER_BUFFER 1784L
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87L
#endif
#ifndef ERROR_INVALID_HANDLE
#define ERROR_INVALID_HANDLE 6L
#endif
#ifndef ERROR_NOT_ENOUGH_MEMORY
#define ERROR_NOT_ENOUGH_MEMORY 8L
#endif
#ifndef ERROR_NO_SUCH_DEVICE_INTERFACE
// The top bit is set, so compare it as a DWORD. HRESULT_FROM_WIN32 sees a negative number and
// passes it through unchanged.
#define ERROR_NO_SUCH_DEVICE_INTERFACE 0xE0000217L
#endif

// 32-bit Windows declares these structures byte-packed, 64-bit Windows
// naturally aligned.
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(push, 1)
#endif
// The members before Reserved take 24 bytes. A 4-byte Reserved gives 28 on 32-bit, an 8-byte one
// gives 32 on 64-bit.
typedef struct _SP_DEVINFO_DATA {
    // Set by the caller before the structure is passed in; it tells the function which layout it
    // is given.
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// Header of a variable-length result. cbSize is the fixed size of this declaration (5 packed, 8
// padded), not that of the allocated buffer, which goes in DeviceInterfaceDetailDataSize.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    // First character of a null-terminated path that runs on past the structure. It starts at
    // offset 4 in both layouts, so a 10-character path needs 4 + 11 = 15 bytes, or 4 + 22 = 26 in
    // the W version.
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;
#if UINTPTR_MAX == 0xFFFFFFFFu
#pragma pack(pop)
#endif

// The cbSize values of 32-bit Windows (byte-packed structures).
#define STANDIN_CBSIZE_I686_SP_DEVINFO_DATA 28
#define STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DATA 28
#define STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_A 5
// 4 bytes of cbSize plus one 2-byte WCHAR; the A version has a 1-byte CHAR, hence 5.
#define STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_W 6

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(SP_DEVINFO_DATA) == STANDIN_CBSIZE_I686_SP_DEVINFO_DATA, "x86 Windows layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DATA, "x86 Windows layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_A,
              "x86 Windows layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == STANDIN_CBSIZE_I686_SP_DEVICE_INTERFACE_DETAIL_DATA_W,
              "x86 Windows layout");
#else
static_assert(sizeof(SP_DEVINFO_DATA) == 32, "x86-64 Windows layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32, "x86-64 Windows layout");
// 5 bytes of members here and 6 in the W version both round up to 8, so on 64-bit cbSize does not
// tell the two apart.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8, "x86-64 Windows layout");
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "x86-64 Windows layout");
#endif

// The set returned here feeds the enumeration and detail calls below and stays allocated until
// SetupDiDestroyDeviceInfoList.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* ClassGuid, PCSTR Enumerator, HWND hwndParent, DWORD Flags);
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// Raise MemberIndex from 0 until the call fails with ERROR_NO_MORE_ITEMS. A null DeviceInfoData
// covers the interfaces of all devices in the set.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// Normally called twice: first with a null buffer of size 0, which fails with
// ERROR_INSUFFICIENT_BUFFER and gives RequiredSize, then with a buffer of that size whose cbSize
// is filled in.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
// Call once per set, after the last use of data enumerated from it.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

#ifdef UNICODE
// Functions and detail structures switch together, so that sizeof in cbSize matches the function
// called. The enumeration functions carry no strings and need no mapping.
#define SetupDiGetClassDevs SetupDiGetClassDevsW
#define SetupDiGetDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetailW
#define SP_DEVICE_INTERFACE_DETAIL_DATA SP_DEVICE_INTERFACE_DETAIL_DATA_W
#define PSP_DEVICE_INTERFACE_DETAIL_DATA PSP_DEVICE_INTERFACE_DETAIL_DATA_W
#else
#define SetupDiGetClassDevs SetupDiGetClassDevsA
#define SetupDiGetDeviceInterfaceDetail SetupDiGetDeviceInterfaceDetailA
#define SP_DEVICE_INTERFACE_DETAIL_DATA SP_DEVICE_INTERFACE_DETAIL_DATA_A
#define PSP_DEVICE_INTERFACE_DETAIL_DATA PSP_DEVICE_INTERFACE_DETAIL_DATA_A
#endif
