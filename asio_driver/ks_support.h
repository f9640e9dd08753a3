// Kernel-streaming constants the driver uses on every build: the published
// category, property-set, interface, medium, format and node-type
// identifiers as plain constants (the SDK's own need extra link libraries),
// and the pin-creation entry point of ksuser.
#pragma once

#include "platform/winapi.h"

#include <cstdint>
#include <cstring>

#ifdef _WIN32
// Supplies the identifiers, request numbers and byte helpers for querying kernel-streaming filters
// and opening pins on them. A property request pairs a set GUID with an id from that set, and a
// pin connection names its interface, medium and format by GUID. KsCreatePin returns its error
// code directly, so callers check the return value, not GetLastError.
extern "C" DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, ACCESS_MASK DesiredAccess,
                                    PHANDLE ConnectionHandle);
#endif

namespace lumbrel {

constexpr GUID GuidKsCategoryAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// Differs from the capture category only in the last digit of the first field, E against D.
constexpr GUID GuidKsCategoryRender = {0x65E8773E, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID GuidKsCategoryCapture = {0x65E8773D, 0x8F56, 0x11D0, {0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID GuidKsCategoryRealtime = {0xEB115FFC, 0x10C8, 0x4964, {0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F}};
constexpr GUID GuidKsPropsetPin = {0x8C134960, 0x51AD, 0x11CF, {0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00}};
constexpr GUID GuidKsPropsetTopology = {0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID GuidKsInterfaceSetStandard = {0x1A8766A0, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID GuidKsMediumSetStandard = {0x4747B320, 0x62CE, 0x11CF, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};
constexpr GUID GuidKsFormatTypeAudio = {0x73647561, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// The wave format tag sits in the first field on a fixed tail, so KsWaveFormatPcm (1) gives
// 00000001 here.
constexpr GUID GuidKsSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
// CompareGuid gives this no special meaning: compared with GuidKsSubtypePcm it yields false, so a
// wildcard needs its own test.
constexpr GUID GuidKsSubtypeWildcard = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
constexpr GUID GuidKsSpecifierWaveFormatEx = {0x05589F81, 0xC356, 0x11CE, {0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A}};
constexpr GUID GuidKsNodeAdc = {0x4D837FE0, 0xC555, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr GUID GuidKsNodeDac = {0x507AE360, 0xC554, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
constexpr GUID GuidKsNodeSpdifInterface = {0xDFF21FE5, 0xF70F, 0x11D0, {0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
constexpr GUID GuidKsNodeHdmiInterface = {0xD1B9CC2A, 0xF519, 0x417F, {0x91, 0xC9, 0x55, 0xFA, 0x65, 0x48, 0x10, 0x01}};

// Kernel-streaming request codes and values used with the constants above.
constexpr DWORD KsIoctlProperty = 0x2F0003;
constexpr ULONG KsPropertyTypeGet = 1;
// Pin ids count only within GuidKsPropsetPin; 1 is KsPinCTypes there but KsTopologyNodes within
// GuidKsPropsetTopology.
constexpr ULONG KsPinCInstances = 0;
constexpr ULONG KsPinCTypes = 1;
constexpr ULONG KsPinDataflow = 2;
constexpr ULONG KsPinDataRanges = 3;
constexpr ULONG KsPinDataIntersection = 4;
constexpr ULONG KsPinInterfaces = 5;
constexpr ULONG KsPinMediums = 6;
constexpr ULONG KsPinCommunication = 7;
constexpr ULONG KsPinGlobalCInstances = 8;
constexpr ULONG KsTopologyNodes = 1;
constexpr ULONG KsInterfaceStandardStreaming = 0;
constexpr ULONG KsInterfaceStandardLoopedStreaming = 1;
constexpr DWORD KsErrorNoSystemResources = 0x5AA;   // ERROR_NO_SYSTEM_RESOURCES
constexpr WORD KsWaveFormatPcm = 1;
// With this tag the real format is the SubFormat GUID of the extended structure, so PCM can arrive
// under either tag.
constexpr WORD KsWaveFormatExtensible = 0xFFFE;

// Untyped pointers let a GUID be written at any offset of a byte buffer, aligned or not. Both
// sides need 16 valid bytes and must not overlap.
inline void CopyGuid(void* destination, const void* source) { std::memcpy(destination, source, 16); }
// True means equal, the reverse of memcmp's zero.
inline bool CompareGuid(const void* a, const void* b) { return std::memcmp(a, b, 16) == 0; }

} // namespace lumbrel
