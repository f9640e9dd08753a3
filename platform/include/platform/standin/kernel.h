// Kernel32 for the stand-in: errors, handles, events, mutexes, semaphores,
// waits, threads, critical sections, Interlocked*, time, memory, strings,
// files and device I/O, modules and the system version.
#pragma once
#include "platform/standin/types.h"

// Win32 error codes -------------------------------------------------------
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_NOT_READY 21L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_HANDLE_EOF 38L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_NO_DATA 232L
#define ERROR_MORE_DATA 234L
// Also a return value of the wait functions, with the same number as STATUS_TIMEOUT: 258 is 0x102.
#define WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_OPERATION_ABORTED 995L
// What GetOverlappedResult leaves as the last error when it is told not to wait and the request is
// still running.
#define ERROR_IO_INCOMPLETE 996L
// An overlapped call that returns FALSE with this code has started, not failed. Its OVERLAPPED and
// buffers must stay valid until the request completes.
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_INVALID_FLAGS 1004L
#define ERROR_KEY_DELETED 1018L
#define ERROR_NOT_LOCKED 158L
#ifndef ERROR_BAD_LENGTH
// Guarded so that a definition made before this header stays in force.
#  define ERROR_BAD_LENGTH 24L
#endif
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_NOT_FOUND 1168L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_SET_NOT_FOUND 1170L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_INVALID_USER_BUFFER 1784L
#define ERROR_NO_UNICODE_TRANSLATION 1113L
#define ERROR_TIMEOUT 1460L

// NTSTATUS values that appear in OVERLAPPED.Internal.
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define STATUS_TIMEOUT ((DWORD)0x00000102L)
#define STATUS_PENDING ((DWORD)0x00000103L)

// Waits ---------------------------------------------------------------------
#define INFINITE 0xFFFFFFFF
// The base for wait results: when any one of several handles is enough, the result minus
// WAIT_OBJECT_0 is the index of the handle that ended the wait, so 2 means the third handle.
#define WAIT_OBJECT_0 ((DWORD)0x00000000L)
// The wait did succeed and the caller now owns the mutex, but its previous owner ended without
// releasing it, so the data it guards may be half changed.
#define WAIT_ABANDONED ((DWORD)0x00000080L)
#define WAIT_ABANDONED_0 ((DWORD)0x00000080L)
// Has to be tested before an index is worked out from the result, and it shares its bit pattern
// with INFINITE.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
#define MAXIMUM_WAIT_OBJECTS 64

// Access rights and object creation ----------------------------------------
#define DELETE 0x00010000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
// Made of STANDARD_RIGHTS_REQUIRED 0xF0000, SYNCHRONIZE 0x100000 and the event's own bits 0x3,
// which gives 0x1F0003. The mutex value differs only in its own bits, 0x1.
#define EVENT_ALL_ACCESS 0x1F0003
#define MUTEX_ALL_ACCESS 0x1F0001
// The source handle is closed even when the duplication fails, so it must not be used or closed
// again after the call.
#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Errors --------------------------------------------------------------------
DWORD WINAPI GetLastError();
// The error code is kept per thread. Read it straight after the failing call, since cleanup calls
// made in between can replace it.
void WINAPI SetLastError(DWORD dwErrCode);

// Handles -------------------------------------------------------------------
BOOL WINAPI CloseHandle(HANDLE hObject);
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle,
                            HANDLE hTargetProcessHandle, LPHANDLE lpTargetHandle,
                            DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);

// Events, mutexes, semaphores, waits ----------------------------------------
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCSTR lpName);
// With bManualReset TRUE the event stays signalled until ResetEvent and lets all waiters through;
// with FALSE one satisfied wait resets it. If the name already exists, the existing event is
// opened, the initial state is ignored and the last error is ERROR_ALREADY_EXISTS.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCSTR lpName);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
// Works only for the owning thread and is needed once for each successful wait, because ownership
// is counted. Other threads get ERROR_NOT_OWNER.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCSTR lpName);
HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES lpSemaphoreAttributes, LONG lInitialCount,
                               LONG lMaximumCount, LPCWSTR lpName);
