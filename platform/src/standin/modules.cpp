// Simulated modules (LoadLibrary/GetProcAddress over registered system
// modules), the program's path, the system directory, version and WOW64.
#include "internal.h"
#include "sim/hooks.h"
#include "sim/machine.h"
#include "sim/objects.h"
#include "sim/process.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <unistd.h>

namespace {

// One entry of the module map. Being registered and being loaded are separate: an entry can exist
// with no references, and is then known to LoadLibrary but not to GetModuleHandle.
struct Module {
    std::string name;   // lower case, without ".dll"
    std::string path;   // Windows path, UTF-8
    // Looked up by exact spelling, case included, unlike the module's name.
    std::map<std::string, void (*)()> functions;
    // 0 means not assigned yet; addModule then gives out a number.
    uintptr_t handle = 0;
    int references = 0;   // LoadLibrary count; a system module stays loaded
    bool alwaysLoaded = false;
};

// All settings and modules behind the functions below, guarded by one mutex. It is not recursive,
// so code marked "Under the lock" must not take it again.
struct ModuleState {
    std::mutex lock;
    std::map<std::string, Module> modules;
    // Deliberately absent from defaults(): modules added after a reset get new numbers, so a
    // handle kept from before the reset matches nothing.
    uintptr_t nextHandle = 0x10000000;
    std::string programPath;
    std::string commandLine;   // empty: built from the program path and argv
    // This and the wide text own the memory GetCommandLineA and GetCommandLineW return pointers
    // into, so they must live here and not in a local.
    std::string ansiCommandLine;
    std::u16string wideCommandLine;
    bool searchSystem32 = true;
    DWORD major = 6, minor = 1, build = 7601;
    std::string servicePack = "Service Pack 1";
    DWORD servicePackMajor = 1;
    bool wow64 = false;
};

// Lies below the first module handle and is not in the map, so byHandle never finds it; functions
// that accept the program's handle test for it themselves.
constexpr uintptr_t kProgramHandle = 0x00400000;
const char* const kSystemDirectory = "C:\\Windows\\system32";

// Built on first use, so it can be reached during static initialisation. It does not fill in the
// defaults: entry points go through ready(), while defaults() and addModule must use state(), as
// they run inside ready()'s own initialisation.
ModuleState& state()
{
    static ModuleState s;
    return s;
}

std::string lower(std::string s)
{
    // The cast to unsigned char matters: tolower is undefined for negative values, which UTF-8
    // bytes give where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// "C:\Windows\system32\AVRT.dll" -> "avrt"
std::string moduleKey(const std::string& name)
{
    // The directory is dropped, so a module is found by file name whatever path is asked for.
    // Lowering the case first lets ".DLL" match too, and a name that is nothing but ".dll" is kept
    // whole.
    std::string s = name;
    auto slash = s.find_last_of("\\/");
    if (slash != std::string::npos)
        s = s.substr(slash + 1);
    s = lower(s);
    if (s.size() > 4 && s.compare(s.size() - 4, 4, ".dll") == 0)
        s.resize(s.size() - 4);
    return s;
}

std::string defaultProgramPath()
{
    char buffer[4096];
    // readlink writes no NUL, hence the spare byte. A host at /usr/bin/tests gives "C:\Program
    // Files\tests\tests.exe"; if the link can't be read, the name is "host".
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string base = "host";
    if (n > 0) {
        buffer[n] = 0;
        base = buffer;
        base = base.substr(base.find_last_of('/') + 1);
    }
    return "C:\\Program Files\\" + base + "\\" + base + ".exe";
}

// Under the lock.
Module& addModule(const std::string& name, const std::map<std::string, void (*)()>& functions,
                  const std::string& path, bool alwaysLoaded)
{
    std::string key = moduleKey(name);
    // Creates the entry or finds the existing one. Registering a name again keeps its handle and
    // its reference count, but replaces the path, the alwaysLoaded flag and the whole function
    // list, which is not merged.
    Module& m = state().modules[key];
    if (m.handle == 0) {
        m.handle = state().nextHandle;
        state().nextHandle += 0x100000;
    }
    m.name = key;
    m.path = path.empty() ? std::string(kSystemDirectory) + "\\" + key + ".dll" : path;
    m.functions = functions;
    m.alwaysLoaded = alwaysLoaded;
    return m;
}

// The caller holds the lock. Clearing the map also drops every module a test registered, with its
// references.
void defaults()
{
    ModuleState& s = state();
    s.modules.clear();
    s.programPath = defaultProgramPath();
    s.commandLine.clear();
    s.searchSystem32 = true;
    s.major = 6;
    s.minor = 1;
    s.build = 7601;
    s.servicePack = "Service Pack 1";
    s.servicePackMajor = 1;
    s.wow64 = false;
    // GetProcAddress on kernel32 gives the same functions a direct call reaches, so both ways see
    // the same simulated state. The empty path makes addModule put the module in the system
    // directory.
    addModule("kernel32", {{"IsWow64Process", reinterpret_cast<void (*)()>(&IsWow64Process)},
                           {"GetTickCount64", reinterpret_cast<void (*)()>(&GetTickCount64)}},
              {}, true);
    addModule("ntdll", {}, {}, true);
    addModule("user32", {}, {}, true);
    addModule("advapi32", {}, {}, true);
    addModule("ole32", {}, {}, true);
    addModule("shell32", {{"DllGetVersion", reinterpret_cast<void (*)()>(&sim::detail::shellDllGetVersion)}}, {}, true);
}

// Runs during static initialisation to register the hook that restores the defaults.
const bool registered = sim::addResetHook([] {
    std::lock_guard<std::mutex> g(state().lock);
    defaults();
});

ModuleState& ready()
{
    // Fills in the defaults once, before the first use; other threads wait for it. The initialiser
    // locks the mutex itself, so ready() must be called before taking the lock, as in
    // g(ready().lock), and not while holding it.
    static const bool initialised = [] {
        std::lock_guard<std::mutex> g(state().lock);
        defaults();
        return true;
    }();
    (void)initialised;
    return state();
}

// Under the lock.
Module* byHandle(HMODULE h)
{
    // The pointer leads into the map and is good until the entry is erased, so use it only under
    // the lock.
    auto value = reinterpret_cast<uintptr_t>(h);
    for (auto& m : state().modules)
        if (m.second.handle == value)
            return &m.second;
    return nullptr;
}

bool isLoaded(const Module& m)
{
    return m.alwaysLoaded || m.references > 0;
}

HMODULE loadLibrary(const std::string& name, const char* function, DWORD flags)
{
    sim::recordCall(function, name);
    uint32_t injected = 0;
    // The function's own name selects the failure, so a test can make LoadLibraryW fail and leave
    // LoadLibraryA working.
    if (sim::takeFailure(function, &injected)) {
        SetLastError(injected);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(ready().lock);
    // Checked before the name, so on such a system even a registered module fails with
    // ERROR_INVALID_PARAMETER when the flag is given.
    if ((flags & LOAD_LIBRARY_SEARCH_SYSTEM32) && !state().searchSystem32) {
        SetLastError(ERROR_INVALID_PARAMETER);   // a system without the search flags
        return nullptr;
    }
    auto it = state().modules.find(moduleKey(name));
    if (it == state().modules.end()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Always-loaded modules are counted as well, so each load can be matched by a FreeLibrary.
    ++it->second.references;
    return reinterpret_cast<HMODULE>(it->second.handle);
}

// Takes no reference. A registered module that nobody has loaded is reported as not found, just
// like an unknown one.
HMODULE moduleHandle(const char* name)
{
    if (name == nullptr)
        return reinterpret_cast<HMODULE>(kProgramHandle);
    std::lock_guard<std::mutex> g(ready().lock);
    auto it = state().modules.find(moduleKey(name));
    if (it == state().modules.end() || !isLoaded(it->second)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(it->second.handle);
}

// The module's path, or empty (ERROR_MOD_NOT_FOUND) for an unknown handle.
bool modulePath(HMODULE h, std::string& path)
{
    std::lock_guard<std::mutex> g(ready().lock);
    // Both null and the program's handle mean the program itself. For other modules the handle is
    // enough: whether the module is loaded is not asked.
    if (h == nullptr || reinterpret_cast<uintptr_t>(h) == kProgramHandle) {
        path = state().programPath;
        return true;
    }
    Module* m = byHandle(h);
    if (m == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return false;
    }
    path = m->path;
    return true;
}

// Copies as Windows does: truncated to size - 1 characters plus NUL and
// ERROR_INSUFFICIENT_BUFFER when it does not fit.
template <typename Char>
DWORD copyOut(const std::basic_string<Char>& text, Char* buffer, DWORD size)
{
    if (size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // Returning size marks the cut: "abcdef" with size 4 leaves "abc" plus NUL and returns 4. With
    // size 7 it fits exactly and returns 6, so a result below size means the whole text.
    if (text.size() + 1 > size) {
        std::copy(text.begin(), text.begin() + (size - 1), buffer);
        buffer[size - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

// GetSystemDirectory: the length without NUL, or the size needed with it.
template <typename Char>
UINT systemDirectory(Char* buffer, UINT size)
{
    // The text has 19 characters: a buffer of 19 is left untouched and the result is 20, while one
    // of 20 is filled and the result is 19. Widening character by character works because the path
    // is plain ASCII.
    std::basic_string<Char> text(kSystemDirectory, kSystemDirectory + std::strlen(kSystemDirectory));
    if (buffer == nullptr || size < text.size() + 1)
        return static_cast<UINT>(text.size() + 1);
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<UINT>(text.size());
}

template <typename Info, typename Char>
BOOL versionEx(Info* info, size_t plainSize, size_t exSize)
{
    // The caller's size field picks the plain or the extended layout; any other size is refused
    // before anything is written.
    if (info == nullptr || (info->dwOSVersionInfoSize != plainSize && info->dwOSVersionInfoSize != exSize)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::lock_guard<std::mutex> g(ready().lock);
    info->dwMajorVersion = state().major;
    info->dwMinorVersion = state().minor;
    info->dwBuildNumber = state().build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    std::u16string csd = sim::toUtf16(state().servicePack);
    // The field has 128 characters, so 127 are left for the text and one for the NUL.
    size_t n = std::min<size_t>(csd.size(), 127);
    // Wide text is copied as it is. In the narrow form a character above 0xFF becomes '?'.
    for (size_t i = 0; i < n; ++i)
        info->szCSDVersion[i] = static_cast<Char>(csd[i] <= 0xFF || sizeof(Char) == 2 ? csd[i] : u'?');
    info->szCSDVersion[n] = 0;
    if (info->dwOSVersionInfoSize == exSize) {
        // The EX tail follows szCSDVersion: service pack, suite, product type.
        auto* tail = reinterpret_cast<WORD*>(reinterpret_cast<BYTE*>(info) + plainSize);
        tail[0] = static_cast<WORD>(state().servicePackMajor);
        tail[1] = 0;
        tail[2] = 0;
        // Product type and the reserved field are single bytes, unlike the three WORDs before
        // them. Together they make the 8 bytes by which the extended structure is larger: 156
        // against 148 in the ANSI form.
        reinterpret_cast<BYTE*>(tail + 3)[0] = 1;   // VER_NT_WORKSTATION
        reinterpret_cast<BYTE*>(tail + 3)[1] = 0;
    }
    return TRUE;
}

} // namespace

namespace sim {

// Only makes the module available: GetModuleHandle and GetProcAddress refuse it until a
// LoadLibrary call has raised its count.
void registerModule(const std::string& name, const std::map<std::string, void (*)()>& functions,
                    const std::string& path)
{
    std::lock_guard<std::mutex> g(ready().lock);
    addModule(name, functions, path, false);
}

// Removes the entry even while references are held; its old handle then finds nothing, and
// registering the name again gives a new one.
void unregisterModule(const std::string& name)
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().modules.erase(moduleKey(name));
}

int moduleReferences(const std::string& name)
{
    std::lock_guard<std::mutex> g(ready().lock);
    auto it = state().modules.find(moduleKey(name));
    // -1 tells an unregistered module from a registered one with no references, which gives 0.
    return it == state().modules.end() ? -1 : it->second.references;
}

void setProgramPath(const std::string& windowsPath)
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().programPath = windowsPath;
}

// Unlike GetModuleHandle, this also gives the handle of a module that is not loaded, and it leaves
// the last error alone.
void* moduleHandle(const std::string& name)
{
    if (name.empty())
        return reinterpret_cast<void*>(kProgramHandle);
    std::lock_guard<std::mutex> g(ready().lock);
    auto it = state().modules.find(moduleKey(name));
    return it == state().modules.end() ? nullptr : reinterpret_cast<void*>(it->second.handle);
}

void setCommandLine(const std::string& commandLine)
{
    std::lock_guard<std::mutex> g(ready().lock);
    // An empty text brings back the command line built from the program path and the host's
    // arguments.
    state().commandLine = commandLine;
}

void setLoadLibrarySearchFlagsSupported(bool supported)
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().searchSystem32 = supported;
}

void setWindowsVersion(uint32_t major, uint32_t minor, uint32_t build, const std::string& servicePack)
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().major = major;
    state().minor = minor;
    state().build = build;
    state().servicePack = servicePack;
    // "Service Pack 3" -> 3
    auto digit = servicePack.find_last_of("0123456789");
    // A text without any digit gives 0.
    state().servicePackMajor = digit == std::string::npos ? 0 : static_cast<DWORD>(servicePack[digit] - '0');
}

void setWow64(bool wow64)
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().wow64 = wow64;
}

} // namespace sim

HMODULE WINAPI GetModuleHandleA(LPCSTR lpModuleName)
{
    return moduleHandle(lpModuleName);
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName)
{
    // Null asks for the program and must be caught before the conversion to UTF-8.
    if (lpModuleName == nullptr)
        return moduleHandle(nullptr);
    return moduleHandle(sim::toUtf8(lpModuleName).c_str());
}

DWORD WINAPI GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (!modulePath(hModule, path))
        return 0;
    // Converted before the cut, so nSize and the result count ANSI bytes, not UTF-8 ones.
    return copyOut(sim::detail::utf8ToAnsi(path), lpFilename, nSize);
}

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize)
{
    std::string path;
    if (!modulePath(hModule, path))
        return 0;
    return copyOut(sim::toUtf16(path), lpFilename, nSize);
}

HMODULE WINAPI LoadLibraryA(LPCSTR lpLibFileName)
{
    // Passes no flags, so the search-flag setting affects only the Ex variants.
    return loadLibrary(sim::detail::ansiToUtf8(lpLibFileName), "LoadLibraryA", 0);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName)
{
    return loadLibrary(sim::toUtf8(lpLibFileName), "LoadLibraryW", 0);
}

HMODULE WINAPI LoadLibraryExA(LPCSTR lpLibFileName, HANDLE, DWORD dwFlags)
{
    return loadLibrary(sim::detail::ansiToUtf8(lpLibFileName), "LoadLibraryExA", dwFlags);
}

HMODULE WINAPI LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE, DWORD dwFlags)
{
    return loadLibrary(sim::toUtf8(lpLibFileName), "LoadLibraryExW", dwFlags);
}

FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName)
{
    std::lock_guard<std::mutex> g(ready().lock);
    Module* m = byHandle(hModule);
    if (m == nullptr || !isLoaded(*m)) {
        // The program's handle is valid though not in the map, so the error says that the function
        // is missing, not the module.
        SetLastError(hModule == reinterpret_cast<HMODULE>(kProgramHandle) ? ERROR_PROC_NOT_FOUND : ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Must come before the lookup, which would read the small number as a pointer to text.
    if (reinterpret_cast<uintptr_t>(lpProcName) < 0x10000) {   // by ordinal: none are exported
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    auto it = m->functions.find(lpProcName);
    // A function registered as null counts as missing, which lets a test list a name that does not
    // resolve.
    if (it == m->functions.end() || it->second == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(it->second);
}

BOOL WINAPI FreeLibrary(HMODULE hLibModule)
{
    sim::recordCall("FreeLibrary");
    std::lock_guard<std::mutex> g(ready().lock);
    Module* m = byHandle(hLibModule);
    // With no loads left to undo, the count stays at 0: an always-loaded module still returns
    // TRUE, any other handle FALSE.
    if (m == nullptr || m->references == 0) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return m != nullptr && m->alwaysLoaded;
    }
    // At 0 the module counts as unloaded but stays registered, so loading it again gives the same
    // handle.
    --m->references;
    return TRUE;
}

namespace {
// Under the lock.
std::string commandLine()
{
    if (!state().commandLine.empty())
        return state().commandLine;
    // The host program's own arguments, quoted by Windows rules so that
    // CommandLineToArgvW gives them back unchanged (empty ones included).
    std::vector<std::u16string> arguments;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string arg;
    bool first = true;
    // The arguments are separated by NUL bytes; an empty one is read as an empty string and kept.
    while (std::getline(in, arg, '\0')) {
        if (first) {   // the host program's own path
            first = false;
            continue;
        }
        arguments.push_back(sim::toUtf16(arg));
    }
    // The simulated path stands in for the host's own first argument, always in quotes because it
    // may contain spaces, as in "C:\Program Files".
    std::string line = "\"" + state().programPath + "\"";
    if (!arguments.empty())
        line += " " + sim::toUtf8(sim::quoteCommandLine(arguments).c_str());
    return line;
}
} // namespace

// The returned text stays valid until the command line is set again or reset.
LPSTR WINAPI GetCommandLineA()
{
    std::lock_guard<std::mutex> g(ready().lock);
    // Built anew and stored on each call, so a changed program path or command line shows up at
    // the next call.
    state().ansiCommandLine = sim::detail::utf8ToAnsi(commandLine());
    return &state().ansiCommandLine[0];
}

LPWSTR WINAPI GetCommandLineW()
{
    std::lock_guard<std::mutex> g(ready().lock);
    state().wideCommandLine = sim::toUtf16(commandLine());
    return &state().wideCommandLine[0];
}

UINT WINAPI GetSystemDirectoryA(LPSTR lpBuffer, UINT uSize)
{
    return systemDirectory(lpBuffer, uSize);
}

UINT WINAPI GetSystemDirectoryW(LPWSTR lpBuffer, UINT uSize)
{
    return systemDirectory(lpBuffer, uSize);
}

DWORD WINAPI GetVersion()
{
    std::lock_guard<std::mutex> g(ready().lock);
    // Build in the high word, minor version in the second byte, major in the lowest: 6.1 build
    // 7601 gives 0x1DB10106. The build is masked to 15 bits to keep the top bit clear, as on NT
    // systems.
    return (state().build & 0x7FFF) << 16 | (state().minor & 0xFF) << 8 | (state().major & 0xFF);
}

BOOL WINAPI GetVersionExA(LPOSVERSIONINFOA lpVersionInformation)
{
    // The pointer has the plain type even when the caller passes the larger structure, so both
    // sizes are handed over for the check.
    return versionEx<OSVERSIONINFOA, CHAR>(lpVersionInformation, sizeof(OSVERSIONINFOA), sizeof(OSVERSIONINFOEXA));
}

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW lpVersionInformation)
{
    return versionEx<OSVERSIONINFOW, WCHAR>(lpVersionInformation, sizeof(OSVERSIONINFOW), sizeof(OSVERSIONINFOEXW));
}

BOOL WINAPI IsWow64Process(HANDLE hProcess, PBOOL Wow64Process)
{
    if (Wow64Process == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The process handle is not looked at: every process gets the answer set by setWow64.
    std::lock_guard<std::mutex> g(ready().lock);
    *Wow64Process = state().wow64 ? TRUE : FALSE;
    return TRUE;
}
