// Loading the driver: the registry entry and COM on both builds; on Linux
// the module itself and the simulated machine.
#include "driver_loader.h"

#include "platform/winapi.h"

#ifndef _WIN32
#  include "sim/clock.h"
#  include "sim/ks_streaming.h"
#  include "sim/lockstep.h"
#  include "sim/machine.h"
#  include "sim/machine_file.h"
#  include <dlfcn.h>
#  ifndef DLL_PROCESS_ATTACH
#    define DLL_PROCESS_DETACH 0
#    define DLL_PROCESS_ATTACH 1
#  endif
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace asio_host {

namespace {

const char* const kAsioKey = "SOFTWARE\\ASIO";

// The name is a subkey of kAsioKey, and its CLSID value holds the identifier as text. On failure
// *error tells which stage went wrong: opening the key, reading the value or converting it.
bool readDriverClsid(const std::string& name, CLSID* clsid, std::string* error)
{
    std::string path = std::string(kAsioKey) + "\\" + name;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        *error = "no ASIO driver registered as \"" + name + "\"";
        return false;
    }
    // The size passed is one byte short of the zero-filled buffer, so the text ends in a zero even
    // when the registry value was stored without its terminator.
    char text[128] = {};
    DWORD type = 0, size = sizeof text - 1;
    LSTATUS status =
        RegQueryValueExA(key, "CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        *error = "the ASIO entry \"" + name + "\" has no CLSID";
        return false;
    }
    std::basic_string<OLECHAR> wide;
    // Going through unsigned char keeps a byte above 0x7F from being sign-extended: in a 16-bit
    // OLECHAR 0xE9 becomes 0x00E9, not 0xFFE9.
    for (const char* p = text; *p != '\0'; ++p)
        wide.push_back(static_cast<OLECHAR>(static_cast<unsigned char>(*p)));
    if (FAILED(CLSIDFromString(wide.c_str(), clsid))) {
        *error = std::string("the ASIO entry's CLSID is no class identifier: ") + text;
        return false;
    }
    return true;
}

// The braced form takes 38 characters and a terminator, which fits the 64 reserved. It is plain
// ASCII, so narrowing loses nothing.
std::string clsidText(const CLSID& clsid)
{
    OLECHAR wide[64] = {};
    StringFromGUID2(clsid, wide, 64);
    std::string out;
    for (const OLECHAR* p = wide; *p != 0; ++p)
        out.push_back(static_cast<char>(*p));
    return out;
}

#ifndef _WIN32
typedef BOOL(WINAPI* DllMainFunction)(HINSTANCE, DWORD, LPVOID);
typedef HRESULT(STDMETHODCALLTYPE* GetClassObjectFunction)(REFCLSID, REFIID, void**);
typedef HRESULT(STDMETHODCALLTYPE* PlainExport)();

// prepareHost fills this in; the class factory callback, moduleUnloadAnswer and finishHost use it
// afterwards. A null function pointer means that the export has not been resolved.
struct HostModule {
    void* library = nullptr;
    HINSTANCE instance = nullptr;
    DllMainFunction dllMain = nullptr;
    GetClassObjectFunction getClassObject = nullptr;
    PlainExport canUnloadNow = nullptr;
    PlainExport registerServer = nullptr;
    std::vector<CLSID> classes;
};
HostModule module;

// The capture pins connectLoopback has joined, kept so that disconnectLoopback can name them again
// even when the driver has closed its pins since.
std::vector<sim::KsPinKey> loopbackCaptures;
#endif

} // namespace

std::vector<std::string> registeredDrivers()
{
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kAsioKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    for (DWORD i = 0;; ++i) {
        char name[260] = {};
        // Set anew in each pass, because the call replaces the capacity with the length of the
        // name it returned; a short name would leave too little room for a longer one after it.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        names.push_back(name);
    }
    RegCloseKey(key);
    return names;
}

