// SetupAPI for the stand-in: device registry properties, interface aliases
// and the interface's registry key. The simulated machine's values come
// from sim/ks_devices.h (kernel-streaming audio devices) or
// sim::setDeviceRegistryProperty and friends below.
#pragma once
#include "platform/standin/types.h"
#include "platform/standin/setupapi_interfaces.h"

#define SPDRP_DEVICEDESC 0x00000000
#define SPDRP_HARDWAREID 0x00000001
#define SPDRP_COMPATIBLEIDS 0x00000002
#define SPDRP_SERVICE 0x00000004
#define SPDRP_CLASS 0x00000007
#define SPDRP_CLASSGUID 0x00000008
#define SPDRP_DRIVER 0x00000009
#define SPDRP_MFG 0x0000000B
#define SPDRP_FRIENDLYNAME 0x0000000C
#define SPDRP_LOCATION_INFORMATION 0x0000000D
#define SPDRP_ENUMERATOR_NAME 0x00000016

#ifndef REG_SZ
#  define REG_NONE 0
#  define REG_SZ 1
#  define REG_EXPAND_SZ 2
#  define REG_BINARY 3
#  define REG_DWORD 4
#  define REG_MULTI_SZ 7
#endif
#ifndef ERROR_INVALID_DATA
#  define ERROR_INVALID_DATA 13L
#endif
#ifndef KEY_READ
#  define KEY_READ 0x20019
#endif

// Reads a device's registry property. A property the device does not have
// fails with ERROR_INVALID_DATA; a buffer that is too small fails with
// ERROR_INSUFFICIENT_BUFFER and the needed size in *RequiredSize.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyA(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType,
                                              PBYTE PropertyBuffer, DWORD PropertyBufferSize,
                                              PDWORD RequiredSize);
// The interface of class AliasInterfaceClassGuid on the same device with the
// same reference string; ERROR_NO_SUCH_DEVICE_INTERFACE when there is none.
BOOL WINAPI SetupDiGetDeviceInterfaceAlias(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                           const GUID* AliasInterfaceClassGuid,
                                           PSP_DEVICE_INTERFACE_DATA AliasDeviceInterfaceData);
// The interface's "Device Parameters" key; INVALID_HANDLE_VALUE on failure.
HKEY WINAPI SetupDiOpenDeviceInterfaceRegKey(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             DWORD Reserved, DWORD samDesired);

#ifdef UNICODE
#  define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyW
#else
#  define SetupDiGetDeviceRegistryProperty SetupDiGetDeviceRegistryPropertyA
#endif
