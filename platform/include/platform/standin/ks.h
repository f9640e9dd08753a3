// Kernel streaming for the stand-in: property sets, the structures of KS
// property requests, data ranges and formats, pin connection, stream
// headers, and KsCreatePin. Layouts are the Windows ones for the build's
// pointer width (checked below).
#pragma once
#include "platform/standin/types.h"

// I/O control codes (FILE_DEVICE_KS, METHOD_NEITHER).
#define IOCTL_KS_PROPERTY 0x002F0003u
// These codes pack the device type in the top 16 bits, the required access from bit 14, a function
// number from bit 2 and the transfer method in the low two bits. Here 0x002F0007 is device 0x2F,
// access 0, function 1 and method 3 (neither).
#define IOCTL_KS_ENABLE_EVENT 0x002F0007u
#define IOCTL_KS_DISABLE_EVENT 0x002F000Bu
#define IOCTL_KS_METHOD 0x002F000Fu
// Access 2 (write) adds 0x8000: function 4 gives 4 << 2 = 0x10, plus method 3, hence 0x8013. The
// read code below has access 1 (0x4000) and function 5, hence 0x4017.
#define IOCTL_KS_WRITE_STREAM 0x002F8013u
#define IOCTL_KS_READ_STREAM 0x002F4017u
#define IOCTL_KS_RESET_STATE 0x002F0018u

// The request kind goes into KSPROPERTY.Flags, beside the set and the id. These are bits, so test
// them with & rather than by equality.
#define KSPROPERTY_TYPE_GET 0x00000001u
#define KSPROPERTY_TYPE_SET 0x00000002u
#define KSPROPERTY_TYPE_BASICSUPPORT 0x00000200u

#ifndef FILE_READ_DATA
// One guard covers both names: a header that defines FILE_READ_DATA before this one has to define
// FILE_WRITE_DATA as well.
#  define FILE_READ_DATA 0x0001u
#  define FILE_WRITE_DATA 0x0002u
#endif
#ifndef ERROR_NO_SYSTEM_RESOURCES
#  define ERROR_NO_SYSTEM_RESOURCES 1450L
#endif

// Categories and property sets --------------------------------------------
DEFINE_GUID(KSCATEGORY_AUDIO, 0x6994AD04, 0x93EF, 0x11D0, 0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_RENDER, 0x65E8773E, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_CAPTURE, 0x65E8773D, 0x8F56, 0x11D0, 0xA3, 0xB9, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSCATEGORY_REALTIME, 0xEB115FFC, 0x10C8, 0x4964, 0x83, 0x1D, 0x6D, 0xCB, 0x02, 0xE6, 0xF2, 0x3F);
DEFINE_GUID(KSCATEGORY_TOPOLOGY, 0xDDA54A40, 0x1E4C, 0x11D1, 0xA0, 0x50, 0x40, 0x57, 0x05, 0xC1, 0x00, 0x00);

DEFINE_GUID(KSPROPSETID_Pin, 0x8C134960, 0x51AD, 0x11CF, 0x87, 0x8A, 0x94, 0xF8, 0x01, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Topology, 0x720D4AC0, 0x7533, 0x11D0, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Connection, 0x1D58C920, 0xAC9B, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_Audio, 0x45FFAAA0, 0x6E1B, 0x11D0, 0xBC, 0xF2, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00);
DEFINE_GUID(KSPROPSETID_RtAudio, 0xA855A48C, 0x2F78, 0x4729, 0x90, 0x51, 0x19, 0x68, 0x74, 0x6B, 0x9E, 0xEF);

DEFINE_GUID(KSINTERFACESETID_Standard, 0x1A8766A0, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);
DEFINE_GUID(KSMEDIUMSETID_Standard, 0x4747B320, 0x62CE, 0x11CF, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00);

