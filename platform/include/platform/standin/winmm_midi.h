// WinMM MIDI device capabilities for the stand-in. Byte-packed as Windows
// declares them, so the sizes are Windows' own: MIDIOUTCAPSW 84,
// MIDIOUTCAPS2W 132, MIDIINCAPSW 76, MIDIINCAPS2W 124. Devices come from the
// simulated machine (sim/midi.h).
#pragma once
#include "platform/standin/winmm_base.h"



#pragma pack(push, 1)
typedef struct tagMIDIOUTCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
} MIDIOUTCAPSW, *PMIDIOUTCAPSW, *LPMIDIOUTCAPSW;

typedef struct tagMIDIOUTCAPS2W {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    WORD wTechnology;
    WORD wVoices;
    WORD wNotes;
    WORD wChannelMask;
    DWORD dwSupport;
    GUID ManufacturerGuid;
    GUID ProductGuid;
    GUID NameGuid;
} MIDIOUTCAPS2W, *PMIDIOUTCAPS2W, *LPMIDIOUTCAPS2W;

typedef struct tagMIDIINCAPSW {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwSupport;
} MIDIINCAPSW, *PMIDIINCAPSW, *LPMIDIINCAPSW;

typedef struct tagMIDIINCAPS2W {
    WORD wMid;
    WORD wPid;
    MMVERSION vDriverVersion;
    WCHAR szPname[MAXPNAMELEN];
    DWORD dwSupport;
    GUID ManufacturerGuid;
    GUID ProductGuid;
    GUID NameGuid;
} MIDIINCAPS2W, *PMIDIINCAPS2W, *LPMIDIINCAPS2W;
#pragma pack(pop)

static_assert(sizeof(MIDIOUTCAPSW) == 84, "MIDIOUTCAPSW layout");
static_assert(sizeof(MIDIOUTCAPS2W) == 132, "MIDIOUTCAPS2W layout");
static_assert(sizeof(MIDIINCAPSW) == 76, "MIDIINCAPSW layout");
static_assert(sizeof(MIDIINCAPS2W) == 124, "MIDIINCAPS2W layout");

UINT WINAPI midiOutGetNumDevs(void);
UINT WINAPI midiInGetNumDevs(void);
// cbmoc/cbmic: the size of the structure given (plain or extended); the
// extended fields are filled only when the size holds them.
MMRESULT WINAPI midiOutGetDevCapsW(UINT_PTR uDeviceID, LPMIDIOUTCAPSW pmoc, UINT cbmoc);
MMRESULT WINAPI midiInGetDevCapsW(UINT_PTR uDeviceID, LPMIDIINCAPSW pmic, UINT cbmic);
