// The built driver module under the real Windows loader: it loads (process
// attach), exports the COM server entry points, and unloads (process detach
// with the whole shut-down) without a host ever having used it.
#include "platform/winapi.h"

#include <gtest/gtest.h>

#include <string>

namespace {
std::string windowsPath(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path.size() > 1 && path[1] == ':' ? path : "Z:" + path;
}
} // namespace

TEST(ModuleLoad, LoadsExportsTheServerAndUnloads)
{
    HMODULE module = LoadLibraryA(windowsPath(LUMBREL_MODULE_FILE).c_str());
    ASSERT_NE(nullptr, module) << LUMBREL_MODULE_FILE << " error " << GetLastError();
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"})
        EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(module, name))) << name;

    typedef HRESULT(STDAPICALLTYPE * CanUnloadNow)();
    auto canUnloadNow = reinterpret_cast<CanUnloadNow>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
    ASSERT_NE(nullptr, canUnloadNow);
    EXPECT_EQ(S_OK, canUnloadNow());
    EXPECT_TRUE(FreeLibrary(module));
}
