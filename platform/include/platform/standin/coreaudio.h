// Core Audio endpoint interfaces for the stand-in (MMDevice API, endpoint
// volume, property store, PROPVARIANT), in the platform's method order. The
// simulated machine's endpoints stand behind them (sim/coreaudio.h).
#pragma once
#include "platform/standin/types.h"

// PROPVARIANT and property keys ----------------------------------------------
typedef unsigned short VARTYPE;
// The value tells which union member of PROPVARIANT is live: VT_LPWSTR goes with pwszVal, VT_UI4
// with ulVal, VT_BOOL with boolVal. The fixed underlying type makes an enumerator exactly as wide
// as vt.
enum VARENUM : VARTYPE {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I4 = 3,
    VT_BOOL = 11,
    VT_UI4 = 19,
    VT_LPSTR = 30,
    VT_LPWSTR = 31,
    VT_CLSID = 72,
};

// The union carries no record of what was stored, so vt has to be checked before a member is read.
// The three reserved words bring the tag to 8 bytes, which puts the union at offset 8. A plain
// copy duplicates pointers, not strings, so just one of the copies may be given to
// PropVariantClear.
typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LONGLONG hVal;
        ULONGLONG uhVal;
        FLOAT fltVal;
        DOUBLE dblVal;
        // Follows the COM convention in which true is -1, so test it against zero instead of
        // comparing it with TRUE.
        short boolVal;
        CLSID* puuid;
        LPSTR pszVal;
        LPWSTR pwszVal;
    };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT& REFPROPVARIANT;

// A property is identified by both parts together. The two device keys below share their fmtid and
// differ in pid alone, 14 against 2.
typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
typedef const PROPERTYKEY& REFPROPERTYKEY;

// Zero bytes mean VT_EMPTY and null pointers, the state a value needs before its first use with
// GetValue or PropVariantClear. Nothing is freed, so calling it on a value that already owns a
// string loses that string.
inline void PropVariantInit(PROPVARIANT* pv)
{
    auto* p = reinterpret_cast<unsigned char*>(pv);
    // Clearing byte by byte reaches the whole union and the reserved words, not just the one-byte
    // member that comes first in the union.
    for (size_t i = 0; i < sizeof(PROPVARIANT); ++i) p[i] = 0;
}
// Frees what the value owns (strings with CoTaskMemFree) and empties it.
HRESULT WINAPI PropVariantClear(PROPVARIANT* pvar);

// inline constexpr lets each source file that includes the header share one definition of the key.
// The nested braces fill the key, its GUID and the GUID's final 8-byte array, and the user
// supplies the closing semicolon.
#define DEFINE_PROPERTYKEY(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8, pid) \
    inline constexpr PROPERTYKEY name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, pid}
DEFINE_PROPERTYKEY(PKEY_Device_FriendlyName, 0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8,
                   0x50, 0xe0, 14);
DEFINE_PROPERTYKEY(PKEY_Device_DeviceDesc, 0xa45c254e, 0xdf1c, 0x4efd, 0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50,
                   0xe0, 2);

// These are mode values, not bits to combine: STGM_READ | STGM_WRITE is 1, which is plain
// STGM_WRITE, while read-write access is 2.
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

// MMDevice API ----------------------------------------------------------------
typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0001 { eRender = 0, eCapture = 1, eAll = 2 } EDataFlow;
typedef enum __MIDL___MIDL_itf_mmdeviceapi_0000_0000_0002 {
    eConsole = 0,
    eMultimedia = 1,
    eCommunications = 2
} ERole;

// One bit per state, so EnumAudioEndpoints can take several at once: 1 | 2 | 4 | 8 gives the 0xf
// of DEVICE_STATEMASK_ALL.
#define DEVICE_STATE_ACTIVE 0x00000001
#define DEVICE_STATE_DISABLED 0x00000002
#define DEVICE_STATE_NOTPRESENT 0x00000004
#define DEVICE_STATE_UNPLUGGED 0x00000008
#define DEVICE_STATEMASK_ALL 0x0000000f

// This is the Win32 code ERROR_NOT_FOUND wrapped as an HRESULT: the low word 0x490 is 1168.
// GetDefaultAudioEndpoint reports it when no device fits the flow and role.
#define E_NOTFOUND ((HRESULT)0x80070490L)
#define AUDCLNT_E_DEVICE_INVALIDATED ((HRESULT)0x88890004L)

