// The module entry point as the loader calls it. At process detach its
// reserved argument tells an unload by FreeLibrary (null) from the end of
// the process (non-null): the first shuts the whole driver down, the second
// only clears the crash mark and waits for nothing.
#include "driver_object_fixture.h"

#include <cstring>

#ifndef DLL_PROCESS_ATTACH
#  define DLL_PROCESS_DETACH 0
#  define DLL_PROCESS_ATTACH 1
#  define DLL_THREAD_ATTACH 2
#  define DLL_THREAD_DETACH 3
#endif

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);

using namespace lumbrel;
using namespace lumbrel_test;

namespace {

// What the loader passes as `reserved` when the process ends.
LPVOID const ProcessEnding = reinterpret_cast<LPVOID>(static_cast<uintptr_t>(1));
LPVOID const Unloading = nullptr;
HINSTANCE const Instance = reinterpret_cast<HINSTANCE>(static_cast<uintptr_t>(0x10000000));

class DllMainTest : public DriverObjectTest {
protected:
    // A host that streams on the product's interface, with the crash mark
    // kept.
    void streaming()
    {
        sim::addKsDevice(productDevice());
        putDword(defaultsKey(), "Flags", GlobalFlagCrashDetect | GlobalFlagHeartbeat);
        attach();
        init();
        ASSERT_EQ(ASE_OK, createAllBuffers());
        ASSERT_EQ(ASE_OK, driver().start(self()));
        ASSERT_EQ(GlobalFlagCrashDetect | GlobalFlagHeartbeat | GlobalFlagRunningMark, getDword(hostKey(), "Flags"));
        ASSERT_TRUE(HeartbeatRunning());
    }
};

} // namespace

TEST_F(DllMainTest, AttachKeepsTheInstanceAndThreadNoticesChangeNothing)
{
    GUID parsed;
    ParseGuidString(OemConfigBlock.ClassIdText, &parsed);
    std::memset(&DriverClsid, 0, sizeof DriverClsid);
    EXPECT_EQ(TRUE, DllMain(Instance, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(Instance, ModuleHandle);
    EXPECT_EQ(0, std::memcmp(&parsed, &DriverClsid, sizeof parsed));
    streaming();
    for (DWORD reason : {static_cast<DWORD>(DLL_THREAD_ATTACH), static_cast<DWORD>(DLL_THREAD_DETACH)}) {
        EXPECT_EQ(TRUE, DllMain(Instance, reason, Unloading));
        EXPECT_EQ(DriverRunning, DriverState);
    }
}

TEST_F(DllMainTest, TheEndOfTheProcessClearsTheMarkAndWaitsForNoThread)
{
    streaming();
    const size_t threads = sim::runningThreadCount();
    sim::clearCalls();
    EXPECT_EQ(TRUE, DllMain(Instance, DLL_PROCESS_DETACH, ProcessEnding));
    EXPECT_EQ(GlobalFlagCrashDetect | GlobalFlagHeartbeat, getDword(hostKey(), "Flags"));
    EXPECT_EQ(threads, sim::runningThreadCount());   // no thread was ended or waited for
    EXPECT_TRUE(HeartbeatRunning());
    EXPECT_TRUE(sim::callsOf("FreeLibrary").empty());
    EXPECT_TRUE(GlobalInitDone());
}

TEST_F(DllMainTest, AnUnloadShutsTheDriverDown)
{
    streaming();
    EXPECT_EQ(TRUE, DllMain(Instance, DLL_PROCESS_DETACH, Unloading));
    EXPECT_EQ(DriverClosed, DriverState);
    EXPECT_EQ(GlobalFlagCrashDetect | GlobalFlagHeartbeat, getDword(hostKey(), "Flags"));
    EXPECT_FALSE(HeartbeatRunning());
    EXPECT_EQ(0u, sim::runningThreadCount());   // stream and heartbeat ended
    EXPECT_FALSE(GlobalInitDone());
}