// All or nothing: with a maximum of 2 and a count of 1, releasing 2 fails with
// ERROR_TOO_MANY_POSTS and the count stays 1.
BOOL WINAPI ReleaseSemaphore(HANDLE hSemaphore, LONG lReleaseCount, LPLONG lpPreviousCount);
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// When waiting for any handle and several are signalled, the lowest index is reported, so the
// array order is a priority order: a stop event placed first is seen before pending work. nCount
// may not exceed MAXIMUM_WAIT_OBJECTS.
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                    DWORD dwMilliseconds);

// Threads and processes -----------------------------------------------------
typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
// An ordinary number as far as exit codes go: a thread that returns 259 looks as if it were still
// running. Waiting on the thread handle tells the two apart.
#define STILL_ACTIVE 259L
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_ERROR_RETURN ((int)0x7FFFFFFF)

// lpParameter is passed on as a bare pointer, so what it points to must live until the new thread
// is done with it. Closing the returned handle does not stop the thread.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
// The simulated machine cannot stop a host thread: the thread's handle is
// signalled at once with the exit code and the thread's own return is ignored.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
DWORD WINAPI GetCurrentThreadId();
DWORD WINAPI GetThreadId(HANDLE Thread);
// The value means "whichever thread uses it", so handing it to another thread makes it name that
// one. DuplicateHandle turns it into a real handle that can be passed on.
HANDLE WINAPI GetCurrentThread();    // pseudo handle (HANDLE)-2
HANDLE WINAPI GetCurrentProcess();   // pseudo handle (HANDLE)-1
DWORD WINAPI GetCurrentProcessId();
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
void WINAPI Sleep(DWORD dwMilliseconds);
BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process);