// On Windows the pointer size decides, since a process can load an in-process driver of its own
// bitness only. On Linux the answer is the first entry in the registry's order at that moment, so
// prepareHost has to let the module register itself first; with nothing registered the name is
// empty.
std::string defaultDriverName()
{
#ifdef _WIN32
    return sizeof(void*) == 4 ? "Corvane ASIO TESSARIL" : "CorvaneAsioPardolin";
#else
    auto names = registeredDrivers();
    return names.empty() ? std::string() : names.front();
#endif
}

bool createDriver(const std::string& name, IASIO** driver, std::string* error)
{
    *driver = nullptr;
    CLSID clsid{};
    if (!readDriverClsid(name, &clsid, error))
        return false;
    // ASIO hosts ask for the driver's own class identifier as the interface.
    void* object = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &object);
    // The pointer is tested besides the result: on Linux the callback set up in prepareHost passes
    // on a success code with no object when DllGetClassObject succeeds but yields no factory.
    if (FAILED(hr) || object == nullptr) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
        *error = "CoCreateInstance(" + clsidText(clsid) + ") failed: " + code;
        return false;
    }
    *driver = static_cast<IASIO*>(object);
    return true;
}

#ifdef _WIN32

// CoInitialize also succeeds, with S_FALSE, when the thread had COM initialised already. That
// success needs its CoUninitialize too, so each true result here calls for one finishHost on the
// same thread.
bool prepareHost(const Options&, std::string* error)
{
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        *error = "CoInitialize failed";
        return false;
    }
    return true;
}

void finishHost() { CoUninitialize(); }

std::string moduleUnloadAnswer(const std::string& name)
{
    CLSID clsid{};
    std::string error;
    if (!readDriverClsid(name, &clsid, &error))
        return "unknown";
    std::string path = "CLSID\\" + clsidText(clsid) + "\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return "unknown";
    char file[MAX_PATH + 1] = {};
    DWORD type = 0, size = MAX_PATH;
    LSTATUS status = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(file), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
        return "unknown";
    // GetModuleHandleA neither loads the DLL nor raises its reference count, so asking does not
    // change whether the module can go.
    HMODULE loaded = GetModuleHandleA(file);
    if (loaded == nullptr)
        return "unloaded";
    typedef HRESULT(STDMETHODCALLTYPE * CanUnload)();
    auto canUnload = reinterpret_cast<CanUnload>(reinterpret_cast<void*>(GetProcAddress(loaded, "DllCanUnloadNow")));
    if (canUnload == nullptr)
        return "unknown";
    HRESULT hr = canUnload();
    // S_OK and S_FALSE are both success codes, so SUCCEEDED could not tell a module ready to
    // unload from a busy one.
    return hr == S_OK ? "ok" : hr == S_FALSE ? "busy" : "unknown";
}

bool connectLoopback(uint32_t, std::string* error)
{
    *error = "no loopback cable outside the simulated machine";
    return false;
}
void disconnectLoopback() {}
bool loopbackAvailable() { return false; }
int64_t pinInstancesMade() { return -1; }
int64_t pinInstancesOpen() { return -1; }
int64_t renderedFrames() { return -1; }
bool clockIsManual() { return false; }
void stepClock(uint32_t) {}

#else   // the Linux build on the simulated machine

