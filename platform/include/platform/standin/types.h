// Windows integer, handle, string and COM base types for the stand-in.
// Widths are Windows' own: DWORD and LONG are 32-bit on LP64 hosts too.
#pragma once

#include <cstddef>
#include <cstdint>

#define WINAPI
#define CALLBACK
#define APIENTRY
#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
// Covers the return type and name; the parameter list follows in its own parentheses.
// STDMETHOD(LockServer)(BOOL fLock) = 0 becomes virtual HRESULT LockServer(BOOL fLock) = 0.
#define STDMETHOD(name) virtual HRESULT STDMETHODCALLTYPE name
#define STDMETHOD_(type, name) virtual type STDMETHODCALLTYPE name
// Expands to nothing, so an IID given this way is dropped; STANDIN_UUIDOF below is what ties an
// IID to a type.
#define DECLSPEC_UUID(x)
// A macro, so it replaces the word interface in all code after this point, variable names
// included.
#define interface struct

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
// An int, not bool: a function may return a nonzero value other than 1 for true, so test against
// FALSE rather than TRUE.
typedef int BOOL;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef unsigned char BYTE;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef unsigned char UCHAR;
typedef unsigned char BOOLEAN;
typedef char CHAR;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef int INT;
typedef unsigned int UINT;
// Not long, which has 64 bits on LP64 hosts and would change structure layouts and the sign tests
// on HRESULT.
typedef int32_t LONG;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef uint32_t DWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
// 64-bit members sit on 8-byte boundaries in Windows structures on x86 too
// (the i386 System V rule is 4), so that the 32-bit build's layouts are
// those of 32-bit Windows.
typedef int64_t LONGLONG __attribute__((aligned(8)));
// On i386, a DWORD followed by this type puts it at offset 8; without the attribute it would sit
// at offset 4.
typedef uint64_t ULONGLONG __attribute__((aligned(8)));
typedef uint64_t DWORDLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef uint64_t DWORD64 __attribute__((aligned(8)));
typedef intptr_t INT_PTR;
// The _PTR types follow the pointer width, so a pointer survives a cast to them; a cast to DWORD
// would lose the upper half on 64-bit.
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;
typedef float FLOAT;
typedef double DOUBLE;

// Strings of this type need u"" literals. L"" gives wchar_t, which has 32 bits on Linux, so the
// wcs functions of the C library do not fit either.
typedef char16_t WCHAR;   // UTF-16 code unit, as on Windows
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
// The same type as LPWSTR to the compiler, which therefore cannot catch an ordinary string passed
// where an allocated BSTR is expected.
typedef LPWSTR BSTR;
typedef LPWSTR LPOLESTR;
typedef LPCWSTR LPCOLESTR;
typedef WCHAR OLECHAR;

typedef LONG HRESULT;
typedef DWORD LCID;
typedef WORD ATOM;
typedef WORD LANGID;

typedef LONG_PTR LRESULT;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Gives each handle its own pointer type, so that passing an HKEY for an HDC fails to compile.
// Such handles convert to HANDLE implicitly, but C++ needs a cast for the way back.
#define DECLARE_STANDIN_HANDLE(name) struct name##__ { int unused; }; typedef struct name##__* name
DECLARE_STANDIN_HANDLE(HWND);
DECLARE_STANDIN_HANDLE(HINSTANCE);
DECLARE_STANDIN_HANDLE(HKEY);
DECLARE_STANDIN_HANDLE(HICON);
DECLARE_STANDIN_HANDLE(HMENU);
DECLARE_STANDIN_HANDLE(HDC);
DECLARE_STANDIN_HANDLE(HBRUSH);
DECLARE_STANDIN_HANDLE(HBITMAP);
DECLARE_STANDIN_HANDLE(HCURSOR);
DECLARE_STANDIN_HANDLE(HMIXER);
DECLARE_STANDIN_HANDLE(HMIXEROBJ);
DECLARE_STANDIN_HANDLE(HRSRC);
DECLARE_STANDIN_HANDLE(HGLOBAL_);
typedef HINSTANCE HMODULE;
typedef HKEY* PHKEY;
// A plain HANDLE, unlike the separate struct type HGLOBAL_ declared above.
typedef HANDLE HGLOBAL;
typedef HANDLE HLOCAL;

// In C++ the empty list means no parameters, so cast to the real function type before calling.
typedef INT_PTR (WINAPI* FARPROC)();

#define TRUE 1
#define FALSE 0
#define MAX_PATH 260
// All bits set, and so not null: calls that fail with this value need a comparison with it, not a
// null test.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// The low part comes first: MAKEWORD(0x34, 0x12) is 0x1234, and MAKELONG(0x5678, 0x1234) is
// 0x12345678.
#define MAKEWORD(a, b) ((WORD)(((BYTE)((DWORD_PTR)(a) & 0xff)) | ((WORD)((BYTE)((DWORD_PTR)(b) & 0xff))) << 8))
#define MAKELONG(a, b) ((LONG)(((WORD)((DWORD_PTR)(a) & 0xffff)) | ((DWORD)((WORD)((DWORD_PTR)(b) & 0xffff))) << 16))
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
// Takes bits 16 to 31: 0x12345678 gives 0x1234. The final WORD cast drops anything above them on
// 64-bit.
#define HIWORD(l) ((WORD)((DWORD_PTR)(l) >> 16))
#define LOBYTE(w) ((BYTE)((DWORD_PTR)(w) & 0xff))
#define HIBYTE(w) ((BYTE)((DWORD_PTR)(w) >> 8))