// Critical sections: Windows' layout; the stand-in keeps its host lock behind
// DebugInfo.
typedef struct _RTL_CRITICAL_SECTION {
    void* DebugInfo;
    LONG LockCount;
    // The owner may enter again without blocking, and the section becomes free only after as many
    // leaves as enters.
    LONG RecursionCount;
    HANDLE OwningThread;
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION,
    *LPCRITICAL_SECTION;
// With 8-byte pointers this is 8 + 4 + 4 + 8 + 8 + 8 = 40, and with 4-byte pointers six fields of
// 4 make 24.
static_assert(sizeof(CRITICAL_SECTION) == (sizeof(void*) == 8 ? 40 : 24), "CRITICAL_SECTION keeps Windows' size");

// Must run before the first enter, and the struct must not be copied afterwards: a copy would
// carry the same DebugInfo pointer and so refer to the same host lock.
void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
void WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

// Interlocked ---------------------------------------------------------------
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
// Returns the new value, as InterlockedIncrement does. In reference counting just one thread sees
// 0: two releases from a count of 2 get 1 and 0, and the one with 0 destroys the object. Reading
// the counter again instead would lose that guarantee.
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
// Returns the value from before the addition, unlike the increment and decrement: adding 3 to 5
// stores 8 and returns 5. The And, Or and Xor forms also return the old value.
inline LONG InterlockedExchangeAdd(LONG volatile* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* p, LONG v) { return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST); }
// Stores exchange only if *p equals comparand, and returns what *p held before in either case. The
// caller learns whether the store happened by comparing the result with the comparand it passed.
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand)
{
    // On a mismatch the builtin writes the value it found into the local comparand; on a match
    // that already equals the old value. With *p 7 and comparand 5 nothing is stored and 7 is
    // returned; with *p 5 the store happens and 5 is returned. The false asks for the strong form,
    // since a spurious failure would return the comparand and look like success.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;   // the value found
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v)
{
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
// Suited to publishing a shared object once: with a null comparand, a null result means this
// thread's pointer was stored, while any other result is the pointer that got there first.
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand)
{
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
// A full fence: neither the compiler nor the processor may move loads or stores across it,
// including a store followed by a load.
inline void MemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Time ----------------------------------------------------------------------
// GetTickCount and timeGetTime share one 32-bit millisecond clock whose
// start value the simulated machine sets (sim::setTimeBase).
DWORD WINAPI GetTickCount();
// The 32-bit clock returns to 0 after 2^32 ms, about 49.7 days. Intervals measured with it must be
// unsigned DWORD differences, which survive the wrap: from 0xFFFFFFF0 to 0x10 gives 0x20, or 32
// ms. Comparing two absolute times does not survive it.
ULONGLONG WINAPI GetTickCount64();
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
// Counts per second, the divisor that turns a counter difference into time. Multiply the
// difference before dividing, or intervals below one second become 0.
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// Debugger output -----------------------------------------------------------
void WINAPI OutputDebugStringA(LPCSTR lpOutputString);
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

// Memory --------------------------------------------------------------------
#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define MEM_RESET 0x00080000
#define MEM_TOP_DOWN 0x00100000
#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
// This and the next two are modifiers to be combined with one of the access values above, not
// protections on their own.
#define PAGE_GUARD 0x100
#define PAGE_NOCACHE 0x200
#define PAGE_WRITECOMBINE 0x400

LPVOID WINAPI VirtualAlloc(LPVOID lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
// With MEM_RELEASE the size must be 0 and the address must be the one VirtualAlloc returned, as a
// reservation is given back whole. MEM_DECOMMIT can take part of it and keeps the addresses
// reserved.
BOOL WINAPI VirtualFree(LPVOID lpAddress, SIZE_T dwSize, DWORD dwFreeType);
BOOL WINAPI VirtualLock(LPVOID lpAddress, SIZE_T dwSize);
// Locks are not counted: one unlock undoes any number of VirtualLock calls on a page, so two users
// of the same page need their own bookkeeping.
BOOL WINAPI VirtualUnlock(LPVOID lpAddress, SIZE_T dwSize);

#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
typedef struct _MEMORY_BASIC_INFORMATION {
    PVOID BaseAddress;
    PVOID AllocationBase;
    DWORD AllocationProtect;
    SIZE_T RegionSize;
    DWORD State;
    DWORD Protect;
    DWORD Type;
} MEMORY_BASIC_INFORMATION, *PMEMORY_BASIC_INFORMATION;
// Returns the number of bytes written to the buffer, 0 on failure. It describes one run of pages
// with equal attributes, so checking a longer range means going on from BaseAddress + RegionSize
// until the end is covered.
SIZE_T WINAPI VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define LMEM_FIXED 0x0000
#define LMEM_MOVEABLE 0x0002
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

// Moveable blocks are fixed in the stand-in: GlobalLock gives the block itself.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
// The result is reversed from what one might expect: null means success, and the handle itself
// comes back on failure. LocalFree does the same.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
HLOCAL WINAPI LocalFree(HLOCAL hMem);

typedef struct _SYSTEM_INFO {
    union {
        DWORD dwOemId;
        struct {
            WORD wProcessorArchitecture;
            WORD wReserved;
        };
    };
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
} SYSTEM_INFO, *LPSYSTEM_INFO;
#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_AMD64 9
void WINAPI GetSystemInfo(LPSYSTEM_INFO lpSystemInfo);

// Strings -------------------------------------------------------------------
// The stand-in's ANSI code page (CP_ACP) is Latin-1 (ISO 8859-1): every byte
// is one character U+0000..U+00FF. CP_UTF8 is UTF-8.
#define CP_ACP 0
#define CP_OEMCP 1
#define CP_THREAD_ACP 3
#define CP_UTF8 65001
#define MB_PRECOMPOSED 0x00000001
// Makes malformed input fail with ERROR_NO_UNICODE_TRANSLATION; without it a conversion can
// succeed with characters replaced or dropped.
#define MB_ERR_INVALID_CHARS 0x00000008
#define WC_NO_BEST_FIT_CHARS 0x00000400
#define WC_ERR_INVALID_CHARS 0x00000080

// A length of -1 converts up to and including the NUL, while an explicit length adds no
// terminator: "abc" gives 4 characters with -1 and 3 with 3. With cchWideChar 0 nothing is written
// and the needed size is returned. A result of 0 means failure.
int WINAPI MultiByteToWideChar(UINT CodePage, DWORD dwFlags, LPCSTR lpMultiByteStr, int cbMultiByte,
                               LPWSTR lpWideCharStr, int cchWideChar);
// For CP_UTF8 the last two arguments must be null, or the call fails. They serve code pages that
// cannot represent every character.
int WINAPI WideCharToMultiByte(UINT CodePage, DWORD dwFlags, LPCWSTR lpWideCharStr, int cchWideChar,
                               LPSTR lpMultiByteStr, int cbMultiByte, LPCSTR lpDefaultChar,
                               LPBOOL lpUsedDefaultChar);
int WINAPI lstrlenA(LPCSTR lpString);
int WINAPI lstrlenW(LPCWSTR lpString);
// iMaxLength counts the NUL: "abcdef" with 4 becomes "abc". Truncation is not reported.
LPSTR WINAPI lstrcpynA(LPSTR lpString1, LPCSTR lpString2, int iMaxLength);
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);

// Files and device I/O ------------------------------------------------------
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004
#define CREATE_NEW 1
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_WRITE_THROUGH 0x80000000
#define FILE_FLAG_OVERLAPPED 0x40000000
#define FILE_FLAG_NO_BUFFERING 0x20000000

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;       // NTSTATUS of the request (STATUS_PENDING while it runs)
    ULONG_PTR InternalHigh;   // bytes transferred
    // The file position of an overlapped transfer, split into halves: 0x100000010 is OffsetHigh 1
    // and Offset 0x10. An overlapped handle keeps no current position, so set this for each
    // request.
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    // Best a manual-reset event, one per request: an auto-reset event can be consumed by one wait
    // and leave a later GetOverlappedResult waiting for a signal that is gone.
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
// The cast applies to Internal, not to the pointer, because -> binds tighter. True means only that
// the request has ended, possibly with an error, so the outcome still has to come from
// GetOverlappedResult.
#define HasOverlappedIoCompleted(lpOverlapped) (((DWORD)(lpOverlapped)->Internal) != STATUS_PENDING)

HANDLE WINAPI CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// Failure is INVALID_HANDLE_VALUE, not null as with CreateEvent or CreateThread, so a null check
// would miss it.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
// With an OVERLAPPED the byte count is reliable only once the request completes and is then read
// through GetOverlappedResult. Without one, lpBytesReturned must not be null.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
                     LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait);