// The order of steps matters. Machine, bitness and clock are set before dlopen, because the
// library's static constructors can already run inside it. DllMain comes before DllRegisterServer,
// and the loop over registeredDrivers finds the module's classes only once registration has
// written their entries.
bool prepareHost(const Options& options, std::string* error)
{
    if (options.module.empty()) {
        *error = "--module names no driver library (see --help)";
        return false;
    }
    std::string why;
    if (!sim::loadMachineFromEnvironment(&why))
        std::printf("warning: %s; the default machine is used\n", why.c_str());
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is the
    // file name. The stem ends at the first dot: /opt/drv/foo64.so.1 gives foo64, and with no
    // flavour option that means 64.
    std::string file = options.module.substr(options.module.find_last_of('/') + 1);
    std::string stem = file.substr(0, file.find('.'));
    int flavour = options.flavour != 0 ? options.flavour : stem.find("64") != std::string::npos ? 64 : 32;
    // The 32-bit driver runs as in a 32-bit process: its memory below 4 GB,
    // its kernel-streaming structures with 32-bit pointers.
    sim::setProcess32Bit(flavour == 32);
    if (options.manualClock)
        sim::setClockManual();
    else if (options.clockScale > 0)
        sim::setClockScale(options.clockScale);
    if (options.simControl && !sim::startControlChannel(&why))
        std::printf("warning: no control channel: %s\n", why.c_str());

    // RTLD_NOW makes an unresolved function fail here, where dlerror can name it, instead of at a
    // later call into the driver.
    module.library = dlopen(options.module.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module.library == nullptr) {
        *error = std::string("cannot load ") + options.module + ": " + dlerror();
        return false;
    }
    module.dllMain = reinterpret_cast<DllMainFunction>(dlsym(module.library, "DllMain"));
    module.getClassObject = reinterpret_cast<GetClassObjectFunction>(dlsym(module.library, "DllGetClassObject"));
    module.canUnloadNow = reinterpret_cast<PlainExport>(dlsym(module.library, "DllCanUnloadNow"));
    module.registerServer = reinterpret_cast<PlainExport>(dlsym(module.library, "DllRegisterServer"));
    if (module.dllMain == nullptr || module.getClassObject == nullptr || module.canUnloadNow == nullptr
        || module.registerServer == nullptr) {
        *error = options.module + " lacks the driver's entry points";
        return false;
    }
    // The module as the simulated Windows knows it, so that it finds its own
    // file name; then the loader's attach, and the registration an
    // installer does.
    sim::registerModule(stem, {}, "C:\\Program Files\\Corvane\\" + stem + ".dll");
    module.instance = static_cast<HINSTANCE>(sim::moduleHandle(stem));
    module.dllMain(module.instance, DLL_PROCESS_ATTACH, nullptr);
    if (FAILED(module.registerServer())) {
        *error = "DllRegisterServer failed";
        return false;
    }
    // Every class the module registered for ASIO is served by its class
    // factory, as COM would find it through InprocServer32.
    for (const std::string& name : registeredDrivers()) {
        CLSID clsid{};
        if (!readDriverClsid(name, &clsid, &why))
            continue;
        // The callback captures nothing and reaches the library through the global module, so the
        // library has to stay loaded for as long as COM may call it.
        sim::registerComClass(clsid, [](IUnknown* outer, const GUID& iid, void** object) -> int32_t {
            *object = nullptr;
            if (outer != nullptr)
                return CLASS_E_NOAGGREGATION;
            IClassFactory* factory = nullptr;
            // iid serves as the class identifier too. That holds because createDriver passes clsid
            // for both; a request for some other interface would be looked up here as a class.
            HRESULT hr = module.getClassObject(iid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
            if (FAILED(hr) || factory == nullptr)
                return hr;
            hr = factory->CreateInstance(nullptr, iid, object);
            factory->Release();
            return hr;
        });
    }
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) {
        *error = "CoInitialize failed";
        return false;
    }
    return true;
}

// COM is shut down while the module is still attached; only then does the module get its detach
// call.
void finishHost()
{
    CoUninitialize();
    if (module.dllMain != nullptr)
        module.dllMain(module.instance, DLL_PROCESS_DETACH, nullptr);
    sim::stopControlChannel();
}

// The host loads a single module, so the name plays no part, and "unloaded" is never the answer
// here.
std::string moduleUnloadAnswer(const std::string&)
{
    if (module.canUnloadNow == nullptr)
        return "unknown";
    HRESULT hr = module.canUnloadNow();
    return hr == S_OK ? "ok" : hr == S_FALSE ? "busy" : "unknown";
}

