// MMCSS binding and the driver's view of the Windows version.
#include "driver_fixture.h"
#include "sim_driver_support.h"

#include <algorithm>

using namespace lumbrel;
using lumbrel_test::DriverTest;

namespace {

// Looks at the whole call log, so a test runs sim::clearCalls() just before the step it checks;
// otherwise calls left from loading would count too.
bool called(const std::string& function) { return !sim::callsOf(function).empty(); }

// Calls of the given functions, in order, by name.
std::vector<std::string> sequence(std::initializer_list<const char*> functions)
{
    std::vector<std::string> out;
    for (const std::string& call : sim::calls()) {
        for (const char* f : functions) {
            std::string name(f);
            // A log entry is the bare function name, or the name, a space and its arguments.
            // Anchoring the match at position 0 and requiring the space keeps a longer function
            // name that begins with the same text from matching. Calls of functions not asked for
            // are dropped, so the result shows relative order and not adjacency.
            if (call == name || call.rfind(name + " ", 0) == 0) {
                out.push_back(name);
                break;
            }
        }
    }
    return out;
}

} // namespace

// Runs load, enter, leave and free once for each combination of libraries. AVRT is the condition
// for everything: if it or one of its tested functions is missing, nothing stays loaded and DWMAPI
// is not held either. DWMAPI is optional, and its absence costs only the DwmEnableMMCSS call.
TEST_F(DriverTest, MmcssLibraryMatrix)
{
    using lumbrel_test::ModuleSetup;
    struct Case {
        const char* name;
        ModuleSetup avrt;
        ModuleSetup dwmapi;
        bool loaded;
        bool dwmapiLoaded;
        bool dwmCalled;
        bool avrtCalled;
    };
    // The last row separates loaded from usable: a DWMAPI without DwmEnableMMCSS keeps its load
    // count of 1, yet the function is not called and the AVRT part goes on as usual.
    const Case cases[] = {
        {"all present", ModuleSetup::present(), ModuleSetup::present(), true, true, true, true},
        {"no AVRT", ModuleSetup::absent(), ModuleSetup::present(), false, false, false, false},
        {"AVRT without AvSetMmThreadPriority", ModuleSetup::without("AvSetMmThreadPriority"),
         ModuleSetup::present(), false, false, false, false},
        {"AVRT without AvRevertMmThreadCharacteristics", ModuleSetup::without("AvRevertMmThreadCharacteristics"),
         ModuleSetup::present(), false, false, false, false},
        {"no DWMAPI", ModuleSetup::present(), ModuleSetup::absent(), true, false, false, true},
        {"DWMAPI without DwmEnableMMCSS", ModuleSetup::present(), ModuleSetup::without("DwmEnableMMCSS"), true,
         true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a fresh state, because the modules set up for the row before would
        // otherwise still be in place. The modules must be set before LoadMmcss() looks for them.
        lumbrel_test::resetDriverState();
        lumbrel_test::setSystemModule("AVRT", c.avrt);
        lumbrel_test::setSystemModule("DWMAPI", c.dwmapi);
        LoadMmcss();
        EXPECT_EQ(c.loaded, MmcssLoaded());
        EXPECT_EQ(c.loaded ? 1 : 0, lumbrel_test::moduleLoadCount("AVRT"));
        EXPECT_EQ(c.dwmapiLoaded ? 1 : 0, lumbrel_test::moduleLoadCount("DWMAPI"));

        sim::clearCalls();
        EnterProAudioPriority();
        EXPECT_EQ(c.dwmCalled, called("DwmEnableMMCSS"));
        EXPECT_EQ(c.avrtCalled, called("AvSetMmThreadCharacteristicsA"));
        // The task handle is the record that a thread registration exists. It stays null when AVRT
        // could not be used, and leaving then has nothing to revert.
        EXPECT_EQ(c.avrtCalled, MmcssTask != nullptr);
        // The thread priority is set in every case.
        ASSERT_EQ(1u, sim::callsOf("SetThreadPriority").size());
        EXPECT_NE(std::string::npos, sim::callsOf("SetThreadPriority")[0].find("priority=15"));

        // Leaving must work without a registration as well: the revert call is expected only where
        // a task was obtained, and the handle is null afterwards in both cases.
        LeaveProAudioPriority();
        EXPECT_EQ(c.avrtCalled, called("AvRevertMmThreadCharacteristics"));
        EXPECT_EQ(nullptr, MmcssTask);

        // Also runs for rows where loading failed. Both counts must end at 0, neither leaking a
        // reference nor going below zero.
        FreeMmcss();
        EXPECT_FALSE(MmcssLoaded());
        EXPECT_EQ(0, lumbrel_test::moduleLoadCount("AVRT"));
        EXPECT_EQ(0, lumbrel_test::moduleLoadCount("DWMAPI"));
    }
}

TEST_F(DriverTest, ProAudioEntryOrderAndLibraryLocation)
{
    lumbrel_test::installMmcssModules();
    LoadMmcss();
    ASSERT_TRUE(MmcssLoaded());
    // Both libraries come from the system directory.
    std::vector<std::string> loads = sim::callsOf("LoadLibraryA");
    // An assertion rather than an expectation, since loads[0] and loads[1] are indexed below. AVRT
    // is expected first because DWMAPI is not kept without it.
    ASSERT_EQ(2u, loads.size());
    std::string systemDirectory = lumbrel_test::systemDirectory();
    for (const std::string& load : loads)
        EXPECT_NE(std::string::npos, load.find(systemDirectory + "\\")) << load;
    EXPECT_NE(std::string::npos, loads[0].find("AVRT"));
    EXPECT_NE(std::string::npos, loads[1].find("DWMAPI"));

    sim::clearCalls();
    EnterProAudioPriority();
    // The priority within the MMCSS task can only be set once AvSetMmThreadCharacteristicsA has
    // returned a task handle, so those two calls cannot change places.
    EXPECT_EQ((std::vector<std::string>{"DwmEnableMMCSS", "AvSetMmThreadCharacteristicsA", "AvSetMmThreadPriority",
                                        "SetThreadPriority"}),
              sequence({"DwmEnableMMCSS", "AvSetMmThreadCharacteristicsA", "AvSetMmThreadPriority",
                        "SetThreadPriority"}));
    EXPECT_NE(std::string::npos, sim::callsOf("AvSetMmThreadCharacteristicsA")[0].find("Pro Audio"));
    LeaveProAudioPriority();

    // A second load while AVRT is loaded does nothing.
    sim::clearCalls();
    LoadMmcss();
    EXPECT_TRUE(sim::callsOf("LoadLibraryA").empty());
}

// The low byte of the reported version is the major number, the next byte the minor one, and the
// high word the build. With AVRT loaded a major number of 5 reads as 6 and the rest stays:
// 0x0A280105 (5.1) becomes 0x0A280106 (6.1). Windows 7 already has 6 and is unchanged.
TEST_F(DriverTest, OsVersionReadsOldSystemsAsSixWhileMmcssIsLoaded)
{
    struct Case {
        const char* name;
        uint32_t reported;
        bool avrt;
        uint32_t before, loaded;
    };
    const Case cases[] = {
        {"XP with AVRT", 0x0A280105, true, 0x0A280105, 0x0A280106},
        {"XP without AVRT", 0x0A280105, false, 0x0A280105, 0x0A280105},
        {"Windows 7", 0x1DB10106, true, 0x1DB10106, 0x1DB10106},
        {"2000 with AVRT", 0x08930005, true, 0x08930005, 0x08930006},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lumbrel_test::resetDriverState();
        lumbrel_test::setReportedVersion(c.reported);
        lumbrel_test::setSystemModule("AVRT", c.avrt ? lumbrel_test::ModuleSetup::present()
                                                    : lumbrel_test::ModuleSetup::absent());
        EXPECT_EQ(c.before, GetOsVersion());
        LoadMmcss();
        EXPECT_EQ(c.loaded, GetOsVersion());
        FreeMmcss();
        // The raised number must not outlive the library: once AVRT is freed, the same call gives
        // the reported version again.
        EXPECT_EQ(c.before, GetOsVersion());
    }
}

#if !LUMBREL_FLAVOUR_64
// Built for the 32-bit flavour only, as WOW64 is about 32-bit processes on 64-bit Windows. The
// answer is a number, 1 or 0, and a kernel32 without IsWow64Process gives 0 instead of an error.
TEST_F(DriverTest, Wow64QueryFollowsKernel32)
{
    lumbrel_test::setWow64(true);
    EXPECT_EQ(1u, QueryWow64());
    lumbrel_test::setWow64(false);
    EXPECT_EQ(0u, QueryWow64());
    lumbrel_test::setSystemModule("kernel32", lumbrel_test::ModuleSetup::without("IsWow64Process"));
    EXPECT_EQ(0u, QueryWow64());
}
#endif

TEST_F(DriverTest, SetUpHashesTheHostProgramOncePerLifetime)
{
    lumbrel_test::setHostProgramPath("C:\\Program Files\\Host\\host.exe");
    DriverGlobalInit();
    // The hash of the full program path, the same value that the hash table in settings_test.cpp
    // lists for this text.
    EXPECT_EQ(0xD0CDA43Du, HostId);
    lumbrel_test::setHostProgramPath("a");
    DriverGlobalInit();   // done already: nothing runs again
    EXPECT_EQ(0xD0CDA43Du, HostId);

    DeleteGlobalLock();
    DriverGlobalInit();   // after deletion the whole set-up runs again
    // The hash of "a": 0x61 rotated left by one bit is 0xC2. It shows that the path set before the
    // skipped call is picked up once set-up runs again.
    EXPECT_EQ(0xC2u, HostId);
#if !LUMBREL_FLAVOUR_64
    lumbrel_test::setWow64(true);
    // Wow64Flag is filled during set-up, so the changed answer is seen only after the lock is
    // deleted and set-up repeated.
    DeleteGlobalLock();
    DriverGlobalInit();
    EXPECT_EQ(1u, Wow64Flag);
#endif
}
