// The driver's compiled-in product values: one tagged block of constant data
// that every part of the driver reads at fixed offsets, so that a product's
// values can be rewritten in a built module without touching code.
//
// Layout (little-endian, offsets from the magic's first byte): the magic
// "oEmCoNfG", then records {4-byte tag, u32 length L = 4 + value size, value},
// then four zero bytes in the place of a tag.
#pragma once

#include "platform/winapi.h"

#include <cstddef>
#include <cstdint>

namespace lumbrel {

constexpr size_t OemTextFieldSize = 260;   // $HID and $OEM text fields
constexpr size_t OemGuidTextLength = 38;   // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"
constexpr size_t DriverNameMaxLength = 31; // hosts give getDriverName 32 bytes

struct OemRecordHead {
    char Tag[4];
    uint32_t Length;
};

struct OemConfigBlockImage {
    char Magic[8];                           // "oEmCoNfG", no terminator
    OemRecordHead HidHead;  char HidPattern[OemTextFieldSize];   // $HID
    OemRecordHead OemHead;  char DriverName[OemTextFieldSize];   // $OEM
    OemRecordHead LisHead;  uint32_t DefaultLtcyIn;              // $LIS
    OemRecordHead LosHead;  uint32_t DefaultLtcyOut;             // $LOS
    OemRecordHead LimHead;  int32_t InputLatencyMs;              // $LIM, -1 keeps the quirk table's
    OemRecordHead LomHead;  int32_t OutputLatencyMs;             // $LOM
    OemRecordHead BskHead;  uint32_t DefaultKernelBuffers;       // $BSK
    OemRecordHead DflHead;  uint32_t OptionFlags;                // $DFL
    OemRecordHead InsHead;  uint32_t AllDevicesActive;           // $INS
    OemRecordHead BszHead;  uint32_t DefaultBufferSize;          // $BSZ
    OemRecordHead CplHead;  uint32_t PanelTemplate;              // $CPL
    OemRecordHead ClsHead;  char ClassIdText[OemGuidTextLength]; // $CLS, no terminator
    char EndMark[4];                         // four zero bytes; also end the $CLS text
};

// Every offset is part of the block's contract with tools that patch it.
static_assert(offsetof(OemConfigBlockImage, HidHead) == 8, "$HID tag");
static_assert(offsetof(OemConfigBlockImage, HidPattern) == 16, "$HID value");
static_assert(offsetof(OemConfigBlockImage, OemHead) == 276, "$OEM tag");
static_assert(offsetof(OemConfigBlockImage, DriverName) == 284, "$OEM value");
static_assert(offsetof(OemConfigBlockImage, LisHead) == 544, "$LIS tag");
static_assert(offsetof(OemConfigBlockImage, DefaultLtcyIn) == 552, "$LIS value");
static_assert(offsetof(OemConfigBlockImage, LosHead) == 556, "$LOS tag");
static_assert(offsetof(OemConfigBlockImage, DefaultLtcyOut) == 564, "$LOS value");
static_assert(offsetof(OemConfigBlockImage, LimHead) == 568, "$LIM tag");
static_assert(offsetof(OemConfigBlockImage, InputLatencyMs) == 576, "$LIM value");
static_assert(offsetof(OemConfigBlockImage, LomHead) == 580, "$LOM tag");
static_assert(offsetof(OemConfigBlockImage, OutputLatencyMs) == 588, "$LOM value");
static_assert(offsetof(OemConfigBlockImage, BskHead) == 592, "$BSK tag");
static_assert(offsetof(OemConfigBlockImage, DefaultKernelBuffers) == 600, "$BSK value");
static_assert(offsetof(OemConfigBlockImage, DflHead) == 604, "$DFL tag");
static_assert(offsetof(OemConfigBlockImage, OptionFlags) == 612, "$DFL value");
static_assert(offsetof(OemConfigBlockImage, InsHead) == 616, "$INS tag");
static_assert(offsetof(OemConfigBlockImage, AllDevicesActive) == 624, "$INS value");
static_assert(offsetof(OemConfigBlockImage, BszHead) == 628, "$BSZ tag");
static_assert(offsetof(OemConfigBlockImage, DefaultBufferSize) == 636, "$BSZ value");
static_assert(offsetof(OemConfigBlockImage, CplHead) == 640, "$CPL tag");
static_assert(offsetof(OemConfigBlockImage, PanelTemplate) == 648, "$CPL value");
static_assert(offsetof(OemConfigBlockImage, ClsHead) == 652, "$CLS tag");
static_assert(offsetof(OemConfigBlockImage, ClassIdText) == 660, "$CLS value");
static_assert(offsetof(OemConfigBlockImage, EndMark) == 698, "end mark");
static_assert(alignof(OemConfigBlockImage) == 4, "32-bit values are aligned");
constexpr size_t OemConfigBlockSize = 702;   // the struct adds 2 bytes of tail padding
static_assert(offsetof(OemConfigBlockImage, EndMark) + 4 == OemConfigBlockSize, "block size");

// The block itself. It is defined in a unit of its own and read only through
// this object, so that the compiler cannot fold its values into the code.
extern const OemConfigBlockImage OemConfigBlock;

// $DFL bits.
constexpr uint32_t OemFlagTrayAllowed = 0x1000;
constexpr uint32_t OemFlagsKeptOnNewDevice = 0x60000;   // FlagForce16Bit | FlagForceResample

// The $OEM driver name, at most DriverNameMaxLength characters and a
// terminator, and never more than `size` - 1 characters. Returns the length.
size_t CopyDriverName(char* destination, size_t size);

// The $HID pattern's length before its terminator (within the field).
size_t HidPatternLength();

// The whole $OEM driver name, as the settings tree names its keys: up to its
// terminator, at most OemTextFieldSize - 1 characters (only getDriverName
// stops at DriverNameMaxLength).
constexpr size_t DriverNameFieldMaxLength = OemTextFieldSize - 1;
size_t DriverNameLength();
// The length of a text field's text: up to its terminator, at most
// OemTextFieldSize - 1 characters.
size_t OemTextLength(const char (&field)[OemTextFieldSize]);

// Module-wide values prepared at process attach.
extern HINSTANCE ModuleHandle;
extern GUID DriverClsid;
extern GUID ControlIid;
extern const char ControlIidText[OemGuidTextLength];   // no terminator
constexpr size_t ClassKeyPrefixLength = 23;              // "SOFTWARE\Classes\CLSID\"
extern char ClassKeyPath[ClassKeyPrefixLength + OemGuidTextLength + 1];
#if !LUMBREL_FLAVOUR_64
extern uint32_t Wow64Flag;   // set by DriverGlobalInit; only the x86 build has it
#endif

// Position, in a 16-byte identifier, of the i-th pair of hex digits of its
// registry text: Data1..Data3 little-endian, Data4 in text order.
extern const uint8_t GuidByteOrder[16];

// Turns a registry-form identifier text into the 16-byte identifier. Reads
// at most the 38 characters of the text field (so the text needs no
// terminator) and stops early at a NUL; missing digits leave zero bytes.
void ParseGuidString(const char* text, GUID* destination);

#if !LUMBREL_FLAVOUR_64
// Nonzero when this 32-bit process runs on 64-bit Windows.
uint32_t QueryWow64();
#endif

// The module entry point's work. DllMain calls these; host tests call them
// directly. `processTerminating` is true when the process is ending (DllMain's
// reserved argument not null): then no thread is waited for and no library
// is unloaded.
void ModuleProcessAttach(HINSTANCE instance);
void ModuleProcessDetach(bool processTerminating);

} // namespace lumbrel
