// Loads a driver module the way an ASIO host does and checks that the four
// COM server entry points are exported by name.
//   dll_load <path of Lumbrel.dll / Lumbrel64.dll>
#include <cstdio>
#include <string>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <dlfcn.h>
#endif

namespace
{
const char* const kExports[] = {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer",
                                "DllUnregisterServer"};

#ifdef _WIN32
// Wine hands the test its Unix path; Wine maps / to drive Z:.
std::wstring toWindowsPath(const std::string& path)
{
    std::string p = path;
    if (!p.empty() && p[0] == '/')
        p = "Z:" + p;
    std::wstring w;
    for (char c : p)
        w.push_back(c == '/' ? L'\\' : static_cast<wchar_t>(static_cast<unsigned char>(c)));
    return w;
}
#endif
} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: dll_load <module>\n");
        return 2;
    }
    int failures = 0;
#ifdef _WIN32
    HMODULE module = LoadLibraryW(toWindowsPath(argv[1]).c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "LoadLibrary(%s) failed: error %lu\n", argv[1], GetLastError());
        return 1;
    }
    for (const char* name : kExports) {
        bool found = GetProcAddress(module, name) != nullptr;
        std::printf("%-20s %s\n", name, found ? "exported" : "MISSING");
        failures += found ? 0 : 1;
    }
    if (!FreeLibrary(module)) {
        std::fprintf(stderr, "FreeLibrary failed: error %lu\n", GetLastError());
        ++failures;
    }
#else
    void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        std::fprintf(stderr, "dlopen(%s) failed: %s\n", argv[1], dlerror());
        return 1;
    }
    for (const char* name : kExports) {
        bool found = dlsym(module, name) != nullptr;
        std::printf("%-20s %s\n", name, found ? "exported" : "MISSING");
        failures += found ? 0 : 1;
    }
    if (dlclose(module) != 0) {
        std::fprintf(stderr, "dlclose failed: %s\n", dlerror());
        ++failures;
    }
#endif
    return failures == 0 ? 0 : 1;
}