DEFINE_GUID(KSDATAFORMAT_TYPE_AUDIO, 0x73647561, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// The first GUID field of a wave subtype is the wave format tag, here WAVE_FORMAT_PCM (1), and 3
// for float below; the other fields are the same for both.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_PCM, 0x00000001, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, 0x00000003, 0x0000, 0x0010, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71);
// operator== compares this like an ordinary GUID, so it matches nothing but itself. Code that
// matches data ranges has to test for the wildcard separately.
DEFINE_GUID(KSDATAFORMAT_SUBTYPE_WILDCARD, 0x00000000, 0x0000, 0x0000, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, 0x05589F81, 0xC356, 0x11CE, 0xBF, 0x01, 0x00, 0xAA, 0x00, 0x55, 0x59, 0x5A);
DEFINE_GUID(KSDATAFORMAT_SPECIFIER_DSOUND, 0x518590A2, 0xA184, 0x11D0, 0x85, 0x22, 0x00, 0xC0, 0x4F, 0xD9, 0xBA, 0xF3);

DEFINE_GUID(KSNODETYPE_ADC, 0x4D837FE0, 0xC555, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_DAC, 0x507AE360, 0xC554, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_VOLUME, 0x3A5ACC00, 0xC557, 0x11D0, 0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1);
DEFINE_GUID(KSNODETYPE_SPDIF_INTERFACE, 0xDFF21FE5, 0xF70F, 0x11D0, 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96);
DEFINE_GUID(KSNODETYPE_HDMI_INTERFACE, 0xD1B9CC2A, 0xF519, 0x417F, 0x91, 0xC9, 0x55, 0xFA, 0x65, 0x48, 0x10, 0x01);

// Property ids --------------------------------------------------------------
enum {
    // An id has meaning only together with its property set. Id 0 is the instance count in the pin
    // set, the categories in the topology set and the state in the connection set.
    KSPROPERTY_PIN_CINSTANCES = 0,
    KSPROPERTY_PIN_CTYPES = 1,
    KSPROPERTY_PIN_DATAFLOW = 2,
    KSPROPERTY_PIN_DATARANGES = 3,
    KSPROPERTY_PIN_DATAINTERSECTION = 4,
    KSPROPERTY_PIN_INTERFACES = 5,
    KSPROPERTY_PIN_MEDIUMS = 6,
    KSPROPERTY_PIN_COMMUNICATION = 7,
    KSPROPERTY_PIN_GLOBALCINSTANCES = 8,
    KSPROPERTY_PIN_NECESSARYINSTANCES = 9,
    KSPROPERTY_PIN_PHYSICALCONNECTION = 10,
    KSPROPERTY_PIN_CATEGORY = 11,
    KSPROPERTY_PIN_NAME = 12,
};
enum { KSPROPERTY_TOPOLOGY_CATEGORIES = 0, KSPROPERTY_TOPOLOGY_NODES = 1,
       KSPROPERTY_TOPOLOGY_CONNECTIONS = 2, KSPROPERTY_TOPOLOGY_NAME = 3 };
enum { KSPROPERTY_CONNECTION_STATE = 0 };
enum { KSINTERFACE_STANDARD_STREAMING = 0, KSINTERFACE_STANDARD_LOOPED_STREAMING = 1 };
#define KSMEDIUM_TYPE_ANYINSTANCE 0
// The direction is seen from the filter: a playback pin that takes data from the program is IN.
// Zero is neither direction, so a zeroed variable does not pass for a valid one.
enum { KSPIN_DATAFLOW_IN = 1, KSPIN_DATAFLOW_OUT = 2 };
enum { KSPIN_COMMUNICATION_NONE = 0, KSPIN_COMMUNICATION_SINK = 1, KSPIN_COMMUNICATION_SOURCE = 2,
       KSPIN_COMMUNICATION_BOTH = 3, KSPIN_COMMUNICATION_BRIDGE = 4 };
// The values rise from stopped to running, and a stream is normally taken through the states in
// between, in this order, and back down the same way.
typedef enum { KSSTATE_STOP = 0, KSSTATE_ACQUIRE = 1, KSSTATE_PAUSE = 2, KSSTATE_RUN = 3 } KSSTATE, *PKSSTATE;

#define KSPRIORITY_LOW 0x00000001u
#define KSPRIORITY_NORMAL 0x40000000u
// The top bit is set, so compare priorities as unsigned; as a signed 32-bit number this would rank
// below KSPRIORITY_LOW.
#define KSPRIORITY_HIGH 0x80000000u
// All 32 bits are set. Check for it before using a count in arithmetic or as a limit, since as a
// number it is 4294967295.
#define KSINSTANCE_INDETERMINATE ((ULONG)-1)

// Structures --------------------------------------------------------------
typedef struct {
    union {
        // The struct has no name, so callers write Property.Set or Property.Id directly.
        struct {
            GUID Set;
            ULONG Id;
            ULONG Flags;
        };
        // Present for its alignment: it puts the union on an 8-byte boundary, which also sets the
        // padding of the structures that embed it. The size stays 16 + 4 + 4 = 24.
        LONGLONG Alignment;
    };
} KSIDENTIFIER, *PKSIDENTIFIER;
typedef KSIDENTIFIER KSPROPERTY, *PKSPROPERTY;
typedef KSIDENTIFIER KSMETHOD, *PKSMETHOD;
typedef KSIDENTIFIER KSEVENT, *PKSEVENT;
typedef KSIDENTIFIER KSPIN_INTERFACE, *PKSPIN_INTERFACE;
typedef KSIDENTIFIER KSPIN_MEDIUM, *PKSPIN_MEDIUM;

// The property comes first, so that a request's input buffer starts with a plain KSPROPERTY and
// the pin number follows at offset 24. Pass the size of the whole structure (32) as the input
// length.
typedef struct {
    KSPROPERTY Property;
    ULONG PinId;
    ULONG Reserved;
} KSP_PIN, *PKSP_PIN;

// Header of a variable-length list. Size counts the bytes of the header and its items together:
// two KSDATARANGE_AUDIO items give 8 + 2 * 88 = 184. Data ranges vary in length, so step by each
// one's FormatSize rounded up to 8, not by a fixed size.
typedef struct {
    ULONG Size;
    ULONG Count;
} KSMULTIPLE_ITEM, *PKSMULTIPLE_ITEM;

typedef struct {
    // May be KSINSTANCE_INDETERMINATE instead of a real limit.
    ULONG PossibleCount;
    ULONG CurrentCount;
} KSPIN_CINSTANCES, *PKSPIN_CINSTANCES;

typedef struct {
    ULONG PriorityClass;
    ULONG PrioritySubClass;
} KSPRIORITY, *PKSPRIORITY;

typedef union {
    struct {
        // Counts this 64-byte header and the format data behind it: 64 + 18 = 82 with a
        // WAVEFORMATEX, 64 + 40 = 104 with a WAVEFORMATEXTENSIBLE.
        ULONG FormatSize;
        ULONG Flags;
        ULONG SampleSize;
        ULONG Reserved;
        GUID MajorFormat;
        GUID SubFormat;
        // Tells which structure follows the header, so check it and FormatSize before casting to a
        // wave format.
        GUID Specifier;
    };
    LONGLONG Alignment;
} KSDATAFORMAT, *PKSDATAFORMAT, KSDATARANGE, *PKSDATARANGE;

// The members end at 64 + 5 * 4 = 84; the 8-byte alignment inherited from the data range pads this
// to 88.
typedef struct {
    KSDATARANGE DataRange;
    ULONG MaximumChannels;
    ULONG MinimumBitsPerSample;
    ULONG MaximumBitsPerSample;
    ULONG MinimumSampleFrequency;
    ULONG MaximumSampleFrequency;
} KSDATARANGE_AUDIO, *PKSDATARANGE_AUDIO;

// The KSDATAFORMAT for the pin follows this structure directly in memory, so both must be
// allocated as one block. On 64-bit, a connect request with a WAVEFORMATEXTENSIBLE takes 72 + 64 +
// 40 = 176 bytes.
typedef struct {
    KSPIN_INTERFACE Interface;
    KSPIN_MEDIUM Medium;
    ULONG PinId;
    // Follows 52 bytes of members; 64-bit builds insert 4 bytes of padding before it, which with
    // the wider handle makes 72 instead of 64.
    HANDLE PinToHandle;
    KSPRIORITY Priority;
} KSPIN_CONNECT, *PKSPIN_CONNECT;

// The time in 100 ns units is Time * Numerator / Denominator, so a zero denominator is not usable.
typedef struct {
    LONGLONG Time;
    ULONG Numerator;
    ULONG Denominator;
} KSTIME, *PKSTIME;

typedef struct {
    ULONG Size;
    ULONG TypeSpecificFlags;
    KSTIME PresentationTime;
    LONGLONG Duration;
    // FrameExtent is the capacity of the buffer at Data in bytes, DataUsed the part holding valid
    // data; DataUsed must not exceed FrameExtent.
    ULONG FrameExtent;
    ULONG DataUsed;
    PVOID Data;
    ULONG OptionsFlags;
#if UINTPTR_MAX > 0xFFFFFFFFu
    // Names the 4 bytes that alignment would add on 64-bit anyway, so that they can be set to
    // zero.
    ULONG Reserved;
#endif
} KSSTREAM_HEADER, *PKSSTREAM_HEADER;

// Wave formats (byte-packed as in the multimedia headers).
#ifndef STANDIN_WAVEFORMATEX_DEFINED
#  define STANDIN_WAVEFORMATEX_DEFINED
#  define WAVE_FORMAT_PCM 1
#  pragma pack(push, 1)
// The members add up to 18 bytes; without the packing the DWORDs would round the size up to 20 and
// move whatever follows.
typedef struct tWAVEFORMATEX {
    WORD wFormatTag;
    WORD nChannels;
    DWORD nSamplesPerSec;
    DWORD nAvgBytesPerSec;
    // Bytes per frame over all channels. For PCM, 2 channels of 16 bits give 4, and at 48000 Hz
    // nAvgBytesPerSec is 192000.
    WORD nBlockAlign;
    WORD wBitsPerSample;
    // Bytes of extra format data after this member, not the size of the structure: 40 - 18 = 22
    // for WAVEFORMATEXTENSIBLE.
    WORD cbSize;
} WAVEFORMATEX, *PWAVEFORMATEX, *LPWAVEFORMATEX;
#  pragma pack(pop)
#endif
#define WAVE_FORMAT_EXTENSIBLE 0xFFFE

// Needs no packing of its own: the 18-byte Format and the 2-byte union end at 20, where
// dwChannelMask is already aligned.
typedef struct {
    WAVEFORMATEX Format;
    union {
        WORD wValidBitsPerSample;
        WORD wSamplesPerBlock;
        WORD wReserved;
    } Samples;
    DWORD dwChannelMask;
    GUID SubFormat;
} WAVEFORMATEXTENSIBLE, *PWAVEFORMATEXTENSIBLE;

// Creates a pin instance on a filter handle. Returns a Win32 error code
// (ERROR_SUCCESS and the pin's handle in *ConnectionHandle on success).
extern "C" DWORD WINAPI KsCreatePin(HANDLE FilterHandle, PKSPIN_CONNECT Connect, DWORD DesiredAccess,
                                    PHANDLE ConnectionHandle);

static_assert(sizeof(KSPROPERTY) == 24, "KSPROPERTY layout");
static_assert(sizeof(KSP_PIN) == 32, "KSP_PIN layout");
static_assert(sizeof(KSMULTIPLE_ITEM) == 8, "KSMULTIPLE_ITEM layout");
static_assert(sizeof(KSDATAFORMAT) == 64, "KSDATAFORMAT layout");
static_assert(sizeof(KSDATARANGE_AUDIO) == 88, "KSDATARANGE_AUDIO layout");
static_assert(sizeof(WAVEFORMATEX) == 18, "WAVEFORMATEX layout");
static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "WAVEFORMATEXTENSIBLE layout");
// The two sizes are for 64-bit and 32-bit pointers. Code that places the format behind the
// structure depends on them.
static_assert(sizeof(KSPIN_CONNECT) == (sizeof(void*) == 8 ? 72 : 64), "KSPIN_CONNECT layout");
static_assert(sizeof(KSSTREAM_HEADER) == (sizeof(void*) == 8 ? 56 : 48), "KSSTREAM_HEADER layout");
