// The 32-bit Windows host's check around each call into the driver's method
// table: a method of the right convention passes, one of another convention
// is reported, and the host goes on with its stack in order.
#include "call_check.h"
#include "host_interface/asio.h"

#include <gtest/gtest.h>

namespace asio_host {
CallCounters callCounters;
}

namespace {

// Entries as the driver fills its table: this first, in ECX.
ASIOError LUMBREL_THISCALL rightGetChannels(void*, int32_t* in, int32_t* out)
{
    *in = 2;
    *out = 3;
    return ASE_OK;
}
void LUMBREL_THISCALL rightGetDriverName(void*, char* name) { name[0] = 'X', name[1] = '\0'; }

// Entries of the wrong convention: the caller's arguments arrive shifted, so
// they touch none of them; cdecl leaves them on the stack, stdcall removes
// one word more than the caller put there.
ASIOError __attribute__((cdecl)) cdeclGetChannels(void*, int32_t*, int32_t*) { return ASE_OK; }
void __attribute__((stdcall)) stdcallGetDriverName(void*, char*) {}

struct FakeDriver {
    void* const* table;
};

// Slots 9 (getChannels) and 4 (getDriverName) of the IASIO table.
IASIO* fakeDriver(FakeDriver* object, void** table, void* getChannels, void* getDriverName)
{
    for (int i = 0; i < 24; ++i)
        table[i] = nullptr;
    table[9] = getChannels;
    table[4] = getDriverName;
    object->table = table;
    return reinterpret_cast<IASIO*>(object);
}

TEST(AsioHostStackCheck, RightConventionPasses)
{
    static_assert(ASIO_HOST_STACK_CHECK, "built only where the check is on");
    void* table[24];
    FakeDriver object;
    IASIO* d = fakeDriver(&object, table, reinterpret_cast<void*>(&rightGetChannels),
                          reinterpret_cast<void*>(&rightGetDriverName));
    uint64_t checked = asio_host::callCounters.checked.load(), mismatches = asio_host::callCounters.mismatches.load();
    int32_t in = 0, out = 0;
    EXPECT_EQ(ASE_OK, ASIO_CALL("getChannels", d->getChannels(&in, &out)));
    EXPECT_EQ(2, in);
    EXPECT_EQ(3, out);
    char name[32] = {};
    ASIO_CALL_VOID("getDriverName", d->getDriverName(name));
    EXPECT_STREQ("X", name);
    EXPECT_EQ(checked + 2, asio_host::callCounters.checked.load());
    EXPECT_EQ(mismatches, asio_host::callCounters.mismatches.load());
}

TEST(AsioHostStackCheck, WrongConventionIsReportedAndSurvived)
{
    void* table[24];
    FakeDriver object;
    IASIO* d = fakeDriver(&object, table, reinterpret_cast<void*>(&cdeclGetChannels),
                          reinterpret_cast<void*>(&stdcallGetDriverName));
    uint64_t mismatches = asio_host::callCounters.mismatches.load();
    int32_t in = 0, out = 0;
    for (int i = 0; i < 3; ++i)
        ASIO_CALL("getChannels", d->getChannels(&in, &out));
    char name[32] = {};
    ASIO_CALL_VOID("getDriverName", d->getDriverName(name));
    EXPECT_EQ(mismatches + 4, asio_host::callCounters.mismatches.load());
    // The frame is intact: locals and the return path still hold.
    EXPECT_EQ(0, in);
    EXPECT_EQ(0, out);
}

} // namespace