DEFINE_GUID(CLSID_MMDeviceEnumerator, 0xBCDE0395, 0xE52F, 0x467C, 0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E);
DEFINE_GUID(IID_IMMDeviceEnumerator, 0xA95664D2, 0x9614, 0x4F35, 0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6);
DEFINE_GUID(IID_IMMDeviceCollection, 0x0BD7A1BE, 0x7A1A, 0x44DB, 0x83, 0x97, 0xCC, 0x53, 0x92, 0x38, 0x7B, 0x5E);
DEFINE_GUID(IID_IMMDevice, 0xD666063F, 0x1587, 0x4E43, 0x81, 0xF1, 0xB9, 0x48, 0xE8, 0x07, 0x36, 0x3F);
DEFINE_GUID(IID_IMMNotificationClient, 0x7991EEC9, 0x7E89, 0x4D85, 0x83, 0x90, 0x6C, 0x70, 0x3C, 0xEC, 0x60, 0xC0);
DEFINE_GUID(IID_IPropertyStore, 0x886D8EEB, 0x8CF2, 0x4446, 0x8D, 0x02, 0xCD, 0xBA, 0x1D, 0xBD, 0xCF, 0x99);
DEFINE_GUID(IID_IAudioEndpointVolume, 0x5CDF2C82, 0x841E, 0x4546, 0x97, 0x22, 0x0C, 0xF7, 0x40, 0x78, 0x22, 0x9A);
DEFINE_GUID(IID_IAudioEndpointVolumeCallback, 0x657804FA, 0xD6AD, 0x4496, 0x8A, 0x60, 0x35, 0x27, 0x52, 0xAF, 0x4F,
            0x89);