// Asks for the cancellation of requests the calling thread issued on this handle, and does not
// wait for them. The OVERLAPPED and buffers may be freed only after each request has completed,
// often with ERROR_OPERATION_ABORTED.
BOOL WINAPI CancelIo(HANDLE hFile);

// Modules and the system ----------------------------------------------------
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName);
// Does not add a reference to the module, so the result must not be paired with FreeLibrary. A
// null name gives the program's own executable.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName);
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// The name is narrow text even in wide-character programs. The result must be cast to the
// function's exact type, calling convention included, before it is called.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
LPSTR WINAPI GetCommandLineA();
LPWSTR WINAPI GetCommandLineW();
UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize);
// On success the length is returned without the NUL; if the buffer is too small, the needed size
// with the NUL. A result of uSize or more therefore means nothing usable was written.
UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize);

typedef struct _OSVERSIONINFOA {
    // Must be set before GetVersionExA is called, since it tells which structure was passed: 148
    // for this one, 156 for the extended one.
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
} OSVERSIONINFOA, *POSVERSIONINFOA, *LPOSVERSIONINFOA;
typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
// Begins with the same fields as OSVERSIONINFOA, which is what allows its address to be cast for
// GetVersionExA. The order of these leading fields must stay the same in both.
typedef struct _OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXA, *POSVERSIONINFOEXA, *LPOSVERSIONINFOEXA;
typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;
// Five DWORDs make 20 bytes, plus 128 narrow characters for 148 or 128 two-byte ones for 276. The
// extended forms add three WORDs and two BYTEs, 8 bytes more.
static_assert(sizeof(OSVERSIONINFOA) == 148 && sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFO layout");
static_assert(sizeof(OSVERSIONINFOEXA) == 156 && sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEX layout");
#define VER_PLATFORM_WIN32_NT 2

// Major version in the low byte, minor in the next, build in the high word.
DWORD WINAPI GetVersion();
BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation);
BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation);