namespace {

// The driver's first streaming render and capture pins: a pin sent
// WRITE_STREAM requests renders, one sent READ_STREAM captures.
void streamingPins(bool openOnly, bool* haveRender, sim::KsPinKey* render, bool* haveCapture, sim::KsPinKey* capture)
{
    *haveRender = *haveCapture = false;
    // A pin is classed by the requests it has received, so one that was made but never streamed to
    // counts as neither. For each direction the first match in the order of ksPinInstances is
    // kept.
    for (sim::KsPinInstance pin : sim::ksPinInstances()) {
        sim::KsPinStatus status = sim::ksPinStatus(pin);
        if (openOnly && !status.open)
            continue;
        for (const sim::KsPinRequest& request : sim::ksPinRequests(pin)) {
            if (request.code == IOCTL_KS_WRITE_STREAM && !*haveRender) {
                *render = status.key;
                *haveRender = true;
            } else if (request.code == IOCTL_KS_READ_STREAM && !*haveCapture) {
                *capture = status.key;
                *haveCapture = true;
            }
        }
    }
}

} // namespace

// Closed instances are searched and summed as well, so the count carries on over a restart of the
// stream. Bytes become frames per instance, each with its own block size: 38400 bytes at a
// blockAlign of 8 are 4800 frames.
int64_t renderedFrames()
{
    bool haveRender = false, haveCapture = false;
    sim::KsPinKey render, capture;
    streamingPins(false, &haveRender, &render, &haveCapture, &capture);
    if (!haveRender)
        return 0;
    int64_t frames = 0;
    for (sim::KsPinInstance pin : sim::ksPinInstancesOf(render)) {
        sim::KsPinStatus status = sim::ksPinStatus(pin);
        if (status.blockAlign > 0)
            frames += static_cast<int64_t>(sim::ksRenderedByteCount(pin) / status.blockAlign);
    }
    return frames;
}

// Works only while the driver is streaming: both pins must be open and have received a stream
// request already. Otherwise nothing is connected.
bool connectLoopback(uint32_t delayUs, std::string* error)
{
    bool haveRender = false, haveCapture = false;
    sim::KsPinKey render, capture;
    streamingPins(true, &haveRender, &render, &haveCapture, &capture);
    if (!haveRender || !haveCapture) {
        *error = "the driver streams no render and capture pin to connect";
        return false;
    }
    sim::connectKsLoopback(render, capture, delayUs);
    loopbackCaptures.push_back(capture);
    return true;
}

void disconnectLoopback()
{
    for (const sim::KsPinKey& capture : loopbackCaptures)
        sim::disconnectKsLoopback(capture);
    loopbackCaptures.clear();
}

bool loopbackAvailable() { return true; }

bool clockIsManual() { return sim::clockMode() == sim::ClockMode::Manual; }

void stepClock(uint32_t milliseconds)
{
    // In lockstep with every thread made by CreateThread (the driver's, and
    // this host's own): once each one waits, straight to the next moment
    // something is due (a device event or a wait's time-out), but never
    // further than the step; then the threads do what fell due.
    constexpr uint32_t LockstepRealMs = 60000;
    // Widened before the multiplication, since more than 4294967 ms would overflow 32 bits when
    // counted in microseconds.
    const uint64_t limit = sim::clockMicroseconds() + uint64_t(milliseconds) * 1000;
    // One call may move the clock by less than the step. From 2000000 us with a step of 1000 ms
    // the limit is 3000000, but an event due at 2010000 ends the move there, so a caller that
    // wants a full duration has to repeat the call. When the wait for the threads runs out, the
    // clock is pushed to the limit regardless, so that a stuck thread cannot halt the run.
    if (!sim::stepToNextDue(limit, LockstepRealMs)) {
        std::fprintf(stderr, "warning: a thread neither waited nor ended within %u s; the clock moves on\n",
                     LockstepRealMs / 1000);
        sim::advanceClockMicroseconds(limit - sim::clockMicroseconds());
    }
    sim::waitUntilEveryThreadBlocked(LockstepRealMs);
}

int64_t pinInstancesMade() { return static_cast<int64_t>(sim::ksPinInstances().size()); }

int64_t pinInstancesOpen()
{
    int64_t open = 0;
    for (sim::KsPinInstance pin : sim::ksPinInstances())
        open += sim::ksPinStatus(pin).open ? 1 : 0;
    return open;
}

#endif

} // namespace asio_host