struct IPropertyStore : IUnknown {
    STDMETHOD(GetCount)(DWORD* cProps) = 0;
    STDMETHOD(GetAt)(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // A property the store lacks can come back as success with VT_EMPTY, so check vt as well as
    // the result. The caller clears the value afterwards.
    STDMETHOD(GetValue)(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    STDMETHOD(SetValue)(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    STDMETHOD(Commit)() = 0;
protected:
    // Protected and non-virtual: deleting through an interface pointer does not compile, which
    // leaves Release as the way to let go, and no destructor entry is added to the method table.
    // The other interfaces here do the same.
    ~IPropertyStore() = default;
};

struct IMMDevice : IUnknown {
    // ppInterface is untyped, so iid must match the pointer behind it: IID_IAudioEndpointVolume
    // goes with an IAudioEndpointVolume*. The caller owns the reference it gets.
    STDMETHOD(Activate)(REFIID iid, DWORD dwClsCtx, PROPVARIANT* pActivationParams, void** ppInterface) = 0;
    STDMETHOD(OpenPropertyStore)(DWORD stgmAccess, IPropertyStore** ppProperties) = 0;
    // The string is task memory that the caller releases with CoTaskMemFree.
    STDMETHOD(GetId)(LPWSTR* ppstrId) = 0;
    STDMETHOD(GetState)(DWORD* pdwState) = 0;
protected:
    ~IMMDevice() = default;
};

struct IMMDeviceCollection : IUnknown {
    STDMETHOD(GetCount)(UINT* pcDevices) = 0;
    STDMETHOD(Item)(UINT nDevice, IMMDevice** ppDevice) = 0;
protected:
    ~IMMDeviceCollection() = default;
};

struct IMMNotificationClient : IUnknown {
    STDMETHOD(OnDeviceStateChanged)(LPCWSTR pwstrDeviceId, DWORD dwNewState) = 0;
    STDMETHOD(OnDeviceAdded)(LPCWSTR pwstrDeviceId) = 0;
    STDMETHOD(OnDeviceRemoved)(LPCWSTR pwstrDeviceId) = 0;
    // The id can be null, when no device is left to be the default for this flow and role.
    STDMETHOD(OnDefaultDeviceChanged)(EDataFlow flow, ERole role, LPCWSTR pwstrDefaultDeviceId) = 0;
    // The key is passed by value here, unlike in IPropertyStore, and an implementation must keep
    // that signature to override the method.
    STDMETHOD(OnPropertyValueChanged)(LPCWSTR pwstrDeviceId, const PROPERTYKEY key) = 0;
protected:
    ~IMMNotificationClient() = default;
};

struct IMMDeviceEnumerator : IUnknown {
    STDMETHOD(EnumAudioEndpoints)(EDataFlow dataFlow, DWORD dwStateMask, IMMDeviceCollection** ppDevices) = 0;
    STDMETHOD(GetDefaultAudioEndpoint)(EDataFlow dataFlow, ERole role, IMMDevice** ppEndpoint) = 0;
    STDMETHOD(GetDevice)(LPCWSTR pwstrId, IMMDevice** ppDevice) = 0;
    // Registering does not keep the client alive: the object must outlast its registration and be
    // unregistered with the same pointer before it is destroyed.
    STDMETHOD(RegisterEndpointNotificationCallback)(IMMNotificationClient* pClient) = 0;
    STDMETHOD(UnregisterEndpointNotificationCallback)(IMMNotificationClient* pClient) = 0;
protected:
    ~IMMDeviceEnumerator() = default;
};

// Endpoint volume --------------------------------------------------------------
typedef struct AUDIO_VOLUME_NOTIFICATION_DATA {
    // Repeats the context GUID handed to the setter that caused the change, so a listener can
    // recognise and skip its own changes.
    GUID guidEventContext;
    BOOL bMuted;
    float fMasterVolume;
    UINT nChannels;
    // Really nChannels entries long: with two channels the second value lies just past the
    // declared struct. Copying the struct by value therefore keeps the first channel only.
    float afChannelVolumes[1];
} AUDIO_VOLUME_NOTIFICATION_DATA, *PAUDIO_VOLUME_NOTIFICATION_DATA;

struct IAudioEndpointVolumeCallback : IUnknown {
    STDMETHOD(OnNotify)(PAUDIO_VOLUME_NOTIFICATION_DATA pNotify) = 0;
protected:
    ~IAudioEndpointVolumeCallback() = default;
};

struct IAudioEndpointVolume : IUnknown {
    STDMETHOD(RegisterControlChangeNotify)(IAudioEndpointVolumeCallback* pNotify) = 0;
    STDMETHOD(UnregisterControlChangeNotify)(IAudioEndpointVolumeCallback* pNotify) = 0;
    STDMETHOD(GetChannelCount)(UINT* pnChannelCount) = 0;
    STDMETHOD(SetMasterVolumeLevel)(float fLevelDB, LPCGUID pguidEventContext) = 0;
    // Takes 0.0 to 1.0 along the endpoint's volume curve, whereas SetMasterVolumeLevel takes
    // decibels within the limits from GetVolumeRange. The two scales are not proportional.
    STDMETHOD(SetMasterVolumeLevelScalar)(float fLevel, LPCGUID pguidEventContext) = 0;
    STDMETHOD(GetMasterVolumeLevel)(float* pfLevelDB) = 0;
    STDMETHOD(GetMasterVolumeLevelScalar)(float* pfLevel) = 0;
    STDMETHOD(SetChannelVolumeLevel)(UINT nChannel, float fLevelDB, LPCGUID pguidEventContext) = 0;
    STDMETHOD(SetChannelVolumeLevelScalar)(UINT nChannel, float fLevel, LPCGUID pguidEventContext) = 0;
    STDMETHOD(GetChannelVolumeLevel)(UINT nChannel, float* pfLevelDB) = 0;
    STDMETHOD(GetChannelVolumeLevelScalar)(UINT nChannel, float* pfLevel) = 0;
    // Setting the state already in force may return S_FALSE, so test with SUCCEEDED and not for
    // S_OK.
    STDMETHOD(SetMute)(BOOL bMute, LPCGUID pguidEventContext) = 0;
    STDMETHOD(GetMute)(BOOL* pbMute) = 0;
    STDMETHOD(GetVolumeStepInfo)(UINT* pnStep, UINT* pnStepCount) = 0;
    STDMETHOD(VolumeStepUp)(LPCGUID pguidEventContext) = 0;
    STDMETHOD(VolumeStepDown)(LPCGUID pguidEventContext) = 0;
    STDMETHOD(QueryHardwareSupport)(DWORD* pdwHardwareSupportMask) = 0;
    STDMETHOD(GetVolumeRange)(float* pflVolumeMindB, float* pflVolumeMaxdB, float* pflVolumeIncrementdB) = 0;
protected:
    ~IAudioEndpointVolume() = default;
};

// Declared without a body: it is a type name for the next line to tie the class id to, not
// something to construct.
class MMDeviceEnumerator;
STANDIN_UUIDOF(MMDeviceEnumerator, CLSID_MMDeviceEnumerator);
STANDIN_UUIDOF(IMMDeviceEnumerator, IID_IMMDeviceEnumerator);
STANDIN_UUIDOF(IMMDeviceCollection, IID_IMMDeviceCollection);
STANDIN_UUIDOF(IMMDevice, IID_IMMDevice);
STANDIN_UUIDOF(IMMNotificationClient, IID_IMMNotificationClient);
STANDIN_UUIDOF(IPropertyStore, IID_IPropertyStore);
STANDIN_UUIDOF(IAudioEndpointVolume, IID_IAudioEndpointVolume);
STANDIN_UUIDOF(IAudioEndpointVolumeCallback, IID_IAudioEndpointVolumeCallback);