typedef union _LARGE_INTEGER {
    // Low half first, which matches QuadPart on a little-endian host: LowPart 0 and HighPart 1
    // read as 0x100000000.
    struct { DWORD LowPart; LONG HighPart; } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// Aligned to 4 bytes, not 8, so build the 64-bit time by shifting the high half up by 32 and
// adding the low half instead of casting the pointer.
typedef struct _FILETIME { DWORD dwLowDateTime; DWORD dwHighDateTime; } FILETIME, *PFILETIME;

// right and bottom lie just outside the rectangle, so the width is right - left with no +1.
typedef struct _RECT { LONG left, top, right, bottom; } RECT, *PRECT, *LPRECT;
typedef struct tagPOINT { LONG x, y; } POINT, *PPOINT, *LPPOINT;
typedef struct tagSIZE { LONG cx, cy; } SIZE, *PSIZE, *LPSIZE;

// GUIDs ---------------------------------------------------------------------
typedef struct _GUID {
    // Data1 to Data3 are integers in host byte order and Data4 is a byte array. On a little-endian
    // host a Data1 of 0x6994AD04 is stored as 04 AD 94 69.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
} GUID;
typedef GUID IID;
typedef GUID CLSID;
typedef GUID FMTID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef GUID* LPGUID;
typedef const GUID* LPCGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;

inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i) if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
// Nonzero means equal, the reverse of memcmp.
inline int IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

// DEFINE_GUID gives an inline constant, so every unit may define the same one.
#define DEFINE_GUID(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline constexpr GUID name = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

// HRESULTs ------------------------------------------------------------------
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Severity goes in bit 31, the facility from bit 16 and the code in the low bits: MAKE_HRESULT(1,
// 7, 5) is 0x80070005, the value of E_ACCESSDENIED.
#define MAKE_HRESULT(sev, fac, code) \
    ((HRESULT)(((uint32_t)(sev) << 31) | ((uint32_t)(fac) << 16) | ((uint32_t)(code))))
// Zero stays S_OK and values already negative as an HRESULT pass unchanged; 5 becomes 0x80070005.
// The argument is evaluated more than once, so pass a stored value, not a GetLastError call.
#define HRESULT_FROM_WIN32(x) \
    ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) : ((HRESULT)(((x) & 0x0000FFFF) | (7 << 16) | 0x80000000)))
#define S_OK ((HRESULT)0)
// Positive, so SUCCEEDED accepts it; code that must tell it from S_OK has to compare explicitly.
#define S_FALSE ((HRESULT)1)
// The cast matters on LP64 hosts: there 0x80004001L is a positive 64-bit long and would not equal
// a negative HRESULT.
#define E_NOTIMPL ((HRESULT)0x80004001L)
#define E_NOINTERFACE ((HRESULT)0x80004002L)
#define E_POINTER ((HRESULT)0x80004003L)
#define E_ABORT ((HRESULT)0x80004004L)
#define E_FAIL ((HRESULT)0x80004005L)
#define E_UNEXPECTED ((HRESULT)0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT)0x80070005L)
#define E_HANDLE ((HRESULT)0x80070006L)
#define E_OUTOFMEMORY ((HRESULT)0x8007000EL)
#define E_INVALIDARG ((HRESULT)0x80070057L)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110L)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111L)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154L)
#define SELFREG_E_CLASS ((HRESULT)0x80040201L)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0L)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106L)

// IUnknown ------------------------------------------------------------------
DEFINE_GUID(IID_IUnknown, 0x00000000, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);
DEFINE_GUID(IID_IClassFactory, 0x00000001, 0x0000, 0x0000, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46);

// The order of the methods fixes their vtable slots (0, 1 and 2), and derived interfaces continue
// from slot 3. Reordering them breaks callers built against the old order.
struct IUnknown {
    // On success the pointer stored in *ppvObject carries a reference that the caller gives back
    // with Release.
    STDMETHOD(QueryInterface)(REFIID riid, void** ppvObject) = 0;
    STDMETHOD_(ULONG, AddRef)() = 0;
    STDMETHOD_(ULONG, Release)() = 0;
protected:
    // Protected, so that delete through an interface pointer does not compile and lifetime goes
    // through Release. It is not virtual because that would add vtable entries.
    ~IUnknown() = default;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : IUnknown {
    // pUnkOuter is the outer object for aggregation and is normally null; a class without
    // aggregation answers CLASS_E_NOAGGREGATION.
    STDMETHOD(CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) = 0;
    STDMETHOD(LockServer)(BOOL fLock) = 0;
protected:
    ~IClassFactory() = default;
};

// __uuidof stand-in: interfaces that are looked up by type declare their IID
// with STANDIN_UUIDOF(Interface, IID_constant).
template <typename T> struct StandinUuidOf;
// Use it at global scope after both the interface and its IID. The primary template has no
// definition, so __uuidof on an unregistered type is a compile error rather than a wrong IID.
#define STANDIN_UUIDOF(type, iid) \
    template <> struct StandinUuidOf<type> { static constexpr const GUID& value = iid; }
// Takes a type name, not an expression or object. The result refers to the IID constant itself, so
// its address may be taken.
#define __uuidof(type) (StandinUuidOf<type>::value)
STANDIN_UUIDOF(IUnknown, IID_IUnknown);
STANDIN_UUIDOF(IClassFactory, IID_IClassFactory);

static_assert(sizeof(DWORD) == 4 && sizeof(LONG) == 4 && sizeof(WORD) == 2 && sizeof(WCHAR) == 2,
              "Windows widths");
// 4 + 2 + 2 + 8 bytes without padding; the KS structures and their size checks rely on this.
static_assert(sizeof(GUID) == 16, "GUID layout");
