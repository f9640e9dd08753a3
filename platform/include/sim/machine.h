// Control API of the simulated machine behind the Windows stand-in (host
// builds only). Tests and the Linux programs use it to plug and unplug the
// TESSARIL interface, change levels "from another program", inject faults
// into the next call of a named function and read what was called.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct IUnknown;
struct _GUID;

namespace sim {

// Puts the whole machine back to its start state: no handles, empty
// registry (in memory), no devices, no injected faults, empty logs.
void reset();

// Fault injection: the next call of `function` (its Windows name, e.g.
// "mixerOpen", "RegOpenKeyExA") fails with `result` (the function's own
// failure code: an MMRESULT, a Win32 error, an HRESULT ...). `skip` calls
// succeed first. Several faults on one name are taken in order.
void injectFailure(const std::string& function, uint32_t result, int skip = 0);
// Used by the stand-in's functions: true and the code when a fault is due.
bool takeFailure(const std::string& function, uint32_t* result);
// Faults injected and not yet taken: a fault sweep checks that the call it
// failed was reached.
size_t pendingFailureCount();

// Call log: every stand-in function records its name (and, where useful,
// a short text of its arguments: "mixerSetControlDetails id=3 value=32768").
void recordCall(const std::string& function, const std::string& details = {});
std::vector<std::string> calls();          // "name" or "name details"
std::vector<std::string> callsOf(const std::string& function);
void clearCalls();

// Text written with OutputDebugStringA/W (UTF-8), in order.
std::vector<std::string> debugOutput();
void clearDebugOutput();

// Clock: GetTickCount and timeGetTime read `milliseconds` now and count on
// from there (32-bit, wrapping). Reset gives a start far from the wrap.
void setTimeBase(uint32_t milliseconds);

// Modules: LoadLibrary/GetModuleHandle/GetProcAddress find registered system
// modules by file name (case-insensitive, ".dll" and a directory optional).
// At reset only kernel32 (with IsWow64Process and GetTickCount64), ntdll,
// user32, advapi32, ole32 and shell32 (with DllGetVersion, sim/user.h)
// exist, always loaded; any other module (e.g. "avrt", "dwmapi") is absent
// until registered. A function whose
// pointer is null counts as absent. The path defaults to C:\Windows\system32\<name>.dll.
using ModuleFunctions = std::map<std::string, void (*)()>;
template <typename F> void (*moduleFunction(F* f))() { return reinterpret_cast<void (*)()>(f); }
void registerModule(const std::string& name, const ModuleFunctions& functions, const std::string& path = {});
void unregisterModule(const std::string& name);
int moduleReferences(const std::string& name);   // LoadLibrary count, -1 when absent
// GetModuleFileName(NULL / GetModuleHandle(NULL)): a Windows path (UTF-8);
// by default "C:\Program Files\<exe>\<exe>.exe" from the host program's name.
void setProgramPath(const std::string& windowsPath);
// The module's handle (an HMODULE) whether loaded or not; nullptr when absent.
// For the program: moduleHandle("") == GetModuleHandle(NULL).
void* moduleHandle(const std::string& name);
// GetCommandLineA/W (UTF-8 here). Default: the program path in quotes and the
// host process's own arguments, each quoted when it holds a blank.
void setCommandLine(const std::string& commandLine);
// LoadLibraryEx with LOAD_LIBRARY_SEARCH_SYSTEM32 fails with
// ERROR_INVALID_PARAMETER when unsupported, as on an unpatched Windows 7.
void setLoadLibrarySearchFlagsSupported(bool supported);

// System: GetVersion/GetVersionEx (default 6.1 build 7601 "Service Pack 1")
// and IsWow64Process (default FALSE).
void setWindowsVersion(uint32_t major, uint32_t minor, uint32_t build, const std::string& servicePack = {});
void setWow64(bool wow64);

// Threads made by CreateThread whose start routine has not returned yet,
// for leak checks.
size_t runningThreadCount();

// Threads ended by TerminateThread that still run code of their own: such a
// thread stops for good at its next wait or sleep, or when its start routine
// returns. A test that frees what such a thread may still touch (a host's
// callbacks it was stuck in) first waits, in real time up to
// `realTimeoutMs`, until none is left; false when the time ran out first.
size_t terminatedThreadsStillRunning();
bool waitUntilTerminatedThreadsStopped(uint32_t realTimeoutMs);

// Memory of VirtualAlloc: reserved, committed and VirtualLock-ed bytes, for
// leak checks. Pages reserved but not committed fault when touched.
size_t virtualReservedBytes();
size_t virtualCommittedBytes();
size_t virtualLockedBytes();
// The program under test is a 32-bit build on this 64-bit host, as under
// WOW64: VirtualAlloc and the devices' mappings lie below 4 GB, and the
// kernel-streaming structures a program builds itself (stream headers,
// WaveRT requests) are read with 32-bit pointers. Reset: off (a 32-bit host
// is always so).
void setProcess32Bit(bool on);
bool process32Bit();

// COM: CoCreateInstance(clsid, outer, ctx, iid, out) on a registered class
// calls factory(outer, iid, out) (which returns the HRESULT and the interface);
// an unregistered class gives REGDB_E_CLASSNOTREG. Reset empties the table.
using ComFactory = std::function<int32_t(::IUnknown* outer, const ::_GUID& iid, void** object)>;
void registerComClass(const ::_GUID& clsid, ComFactory factory);
void unregisterComClass(const ::_GUID& clsid);

// Registry (every call but the Enum and QueryInfo ones is in the call log,
// with the subkey or value name as its details): in memory after reset (empty but for HKLM\SOFTWARE\Classes, the
// target of HKEY_CLASSES_ROOT, and HKCU\Software). useRegistryFile loads
// `path` (false when it cannot be read: the registry is then empty) and from
// then on writes it after every change, so settings survive a restart.
// The Linux programs call useDefaultRegistryFile(): $XDG_DATA_HOME/tessaril/registry
// (or ~/.local/share/tessaril/registry); it returns the path.
bool useRegistryFile(const std::string& path);
std::string useDefaultRegistryFile();
std::string defaultRegistryFile();
// Opening or creating the key at `path` ("HKEY_CURRENT_USER\Software\X",
// case-insensitive; HKEY_CLASSES_ROOT, HKCR, HKLM and HKCU are understood) or
// below it, or deleting it, fails with `error` until reset.
void failRegistryKey(const std::string& path, uint32_t error);
// HKEY_LOCAL_MACHINE as a process without an administrator's rights sees it:
// readable, but creating, opening for writing or deleting a key there and
// setting or deleting a value fail with ERROR_ACCESS_DENIED. Reset: writable.
void setMachineHiveWritable(bool writable);
void clearRegistryKeyFailures();

} // namespace sim
